#include "selfupdate/updater.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/build_info.h"
#include "base/text.h"
#include "crypto/signature.h"
#include "link/agent.h"
#include "net/http_client.h"
#include "net/url.h"

#ifndef EDGE_UPDATE_HOST
#define EDGE_UPDATE_HOST "tarvo.example.com"
#endif

namespace edge::selfupdate {
namespace {

// A redirect's Location or a file named beside the manifest, resolved against `base`, as text.
Result<std::string> resolvedText(const net::Url& base, std::string_view ref) {
  auto u = net::ResolveReference(base, ref);
  if (!u) return std::unexpected(u.error());
  u->fragment.clear();  // a fragment never reaches a server
  return u->String();
}

constexpr int kMaxRedirects = 10;

// The build number as written by the build: decimal, an optional sign, white space around it.
std::optional<int64_t> parseBuildUnix(std::string_view text) {
  std::string s = trim_space(text);
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme of a URL that the parser takes but that names no host ("https:x"), in lower case.
std::string schemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return to_lower_ascii(url.substr(0, colon));
}

// A URL whose host is this machine (localhost or a loopback address), whatever its scheme.
bool isLoopbackURL(std::string_view url) {
  auto u = net::ParseUrl(url);
  return u && net::IsLocalHost(u->host);
}

}  // namespace

std::string DefaultManifestURL() {
  return std::string("https://") + EDGE_UPDATE_HOST + "/downloads/edge-agent/latest/manifest.json";
}

BuildSettings BuildSettings::FromBuild() {
  return {std::string(Version()), std::string(BuildUnix()), std::string(UpdatePubKey())};
}

Timing Timing::FromEnvironment(const platform::Getenv& getenv) {
  Timing t;
  auto v = getenv ? getenv(std::string(kFirstCheckEnv)) : std::nullopt;
  if (!v) return t;
  const std::string s = trim_space(*v);
  double seconds = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(seconds) ||
      seconds < 0) {
    return t;
  }
  const auto wanted = std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 1e9) * 1000));
  if (wanted < t.first_check) t.first_check = wanted;
  return t;
}

std::string shownText(std::string_view text) {
  std::string quoted = quote(text);
  // Nothing escaped: the text is shown as it is (quote only added the two quotation marks).
  if (quoted.size() == text.size() + 2 && std::string_view(quoted).substr(1, text.size()) == text) {
    return std::string(text);
  }
  return quoted;
}

Status allowedUpdateURL(std::string_view url, bool allow_insecure_http) {
  EDGE_TRY(config::ParseURL(url));
  auto u = net::ParseUrl(url);
  const std::string scheme = u ? u->scheme : schemeOf(url);
  if (scheme == "https") return {};
  if (scheme == "http" && u && net::CheckCleartext(*u, allow_insecure_http)) return {};
  return fail(errorf("update url {} must be https", quote(url)));
}

Result<Updater> newUpdater(const config::Config& cfg, LogFn log, const BuildSettings& build,
                           const UpdaterDeps& deps) {
  if (cfg.AutoUpdate.has_value() && !*cfg.AutoUpdate) {
    return fail("auto_update desactivado en config.json");
  }
  if (trim_space(build.updatePubKey).empty()) return fail("build sin llave de actualización (dev)");
  auto pub = update::ParsePublicKey(build.updatePubKey);
  if (!pub) return fail(pub.error());
  auto buildNum = parseBuildUnix(build.buildUnix);
  if (!buildNum || *buildNum <= 0) return fail("build sin build_unix (dev)");
  auto exe = deps.executablePath ? deps.executablePath()
                                 : Result<std::string>(fail("no executable path"));
  if (!exe) return fail("no se pudo resolver el ejecutable: " + exe.error().message());

  Updater u;
  const std::string configured = trim_space(cfg.UpdateURL);
  u.ManifestURL = configured.empty() ? DefaultManifestURL() : configured;
  u.AllowInsecureHTTP = cfg.AllowInsecureHTTP;
  u.Pub = *pub;
  u.Platform = deps.platform;
  u.CurrentBuild = *buildNum;
  u.CurrentVer = build.version;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(u8path(*exe), ec);
  u.ExePath = ec ? *exe : u8text(resolved);
  u.HTTP = deps.http ? deps.http : net::NewHttpClient();
  u.Log = log ? std::move(log) : [](const std::string&) {};
  u.Files = deps.files ? deps.files : SystemExeFiles();
  return u;
}

Result<std::string> Updater::get(const Context& ctx, const std::string& url, int64_t limit) const {
  EDGE_TRY(allowedUpdateURL(url, AllowInsecureHTTP));
  // Plain http is for a publisher on this machine (a test or demo site). A remote site must not
  // be able to send the agent to a port on its own loopback address, whose answer would come
  // back in the update state.
  const bool loopbackSite = isLoopbackURL(ManifestURL);
  // Errors name the URL without its query, as every request error of the agent does.
  const std::string shown = net::RedactUrl(url);
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    net::HttpRequest req;
    req.method = "GET";
    req.url = current;
    req.headers.Set("User-Agent", fmt::format("{}/{}", kProgramName, CurrentVer));
    req.timeout = kRequestLimit;
    // One byte over the limit tells a body of exactly `limit` bytes from a longer one.
    req.body_limit = static_cast<size_t>(limit) + 1;
    // Each hop is checked like the first URL, so a redirect cannot lead to plain http.
    req.follow_redirects = false;
    req.allow_insecure_http = AllowInsecureHTTP;
    auto resp = HTTP->Do(ctx, req);
    if (!resp) return fail(resp.error());
    const std::string location = resp->headers.Get("Location");
    if (isRedirect(resp->status) && !location.empty()) {
      if (redirects == kMaxRedirects) {
        return fail(errorf("GET {}: stopped after {} redirects", shown, kMaxRedirects));
      }
      EDGE_TRY(config::ParseURL(location));
      auto base = net::ParseUrl(current);
      if (!base) return fail(base.error());
      auto next = resolvedText(*base, location);
      if (!next) return fail(next.error());
      EDGE_TRY(allowedUpdateURL(*next, AllowInsecureHTTP));
      if (!loopbackSite && schemeOf(*next) == "http" && (!AllowInsecureHTTP || isLoopbackURL(*next))) {
        return fail(errorf("update url {} must be https", quote(*next)));
      }
      current = std::move(*next);
      continue;
    }
    if (resp->status != 200) return fail(errorf("GET {}: HTTP {}", shown, resp->status));
    if (resp->truncated || resp->body.size() > static_cast<size_t>(limit)) {
      return fail(errorf("GET {}: exceeds {} bytes", shown, limit));
    }
    return std::move(resp->body);
  }
}

Result<CheckResult> Updater::Check(const Context& ctx) const {
  // The `update` command and a running agent's loop may check at the same moment; they would
  // write the same ".new" and rename each other's files.
  auto lock = Files->TryLock(ExePath + ".lock");
  if (lock && !*lock) return fail(errorf("update: another update of {} is under way", ExePath));
  // A folder where not even the lock file can be made is one where the swap cannot write its
  // ".new" either: the check goes on, and only an install would fail.
  // An ".old" that the previous process still held when it was first removed (Windows keeps a
  // running image until the process is gone) goes now.
  removeLeftoverOld(ExePath, *Files);
  auto body = get(ctx, ManifestURL, kMaxManifestBytes);
  if (!body) return fail(body.error().wrap("manifest"));
  auto m = update::ParseManifest(*body);
  if (!m) return fail(m.error());
  CheckResult r{false, CurrentVer, m->Version, ""};
  // Nothing newer: the entries are not even looked at.
  if (CurrentBuild >= m->BuildUnix) {
    r.note = "al día";
    return r;
  }
  auto asset = m->Select(Pub, Platform);
  if (!asset) return fail(asset.error());
  if (asset->Size > kMaxAssetBytes) {
    return fail(errorf("asset {} too large ({} bytes)", asset->File, asset->Size));
  }
  auto base = net::ParseUrl(ManifestURL);
  if (!base) return fail(base.error());
  EDGE_TRY(config::ParseURL(asset->File));
  auto assetURL = resolvedText(*base, asset->File);
  if (!assetURL) return fail(assetURL.error());

  Log(fmt::format("nueva versión {} (build {} > {}) — descargando {}", shownText(m->Version),
                  m->BuildUnix, CurrentBuild, asset->File));
  auto data = get(ctx, *assetURL, asset->Size);
  if (!data) return fail(data.error().wrap("download"));
  if (static_cast<int64_t>(data->size()) != asset->Size) {
    return fail(errorf("download: got {} bytes, manifest says {}", data->size(), asset->Size));
  }
  // Until here the bytes exist only in memory: a wrong digest leaves nothing on disk.
  if (!equal_fold_ascii(crypto::Sha256Hex(*data), asset->SHA256)) {
    return fail("download: sha256 mismatch — binary discarded");
  }
  if (auto st = swapBinary(ExePath, *data, *Files); !st) return fail(st.error().wrap("install"));
  Log(fmt::format("actualizado a {} — reiniciando", shownText(m->Version)));
  r.updated = true;
  return r;
}

Status swapBinary(const std::string& exePath, std::string_view data, ExeFiles& files) {
  const std::string newPath = exePath + ".new";
  const std::string oldPath = exePath + ".old";
  // Without the executable under its name (a roll-back that failed before), ".old" may be the
  // only copy of it: nothing is removed or renamed then.
  EDGE_TRY(files.Stat(exePath));
  // A half-written ".new" (a full disk) is removed too: it could never be used.
  if (auto st = files.WriteExecutable(newPath, data); !st) {
    (void)files.Remove(newPath);
    return st;
  }
  (void)files.Remove(oldPath);
  if (auto st = files.KeepAside(exePath, oldPath); !st) {
    (void)files.Remove(newPath);
    return st;
  }
  if (auto st = files.Rename(newPath, exePath); !st) {
    if (files.Stat(exePath)) {
      // Still there (the hard link kept it): only the second name goes.
      (void)files.Remove(oldPath);
      (void)files.Remove(newPath);
      return st;
    }
    if (auto back = files.Rename(oldPath, exePath); !back) {
      // Neither name holds an executable now. The verified ".new" stays: with ".old" it is what
      // a technician starts again from, and the next check refuses to swap.
      return fail(fmt::format("{}; putting it back: {}", st.error().message(), back.error().message()));
    }
    (void)files.Remove(newPath);
    return st;
  }
  // The swap has happened; a directory that cannot be flushed changes nothing about that.
  (void)files.SyncDir(exePath);
  return {};
}

Status placeExecutable(const std::string& exePath, std::string_view data, ExeFiles& files) {
  auto lock = files.TryLock(exePath + ".lock");
  if (!lock) return fail(lock.error());
  if (!*lock) return fail(errorf("an update of {} is under way", exePath));
  if (files.Stat(exePath)) return swapBinary(exePath, data, files);
  const std::string newPath = exePath + ".new";
  if (auto st = files.WriteExecutable(newPath, data); !st) {
    (void)files.Remove(newPath);
    return st;
  }
  if (auto st = files.Rename(newPath, exePath); !st) {
    (void)files.Remove(newPath);
    return st;
  }
  (void)files.SyncDir(exePath);
  return {};
}

void removeLeftoverOld(const std::string& exePath, ExeFiles& files) {
  if (files.Stat(exePath)) (void)files.Remove(exePath + ".old");
}

void cleanupOldBinary(const std::function<Result<std::string>()>& executablePath, ExeFiles& files) {
  if (!executablePath) return;
  auto exe = executablePath();
  if (!exe) return;
  // After a failed roll-back the two files beside are all there is of the program.
  if (!files.Stat(*exe)) return;
  (void)files.Remove(*exe + ".old");
  (void)files.Remove(*exe + ".new");
}

void updateLoop(const Context& ctx, link::Agent& agent, const std::function<void()>& onApplied,
                const LoopDeps& deps) {
  UpdaterDeps ud = deps.updater;
  if (!ud.http) ud.http = agent.deps().http;
  if (!ud.files) ud.files = SystemExeFiles();
  cleanupOldBinary(ud.executablePath, *ud.files);

  const LoggerPtr log = agent.log();
  auto u = newUpdater(agent.cfg(), [log](const std::string& line) { log->log(line); }, deps.build, ud);
  if (!u) {
    const std::string reason = u.error().message();
    log->logf("auto-update off: {}", reason);
    agent.setUpdate("off", reason);
    return;
  }
  auto wait = deps.timing.first_check;
  while (ctx.wait_for(wait)) {
    auto r = u->Check(ctx.with_timeout(deps.timing.check_limit));
    // A check cut short because the run is ending is no failure of the update server.
    if (!r && ctx.done()) return;
    if (!r) {
      log->logf("auto-update: {}", r.error().message());
      agent.setUpdate("error", r.error().message());
    } else if (r->updated) {
      agent.setUpdate("applied", r->published);
      if (onApplied) onApplied();
      return;
    } else {
      agent.setUpdate("ok", r->note);
    }
    wait = deps.timing.interval;
  }
}

}  // namespace edge::selfupdate
