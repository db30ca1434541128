#include "enrol/setup.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <optional>

#include <fmt/core.h>

#include "base/files.h"
#include "base/build_info.h"
#include "base/text.h"
#include "enrol/setup_page.h"

namespace edge::enrol {

using namespace std::chrono_literals;

// ---- token and guard ----

Result<std::string> newSetupToken(crypto::RandomSource& random) { return crypto::RandomHex(16, random); }

setupGuard::setupGuard(int port, std::string startToken, std::string token)
    : port_(port), startToken_(std::move(startToken)), token_(std::move(token)) {}

namespace {

// Every byte is looked at whatever the first difference, so the time taken tells a page
// guessing a token nothing about how much of it was right.
bool sameSecret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

}  // namespace

bool setupGuard::hostOK(std::string_view host) const {
  const std::string port = std::to_string(port_);
  return equal_fold_ascii(host, "127.0.0.1:" + port) || equal_fold_ascii(host, "localhost:" + port);
}

bool setupGuard::originOK(std::string_view origin) const {
  if (origin.empty()) return true;
  const std::string port = std::to_string(port_);
  return equal_fold_ascii(origin, "http://127.0.0.1:" + port) ||
         equal_fold_ascii(origin, "http://localhost:" + port);
}

bool setupGuard::tokenOK(std::string_view token) {
  std::lock_guard lk(mu_);
  return !used_ && sameSecret(token, token_);
}

setupGuard::Start setupGuard::startOK(std::string_view token) {
  std::lock_guard lk(mu_);
  if (used_ || !sameSecret(token, startToken_)) return Start::kRefused;
  if (opened_) return Start::kUsed;
  opened_ = true;
  return Start::kOpen;
}

void setupGuard::consume() {
  std::lock_guard lk(mu_);
  used_ = true;
}

net::Handler setupGuard::wrap(net::Handler next) {
  return [this, next = std::move(next)](net::Request& r) {
    auto refuse = [](std::string message) { return writeResult(403, {false, std::move(message), {}}); };
    net::Response w = [&] {
      if (!hostOK(r.headers.Get("Host"))) return refuse("host not allowed");
      if (!originOK(r.headers.Get("Origin"))) return refuse("origin not allowed");
      if (r.method == "GET" && r.Path() == "/") {
        // The page is opened from the start URL, which carries its token in the query, once:
        // whoever else reads the URL later (a process listing, the console) gets no form.
        switch (startOK(r.QueryValue("t"))) {
          case Start::kOpen:
            return next(r);
          case Start::kUsed:
            return linkUsedPage();
          case Start::kRefused:
            break;
        }
        return refuse("invalid or expired setup token");
      }
      // Everything else comes from the page's script, which sends the token in a header; the
      // marker header also makes a cross-site form post impossible (it needs a preflight,
      // which this server never grants).
      if (r.headers.Get("X-Tarvo-Edge").empty() || !tokenOK(r.headers.Get("X-Tarvo-Setup-Token"))) {
        return refuse("missing or invalid setup credentials");
      }
      return next(r);
    }();
    w.headers.Set("Cache-Control", "no-store");
    return w;
  };
}

// ---- replies ----

net::Response linkUsedPage() {
  net::Response w;
  w.status = 403;
  w.headers.Set("Content-Type", "text/html; charset=utf-8");
  w.headers.Set("Cache-Control", "no-store");
  w.body = std::string(kSetupLinkUsedPage);
  return w;
}

json::OJson setupResult::ToJSON() const {
  json::OJson o = json::OJson::object();
  o["ok"] = OK;
  o["message"] = Message;
  if (!Detail.empty()) o["detail"] = Detail;
  return o;
}

net::Response writeResult(int status, const setupResult& result) {
  net::Response w;
  w.status = status;
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.headers.Set("Cache-Control", "no-store");
  w.body = json::dump(result.ToJSON()) + "\n";
  return w;
}

// ---- the default browser ----

// Bare names: the process runner takes them from the system's own folders only (System32,
// /usr/bin...), never through PATH, since `setup` runs elevated.
BrowserOpener rundll32Opener(const std::string& url) {
  return {"rundll32", {"url.dll,FileProtocolHandler", url}};
}

BrowserOpener xdgOpener(const std::string& url) { return {"xdg-open", {url}}; }

Status openInDefaultBrowser(platform::ProcessRunner& runner, const std::string& url) {
  BrowserOpener opener = defaultBrowserOpener(url);
  auto pid = runner.StartDetached(opener.program, opener.args);
  if (!pid) return fail(pid.error());
  return {};
}

// ---- the wizard ----

namespace {

// The install form as posted by the page; missing keys stay empty, except the browser policies'
// box, which is ticked unless the form says otherwise (as on the command line).
struct InstallRequest {
  std::string server_url;
  std::string email;
  std::string password;
  std::string code;
  std::string printer;
  std::optional<bool> browser_policy;
};

Result<InstallRequest> decodeInstall(const net::Request& r) {
  if (r.body_too_large) return fail("body too large");
  auto doc = json::parse(r.body);
  if (!doc) return fail(doc.error());
  InstallRequest q;
  if (doc->is_null()) return q;  // a JSON null decodes to the empty form
  auto in = json::Reader::object(*doc, "installRequest");
  if (!in) return fail(in.error());
  EDGE_TRY(in->get("server_url", q.server_url));
  EDGE_TRY(in->get("email", q.email));
  EDGE_TRY(in->get("password", q.password));
  EDGE_TRY(in->get("code", q.code));
  EDGE_TRY(in->get("printer", q.printer));
  EDGE_TRY(in->get("browser_policy", q.browser_policy));
  return q;
}

net::Response result(bool ok, std::string message, std::string detail = {}) {
  return writeResult(200, {ok, std::move(message), std::move(detail)});
}

enum class Ending { kCompleted, kTimedOut, kCancelled };

class Wizard {
 public:
  Wizard(config::Config cfg, const SetupDeps& deps, const SetupTiming& timing)
      : cfg_(std::move(cfg)), deps_(deps), timing_(timing) {}

  // Called once the server listens and the token exists; until then every request is refused.
  Status arm(int port, const std::string& startToken, const std::string& token, const PageTemplate& tmpl) {
    setupPageData data{TrustedHTML{std::string(kSetupLogoSVG)}, std::string(kProgramName),
                       std::string(Version()), std::string(kOS), cfg_.ServerURL, token};
    auto page = renderSetupPage(tmpl, data);
    if (!page) return fail(page.error());
    page_ = std::move(*page);
    guard_ = std::make_unique<setupGuard>(port, startToken, token);
    handler_ = guard_->wrap([this](const net::Request& r) { return route(r); });
    armed_.store(true, std::memory_order_release);
    return {};
  }

  net::Response serve(net::Request& r) {
    if (!armed_.load(std::memory_order_acquire)) {
      return writeResult(403, {false, "missing or invalid setup credentials", {}});
    }
    return handler_(r);
  }

  // Waits for a success (then for the grace, so its reply reaches the browser), the time-out
  // or the end of `ctx`. Once an installation has succeeded the time-out no longer applies: a
  // success in the last seconds is still reported as one.
  Ending wait(const Context& ctx) {
    auto wake = ctx.on_cancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    const auto limit = Clock::now() + timing_.wait;
    auto bounded = [&](Clock::time_point t) {
      auto d = ctx.deadline();
      return d && *d < t ? *d : t;
    };
    std::unique_lock lk(mu_);
    while (!succeeded_at_) {
      if (ctx.done()) return Ending::kCancelled;
      if (Clock::now() >= limit) return Ending::kTimedOut;
      cv_.wait_until(lk, bounded(limit));
    }
    const auto end = *succeeded_at_ + timing_.grace;
    while (Clock::now() < end) {
      if (ctx.done()) return Ending::kCancelled;
      cv_.wait_until(lk, bounded(end));
    }
    return Ending::kCompleted;
  }

 private:
  using Clock = std::chrono::steady_clock;

  net::Response route(const net::Request& r) {
    const std::string path = r.Path();
    if (path == "/api/install") return install(r);
    if (path == "/api/ping") {
      net::Response w;
      w.status = 204;
      return w;
    }
    if (path == "/") {
      net::Response w;
      w.headers.Set("Content-Type", "text/html; charset=utf-8");
      w.body = page_;
      return w;
    }
    return net::NotFound();
  }

  bool succeeded() {
    std::lock_guard lk(mu_);
    return succeeded_at_.has_value();
  }

  // One installation attempt. Attempts run one at a time and share the configuration loaded
  // at the start: what a failed attempt changed in it (printer, server URL) stays for the next.
  net::Response install(const net::Request& r) {
    std::lock_guard lk(installMu_);
    // A request that passed the guard while another installation was running waits here; once
    // that one succeeded, installing again would re-register the service while the wizard is
    // about to end (and the process with it, possibly half-way). It is refused like any request
    // that comes after the success.
    if (succeeded()) return writeResult(403, {false, "missing or invalid setup credentials", {}});
    auto q = decodeInstall(r);
    if (!q) return result(false, "Datos del formulario inválidos.");
    if (trim_space(q->server_url).empty()) return result(false, "Falta la URL del servidor.");
    const bool withCode = !trim_space(q->code).empty();
    if (!withCode && (trim_space(q->email).empty() || q->password.empty())) {
      return result(false, "Indica email y contraseña de Tarvo (o un código de emparejamiento legacy).");
    }
    if (!q->printer.empty()) {
      if (auto st = config::CheckPrinterName(trim_space(q->printer)); !st) {
        return result(false, "La impresora indicada no es válida.", st.error().message());
      }
      cfg_.Printer = q->printer;
    }

    // The values go to enrolment as received: it trims and normalises them itself.
    Context ctx = r.ctx.with_timeout(timing_.enrol_limit);
    if (withCode) {
      if (auto st = deps_.pair(ctx, cfg_, q->server_url, q->code); !st) {
        return result(false, "No se pudo emparejar.", st.error().message());
      }
    } else if (auto st = deps_.login(ctx, cfg_, q->server_url, q->email, q->password, ""); !st) {
      return result(false, "No se pudo iniciar sesión.", st.error().message());
    }
    if (cfg_.LogFile.empty()) cfg_.LogFile = joinPath(cfg_.Dir(), "agent.log");
    if (auto st = cfg_.ValidateForRun(); !st) {
      return result(false, "Configuración incompleta.", st.error().message());
    }
    if (auto st = cfg_.Save(); !st) {
      return result(false, "No se pudo guardar la configuración.", st.error().message());
    }
    LoggerPtr log = deps_.logger(cfg_);
    if (auto st = deps_.installOrUpdateService(cfg_.Path(), log); !st) {
      return result(false, "La conexión funcionó, pero no se pudo instalar el servicio del sistema.",
                    st.error().message());
    }
    if (q->browser_policy.value_or(true)) deps_.browserPolicies(cfg_, log);
    if (auto st = deps_.serviceControl(cfg_.Path(), log, "restart"); !st) {
      return result(false, "El servicio se instaló pero no arrancó.", st.error().message());
    }
    net::Response ok = result(true, fmt::format("Listo. {} quedó conectado e instalado como servicio del sistema.",
                                                quote(cfg_.Device.Name)));
    guard_->consume();
    {
      std::lock_guard done(mu_);
      if (!succeeded_at_) succeeded_at_ = Clock::now();  // a later success changes nothing
    }
    cv_.notify_all();
    return ok;
  }

  config::Config cfg_;  // guarded by installMu_
  const SetupDeps& deps_;
  const SetupTiming timing_;
  std::mutex installMu_;

  // Set by arm() before armed_, read only after it.
  std::string page_;
  std::unique_ptr<setupGuard> guard_;
  net::Handler handler_;
  std::atomic<bool> armed_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> succeeded_at_;  // guarded by mu_
};

}  // namespace

Status runSetup(const Context& ctx, config::Config cfg, const SetupDeps& deps, std::ostream& out,
                const SetupTiming& timing) {
  auto tmpl = setupTemplate();
  if (!tmpl) return fail(tmpl.error());
  // Declared before the server, so the server (and every handler it runs) is gone first.
  Wizard wizard(std::move(cfg), deps, timing);

  net::HttpServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = 0;
  opts.read_header_timeout = timing.read_header_timeout;
  opts.max_body_bytes = kMaxInstallBody;
  auto listening = net::HttpServer::Listen(opts, [&wizard](net::Request& r) { return wizard.serve(r); });
  if (!listening) return fail(listening.error().wrap("setup: no se pudo abrir un puerto local"));
  std::unique_ptr<net::HttpServer> server = std::move(*listening);
  auto closeServer = [&server] {
    // Like closing the listener and every connection at once: nothing is left waiting for a
    // page that is no longer needed. Requests still running see their contexts end.
    (void)server->Shutdown(0ms);
    server.reset();
  };

  auto startToken = newSetupToken(*deps.random);
  auto token = startToken ? newSetupToken(*deps.random) : startToken;
  if (!token) {
    closeServer();
    return fail(token.error().wrap("setup: token"));
  }
  const int port = server->port();
  if (auto st = wizard.arm(port, *startToken, *token, *tmpl); !st) {
    closeServer();
    return st;
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/?t={}", port, *startToken);

  out << fmt::format("Abriendo el instalador en tu navegador: {}\n", url) << std::flush;
  if (auto st = deps.openBrowser(url); !st) {
    out << fmt::format("No se pudo abrir el navegador automáticamente ({}).\n", st.error().message())
        << fmt::format("Abre esta dirección manualmente: {}\n", url) << std::flush;
  }

  switch (wizard.wait(ctx)) {
    case Ending::kCompleted:
      out << "Instalación completada.\n" << std::flush;
      closeServer();
      return {};
    case Ending::kTimedOut:
      closeServer();
      return fail("setup: se agotó el tiempo de espera sin completar la instalación");
    case Ending::kCancelled:
      break;
  }
  closeServer();
  return fail(ctx.err().wrap("setup"));
}

}  // namespace edge::enrol
