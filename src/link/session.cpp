// One websocket session with the platform server: dial, hello, welcome, then the read loop with
// its heartbeat, closer and command runner tasks.
#include <condition_variable>
#include <thread>

#include "base/build_info.h"
#include "base/text.h"
#include "link/agent.h"
#include "link/ws_writer.h"
#include "net/websocket.h"
#include "printing/printers.h"

namespace edge::link {

namespace {

std::string userAgent() { return std::string(kProgramName) + "/" + std::string(Version()); }

// Holds the first error of the heartbeat task; later ones are dropped.
class ErrorBox {
 public:
  void offer(Error e) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(e);
  }
  std::optional<Error> take() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::optional<Error> err_;
};

}  // namespace

Result<std::shared_ptr<net::WsConn>> dialServer(const Context& ctx, const config::Config& cfg,
                                                const AgentDeps& deps) {
  net::WsDialOptions opts;
  opts.url = cfg.ConnectURL();
  opts.headers.Add("Authorization", "Bearer " + cfg.Token);
  opts.headers.Add("User-Agent", userAgent());
  opts.insecure_tls = cfg.InsecureServerTLS;
  opts.handshake_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(deps.timing.handshake_timeout);
  opts.max_message_bytes = kMaxMessageBytes;
  if (deps.getenv) {
    opts.getenv = [getenv = deps.getenv](const std::string& name) {
      return getenv(name).value_or("");
    };
  }
  auto conn = net::Dial(ctx, opts);
  if (!conn) {
    const net::DialError& de = conn.error();
    if (de.http_status == 401) return fail(errTokenRejected());
    if (de.http_status != 0) {
      return fail(Error(fmt::format("connect {}: {} (HTTP {})", opts.url, de.err.message(),
                                    de.http_status),
                        de.err));
    }
    return fail(Error(fmt::format("connect {}: {}", opts.url, de.err.message()), de.err));
  }
  return std::shared_ptr<net::WsConn>(std::move(*conn));
}

edge::Status Agent::session(const Context& ctx) {
  auto dialed = dialServer(ctx, cfg_, deps_);
  if (!dialed) return fail(dialed.error());
  std::shared_ptr<net::WsConn> conn = *dialed;
  auto writer = std::make_shared<wsWriter>(conn, deps_.timing.write_timeout);
  const Timing& t = deps_.timing;

  // Whatever way the session ends, the connection is closed on return.
  struct CloseOnReturn {
    net::WsConn& c;
    ~CloseOnReturn() { c.Shutdown(); }
  } closeOnReturn{*conn};

  std::vector<protocol::Printer> printers;
  if (deps_.printers) {
    auto list = deps_.printers->Printers(ctx);
    if (list) {
      printers = std::move(*list);
    } else {
      log_->logf("printers: {} (continuing without a printer list)", list.error().message());
    }
  }
  auto host = deps_.hostname ? deps_.hostname() : platform::Hostname();

  protocol::Frame hello;
  hello.Type = "hello";
  hello.AgentVersion = std::string(Version());
  hello.Capabilities = capabilities();
  hello.Printers = std::move(printers);
  hello.Hostname = host ? *host : "";
  hello.Platform = std::string(Platform());
  hello.Protocol = kProtocolVersion;
  if (auto st = writer->write(hello); !st) return fail(st.error().wrap("hello"));

  conn->SetReadDeadline(Clock::now() + t.welcome_timeout);
  auto first = conn->Read();
  if (!first) return fail(first.error().wrap("waiting for welcome"));
  auto welcome = protocol::Decode(*first);
  if (!welcome) return fail(welcome.error().wrap("welcome"));
  if (welcome->Type == "error") return fail("host rejected hello: " + welcome->Message);
  if (welcome->Type != "welcome") return fail("expected welcome, got " + quote(welcome->Type));

  const Clock::duration h = applyWelcome(*welcome);
  const Clock::duration window = 3 * h + t.read_grace;
  net::WsConn* raw = conn.get();
  conn->SetReadDeadline(Clock::now() + window);
  conn->OnActivity([raw, window] { raw->SetReadDeadline(Clock::now() + window); });

  setConnected(true, "");
  {
    protocol::DeviceInfo d = deviceInfo();
    auto hb = std::chrono::duration_cast<std::chrono::nanoseconds>(h);
    if (t.heartbeat_unit != std::chrono::seconds(1)) {
      // Show the server's setting, not the scaled test period.
      hb = std::chrono::seconds(h / t.heartbeat_unit);
    }
    log_->logf("connected: device {} ({}, {}/{}) heartbeat={}", quote(d.Name), d.Kind, d.AddonKey,
               d.DeviceKey, duration_text(hb));
  }

  Context sctx = ctx.with_cancel();
  ErrorBox heartbeatErr;
  std::jthread heartbeat([&, writer, sctx] {
    while (sctx.wait_for(h)) {
      protocol::Frame f;
      f.Type = "heartbeat";
      f.TS = rfc3339_utc(std::chrono::system_clock::now());
      if (auto st = writer->write(f); !st) {
        heartbeatErr.offer(st.error().wrap("heartbeat"));
        return;
      }
    }
  });
  std::jthread closer([writer, sctx, replyWait = t.close_reply_wait] {
    sctx.wait();
    // Unblocks the read loop when the process is stopping; after a failed session the
    // connection is already shut down and this fails at once.
    writer->close(net::kCloseNormal, "agent stopping", replyWait);
    writer->conn().Shutdown();
  });
  auto inFlight = std::make_shared<std::atomic<int>>(0);

  Result<std::string> msg = fail("not read");
  while (true) {
    msg = conn->Read();
    if (!msg) break;
    touch();
    auto frame = protocol::Decode(*msg);
    if (!frame) {
      log_->logf("malformed frame from host: {}", frame.error().message());
      continue;
    }
    if (frame->Type == "error") {
      log_->logf("host error: {}", frame->Message);
    } else if (frame->Type == "command") {
      if (inFlight->fetch_add(1) >= kMaxInFlight) {
        inFlight->fetch_sub(1);
        auto busy = protocol::NewErrorResult(
            frame->ID, Error(fmt::format("agent busy ({} commands in flight)", kMaxInFlight)));
        (void)writer->write(busy);
        continue;
      }
      auto self = shared_from_this();
      startRunner([self, writer, sctx, inFlight, cmd = std::move(*frame)] {
        protocol::Frame result = self->execute(sctx, cmd);
        if (auto st = writer->write(result); !st) {
          self->log_->logf("result {} ({}): write failed: {}", cmd.ID, cmd.Kind, st.error().message());
        }
        inFlight->fetch_sub(1);
      });
    } else if (frame->Type == "welcome") {
      // A later welcome updates the device; the running period stays that of the first.
      (void)applyWelcome(*frame);
    }
  }

  if (!ctx.done()) conn->Shutdown();  // the session ended on its own: no close handshake
  sctx.cancel();
  heartbeat.join();
  closer.join();
  if (ctx.done()) return {};
  if (auto e = heartbeatErr.take()) return fail(*e);
  return fail(msg.error().wrap("read"));
}

}  // namespace edge::link
