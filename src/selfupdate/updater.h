// The updater: checks the publisher's signed manifest, downloads this platform's executable,
// verifies its size and SHA-256, swaps it in place of the running executable and asks the
// agent to restart. One background loop per agent run (first check 90 seconds after the start,
// then every 6 hours) and the `update` command on demand.
//
// An Updater is used by one thread at a time (the loop's task, or the command). The loop shares
// the Agent only through setUpdate and the restart callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/os.h"
#include "selfupdate/exe_files.h"
#include "update/update.h"

namespace edge::net {
class HttpClient;
}
namespace edge::link {
class Agent;
}

namespace edge::selfupdate {

// The manifest may be at most 1 MiB, an executable at most 200 MiB (and never more than the
// size its manifest entry states).
inline constexpr int64_t kMaxManifestBytes = 1 << 20;
inline constexpr int64_t kMaxAssetBytes = 200 << 20;
// Every request, and every check as a whole, ends after this long.
inline constexpr std::chrono::minutes kRequestLimit{10};
// Where the publisher's manifest lives unless config.json names another.
std::string DefaultManifestURL();

// Settings fixed when the executable is built.
struct BuildSettings {
  std::string version;
  std::string buildUnix;     // the build number, decimal Unix seconds
  std::string updatePubKey;  // the publisher's Ed25519 key, standard Base64; empty: no updates
  // This executable's own settings.
  static BuildSettings FromBuild();
};

// The periods of the background loop. Tests and the documented environment variable (see
// FromEnvironment) shorten them instead of waiting for real minutes.
struct Timing {
  std::chrono::milliseconds first_check = std::chrono::seconds(90);
  std::chrono::milliseconds interval = std::chrono::hours(6);
  std::chrono::milliseconds check_limit = kRequestLimit;
  // The production periods, with the first check brought forward by
  // TARVO_EDGE_UPDATE_FIRST_CHECK_SECONDS (decimal seconds) when that is shorter; the variable
  // can never delay a check.
  static Timing FromEnvironment(const platform::Getenv& getenv);
};
inline constexpr std::string_view kFirstCheckEnv = "TARVO_EDGE_UPDATE_FIRST_CHECK_SECONDS";

// What the updater takes from the machine. Null members fall back to the real system.
struct UpdaterDeps {
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<ExeFiles> files;
  std::function<Result<std::string>()> executablePath = platform::ExecutablePath;
  std::string platform = update::PlatformKey();
};

// Progress lines: the agent's logger in the loop, standard output in the command.
using LogFn = std::function<void(const std::string& line)>;

struct CheckResult {
  bool updated = false;
  std::string current;    // this build's version
  std::string published;  // the manifest's version
  std::string note;       // "al día" when nothing newer was published
};

class Updater {
 public:
  std::string ManifestURL;
  update::PublicKey Pub{};
  std::string Platform;
  int64_t CurrentBuild = 0;
  std::string CurrentVer;
  std::string ExePath;  // symbolic links resolved
  std::shared_ptr<net::HttpClient> HTTP;
  LogFn Log;
  std::shared_ptr<ExeFiles> Files;
  // config.json's allow_insecure_http: plain http also from a publisher on another machine.
  bool AllowInsecureHTTP = false;

  // GET `url` (which allowedUpdateURL must accept, also after each redirect), at most `limit`
  // bytes of body.
  [[nodiscard]] Result<std::string> get(const Context& ctx, const std::string& url, int64_t limit) const;
  // One check: manifest, and when it announces a newer build, download, verify and swap. Holds
  // "<exe>.lock" throughout, so the `update` command and a running agent never swap at once (the
  // second gets an error).
  [[nodiscard]] Result<CheckResult> Check(const Context& ctx) const;
};

// The updater for this configuration and build, or the reason why updating is off.
[[nodiscard]] Result<Updater> newUpdater(const config::Config& cfg, LogFn log,
                                         const BuildSettings& build, const UpdaterDeps& deps = {});

// https anywhere; plain http only to a loopback address or localhost (net::CheckCleartext),
// or anywhere with `allow_insecure_http`.
[[nodiscard]] Status allowedUpdateURL(std::string_view url, bool allow_insecure_http = false);

// Replaces the executable at `exePath` with `data`: "<exe>.new" made anew and flushed, the
// executable kept aside as "<exe>.old" (a hard link on POSIX, so the executable's name is never
// empty; a rename on Windows), "<exe>.new" renamed over the executable. The running process
// keeps running from its old file. Refused, with nothing touched, when the executable is
// missing. On a failure the executable is left (or put back) under its own name and no ".new"
// remains; only when putting it back fails too are both errors reported and ".new" kept.
[[nodiscard]] Status swapBinary(const std::string& exePath, std::string_view data, ExeFiles& files);

// Puts the executable `data` at `exePath`, as `install` does with the program's copy: through
// swapBinary when one is there (a running copy, the service's, keeps running from ".old"), else
// written as "<exe>.new" and renamed into place, so the name never holds part of a program.
// Holds "<exe>.lock" as an update check does: an update of that copy and this never overlap.
[[nodiscard]] Status placeExecutable(const std::string& exePath, std::string_view data, ExeFiles& files);

// Removes the ".old" and ".new" files beside the executable that a previous update left (none
// while the executable itself is missing: they are all that is left of the program then).
void cleanupOldBinary(const std::function<Result<std::string>()>& executablePath, ExeFiles& files);
// Removes "<exe>.old" when the executable is in place.
void removeLeftoverOld(const std::string& exePath, ExeFiles& files);

// A manifest's text (its version) for a log line or the console: as it is when it is printable,
// else quoted with backslash escapes, so a control character cannot reach a terminal or split a
// log line (a manifest is not signed until its entry for this platform verifies).
std::string shownText(std::string_view text);

// What the background loop takes besides the agent.
struct LoopDeps {
  BuildSettings build = BuildSettings::FromBuild();
  UpdaterDeps updater;
  Timing timing;
};

// The background task of an agent run: cleans up after the previous update, then checks after
// the first period and every interval, reporting through the agent's setUpdate. After an
// update is installed it calls onApplied and returns; it also returns when ctx ends.
void updateLoop(const Context& ctx, link::Agent& agent, const std::function<void()>& onApplied,
                const LoopDeps& deps);

}  // namespace edge::selfupdate
