// The service manager on Linux: a systemd unit of the system manager, controlled with
// `systemctl` through the ProcessRunner.
//
// The unit is written to <unit_dir>/<name>.service (mode 0644, through a temporary file and a
// rename), then `systemctl daemon-reload` and `systemctl enable` make systemd load it and start
// it with the machine. Whether a service is installed is whether that file exists, so a query
// never depends on what the running systemd happens to have loaded.
//
// A process started by systemd carries INVOCATION_ID in its environment (systemd sets it for
// every unit it starts, since v232); that is how `run` knows it runs as the service. Under the
// service, systemd's stop is SIGTERM (SIGINT and SIGHUP are taken as a stop as well).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/core.h>

#include "base/text.h"
#include "platform/process.h"
#include "platform/service.h"

namespace edge::platform {

std::string QuoteSystemdArg(std::string_view arg) {
  std::string out = "\"";
  for (unsigned char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Specifiers (%h, %n...) are expanded in every unit setting, variables ($X, ${X}) in
      // command lines: both are doubled to stay literal.
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

namespace {

// A value of a unit setting on one line: no line breaks, specifiers kept literal.
std::string unitValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\n' || c == '\r') {
      out.push_back(' ');
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> SystemdUnit(const ServiceDefinition& def) {
  // The executable is the one word systemd neither unescapes nor expands variables in, and it
  // refuses quotes, backslashes and control characters there: only specifiers need doubling.
  std::string exec = "\"";
  for (unsigned char c : def.executable) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') {
      return fail(fmt::format("executable path {} cannot be started by systemd (quote, backslash or control character)",
                              quote(def.executable)));
    }
    if (c == '%') exec.push_back('%');
    exec.push_back(static_cast<char>(c));
  }
  exec += "\"";
  for (const auto& a : def.arguments) exec += " " + QuoteSystemdArg(a);
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      unitValue(def.description), unitValue(def.display_name), exec, def.restart_delay.count());
}

namespace {

std::string unitName(const std::string& name) { return name + ".service"; }

// Writes the unit through a temporary file beside it, so systemd never reads half a unit.
Status writeUnit(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  // Made anew: a leftover under that name (with its owner and any other names it has) is
  // removed, never written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(path_error("remove", tmp, errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(path_error("open", tmp, errno));
  (void)::fchmod(fd, 0644);  // the umask may have taken bits off
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(path_error("write", tmp, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(path_error("write", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("rename {} {}: {}", tmp, path, errno_text(err)));
  }
  return {};
}

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(SystemdOptions o) : o_(std::move(o)) {
    if (!o_.runner) o_.runner = MakeSystemProcessRunner();
  }

  Status Install(const ServiceDefinition& def) override {
    // Replacing the file updates a registration that is still there; daemon-reload makes
    // systemd read the new one.
    auto unit = SystemdUnit(def);
    if (!unit) return fail(unit.error());
    EDGE_TRY(writeUnit(unitPath(def.name), *unit));
    EDGE_TRY(systemctl({"daemon-reload"}));
    return systemctl({"enable", unitName(def.name)});
  }

  Status Uninstall(const std::string& name) override {
    EDGE_TRY(requireUnit(name));
    auto state = Query(name);
    if (state && *state == ServiceState::kRunning) EDGE_TRY(systemctl({"stop", unitName(name)}));
    EDGE_TRY(systemctl({"disable", unitName(name)}));
    std::string path = unitPath(name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path_error("remove", path, errno));
    return systemctl({"daemon-reload"});
  }

  Status Start(const std::string& name) override {
    EDGE_TRY(requireUnit(name));
    return systemctl({"start", unitName(name)});
  }

  // systemctl waits for the stop job to finish before it returns.
  Status Stop(const std::string& name) override {
    EDGE_TRY(requireUnit(name));
    return systemctl({"stop", unitName(name)});
  }

  // systemctl's restart starts a unit that is not running.
  Status Restart(const std::string& name) override {
    EDGE_TRY(requireUnit(name));
    return systemctl({"restart", unitName(name)});
  }

  Result<ServiceState> Query(const std::string& name) override {
    EDGE_TRY(requireUnit(name));
    // is-active answers with a word on standard output and an exit status that is not 0 for
    // every state but active, so only a failure to run it is an error.
    auto r = run({"is-active", unitName(name)});
    if (!r) return fail(r.error());
    std::string word = trim_space(r->stdout_text);
    if (word == "active" || word == "activating" || word == "reloading" || word == "refreshing") {
      return ServiceState::kRunning;
    }
    if (word == "inactive" || word == "failed" || word == "deactivating") return ServiceState::kStopped;
    return ServiceState::kUnknown;
  }

  bool StartedByServiceManager() override {
    auto id = o_.getenv ? o_.getenv("INVOCATION_ID") : std::nullopt;
    return id && !id->empty();
  }

  Status Run(const std::string& /*name*/, ServiceProgram& program) override {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Blocked before Start, so every thread of the agent inherits the mask and the stop signal
    // is taken here, by sigwait, and nowhere else.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    if (auto st = program.Start(); !st) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      return st;
    }
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    (void)program.Stop();
    // A second signal during the stop must not kill the process once the mask is restored.
    timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return {};
  }

 private:
  [[nodiscard]] std::string unitPath(const std::string& name) const {
    return o_.unit_dir + "/" + unitName(name);
  }

  [[nodiscard]] Status requireUnit(const std::string& name) const {
    struct stat st {};
    if (::stat(unitPath(name).c_str(), &st) != 0) return fail(errServiceNotInstalled());
    return {};
  }

  Result<ProcessResult> run(const std::vector<std::string>& args) {
    ProcessSpec spec;
    spec.program = o_.systemctl;
    spec.args = args;
    return o_.runner->Run(Context::background(), spec);
  }

  // Runs systemctl; an exit status other than 0 is an error with what systemctl said.
  Status systemctl(const std::vector<std::string>& args) {
    auto r = run(args);
    if (!r) return fail(r.error());
    if (r->ok()) return {};
    std::string what = trim_space(r->stderr_text);
    if (what.empty()) what = trim_space(r->stdout_text);
    std::string msg = fmt::format("systemctl {}: exit status {}", join(args, " "), r->exit_code);
    if (!what.empty()) msg += ": " + what;
    return fail(msg);
  }

  SystemdOptions o_;
};

}  // namespace

std::shared_ptr<ServiceManager> NewSystemdServiceManager(SystemdOptions options) {
  return std::make_shared<SystemdManager>(std::move(options));
}

std::shared_ptr<ServiceManager> NewSystemServiceManager(Getenv getenv) {
  SystemdOptions o;
  o.getenv = std::move(getenv);
  return NewSystemdServiceManager(std::move(o));
}

}  // namespace edge::platform
