#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "net/cancel_guard.h"
#include "net/errors.h"
#include "net/url.h"

namespace edge::net {
namespace {

// libcurl's global state must be set up once, before any handle exists, from one thread.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string LowerFirst(std::string s) {
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

struct Transfer {
  std::optional<std::size_t> limit;
  std::string body;
  Headers headers;
  bool truncated = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->limit) {
    std::size_t room = *t->limit - std::min(*t->limit, t->body.size());
    if (len > room) {
      // More than the caller wants: keep what fits and stop the transfer here, so nothing
      // beyond the limit is ever read into memory.
      t->body.append(data, room);
      t->truncated = true;
      return 0;
    }
  }
  t->body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 100): keep only the last one's.
    t->headers = Headers();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.Add(trim_space(line.substr(0, colon)), trim_space(line.substr(colon + 1)));
  }
  return size * n;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient() { InitCurl(); }
  ~CurlClient() override {
    for (CURLM* m : idle_) curl_multi_cleanup(m);
  }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    std::string method = req.method.empty() ? "GET" : req.method;
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string prefix = method + " " + RedactUrl(req.url) + ": ";
    std::string query;
    if (auto u = ParseUrl(req.url)) query = u->raw_query;
    auto failure = [&](std::string text) {
      // libcurl's texts name hosts, not whole URLs; make sure a query never slips through.
      if (!query.empty()) {
        for (auto pos = text.find(query); pos != std::string::npos; pos = text.find(query)) {
          text.replace(pos, query.size(), "xxxxx");
        }
      }
      return Error(prefix + text);
    };
    if (ctx.done()) return std::unexpected(Error(prefix + ctx.err().message(), ctx.err()));

    CURL* easy = curl_easy_init();
    if (!easy) return std::unexpected(failure("cannot create a transfer"));
    curl_slist* headers = nullptr;
    Transfer t;
    t.limit = req.body_limit;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (req.follow_redirects) {
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    }
    if (req.timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    }
    auto connect_limit = req.connect_timeout.count() > 0 ? req.connect_timeout : req.timeout;
    if (connect_limit.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
    }
    if (req.insecure_tls) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // An empty proxy string turns the environment's proxy variables off as well.
    if (!req.use_env_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (!req.keep_alive) {
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }

    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      if (method == "POST" || !req.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      }
    }
    for (const auto& [name, value] : req.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // libcurl would add "Expect: 100-continue" to larger bodies (a one-second stall with
    // servers that ignore it) and a form Content-Type to POSTs; peers expect neither.
    if (!req.headers.Has("Expect")) headers = curl_slist_append(headers, "Expect:");
    if (!req.headers.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    CURLM* multi = Acquire();
    curl_multi_add_handle(multi, easy);
    CURLcode code = CURLE_OK;
    bool ended_by_context = false;
    {
      // Cancellation wakes the poll below at once; the context's deadline bounds each wait.
      detail::CancelGuard guard(ctx, [multi] { curl_multi_wakeup(multi); });
      int running = 1;
      for (;;) {
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
          code = CURLE_FAILED_INIT;
          std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
          break;
        }
        if (running == 0) {
          int left = 0;
          while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == easy) code = m->data.result;
          }
          break;
        }
        if (ctx.done()) {
          ended_by_context = true;
          break;
        }
        int wait_ms = 1000;
        if (auto d = ctx.deadline()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
          wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000));
        }
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      }
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(easy,
                      req.url.starts_with("https") ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                      &connect_time);
    curl_multi_remove_handle(multi, easy);
    Release(multi);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);

    if (ended_by_context) {
      Error cause = ctx.err();
      return std::unexpected(Error(prefix + cause.message(), cause));
    }
    if (code == CURLE_WRITE_ERROR && t.truncated) code = CURLE_OK;
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // Which limit ended it: the connect limit while not yet connected, else the whole one.
      bool connecting = connect_time == 0 && (req.connect_timeout.count() > 0 || req.timeout.count() == 0);
      std::string what;
      if (connecting) {
        auto limit = req.connect_timeout.count() > 0 ? std::chrono::nanoseconds(req.connect_timeout)
                                                     : std::chrono::nanoseconds(std::chrono::seconds(300));
        what = "connect timeout after " + duration_text(limit);
      } else {
        what = "timeout after " + duration_text(req.timeout);
      }
      return std::unexpected(Error(prefix + what, ErrTimeout()));
    }
    if (code != CURLE_OK) {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      return std::unexpected(failure(LowerFirst(trim_space(text))));
    }
    HttpResponse resp;
    resp.status = static_cast<int>(status);
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
    resp.truncated = t.truncated;
    return resp;
  }

 private:
  // Each transfer runs on a multi handle of its own (so it can be woken for cancellation);
  // idle ones are kept with their connection caches for the next requests.
  CURLM* Acquire() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  void Release(CURLM* m) {
    {
      std::lock_guard lk(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient() { return std::make_shared<CurlClient>(); }

}  // namespace edge::net
