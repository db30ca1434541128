// Test helpers of src/selfupdate (included by tests and benchmarks only): a publisher that signs
// releases with a key of its own, and a real HTTP server on 127.0.0.1 that serves them, counts
// the requests and can be told to answer any path in a particular way.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "crypto/signature.h"
#include "net/http_server.h"
#include "update/update.h"

namespace edge::selfupdate::testutil {

// A release being put together: a manifest, its assets' bytes, and the key that signs them.
struct Release {
  crypto::SigningKey key = crypto::SigningKey::Generate().value();
  update::Manifest manifest;
  std::map<std::string, std::string> files;  // asset file name -> bytes

  Release(std::string version, int64_t build) {
    manifest.Schema = 1;
    manifest.Version = std::move(version);
    manifest.BuildUnix = build;
  }
  std::string publicKey() const {
    auto k = key.PublicKey();
    return base64::EncodeStd(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
  // Adds a correct, signed entry for `bytes` under `file`.
  update::Asset& add(const std::string& platform, const std::string& file, std::string bytes) {
    update::Asset a{file, crypto::Sha256Hex(bytes), static_cast<int64_t>(bytes.size()), ""};
    files[file] = std::move(bytes);
    manifest.Assets[platform] = a;
    sign(platform);
    return manifest.Assets[platform];
  }
  // Signs the entry as it stands now.
  void sign(const std::string& platform) {
    auto& a = manifest.Assets[platform];
    a.Signature = base64::EncodeStd(
        key.Sign(update::SigningMessage(manifest.Version, manifest.BuildUnix, platform, a)).value());
  }
  std::string json() const { return json::dump(update::ToJSON(manifest)); }
};

// An HTTP server on 127.0.0.1 with fixed answers per path (404 for the rest).
class UpdateServer {
 public:
  UpdateServer() {
    server_ = net::HttpServer::Listen({}, [this](const net::Request& r) { return handle(r); }).value();
  }
  ~UpdateServer() { (void)server_->Shutdown(std::chrono::seconds(1)); }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  void set(const std::string& path, std::string body, int status = 200) {
    net::Response r;
    r.status = status;
    r.body = std::move(body);
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
  }
  void redirect(const std::string& path, const std::string& location, int status = 302) {
    net::Response r;
    r.status = status;
    r.headers.Set("Location", location);
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
  }
  // Serves `release` under `dir` ("/dl/"): its manifest as manifest.json and each file.
  void publish(const std::string& dir, const Release& release) {
    set(dir + "manifest.json", release.json());
    for (const auto& [name, bytes] : release.files) set(dir + name, bytes);
  }
  // Requests for `path` get no answer until their client gives up.
  void stall(const std::string& path) {
    std::lock_guard lk(mu_);
    stalled_.insert(path);
  }
  int hits(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  std::vector<std::string> userAgents() const {
    std::lock_guard lk(mu_);
    return agents_;
  }

 private:
  net::Response handle(const net::Request& r) {
    const std::string path = r.Path();
    {
      std::lock_guard lk(mu_);
      ++hits_[path];
      agents_.push_back(r.headers.Get("User-Agent"));
      if (!stalled_.contains(path)) {
        auto it = routes_.find(path);
        return it == routes_.end() ? net::NotFound() : it->second;
      }
    }
    r.ctx.wait_for(std::chrono::seconds(30));
    return net::NotFound();
  }

  mutable std::mutex mu_;
  std::map<std::string, net::Response> routes_;
  std::map<std::string, int> hits_;
  std::set<std::string> stalled_;
  std::vector<std::string> agents_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace edge::selfupdate::testutil
