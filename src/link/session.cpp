// One websocket session with the platform server: dial, hello, welcome, then the read loop, which
// also writes the heartbeats and the close on stop, and the command runners.
#include <optional>
#include <string>

#include "base/build_info.h"
#include "base/text.h"
#include "link/agent.h"
#include "link/ws_writer.h"
#include "net/websocket.h"
#include "printing/printers.h"

namespace edge::link {

namespace {

std::string userAgent() { return std::string(kProgramName) + "/" + std::string(Version()); }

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
  // Until the welcome the session has nothing to say on a stop: the printer listing, the hello
  // and the wait for the answer (up to the welcome time limit) end at once with the connection.
  net::WsConn* raw = conn.get();
  std::optional<Context::Registration> endOnStop = ctx.on_cancel([raw] { raw->Shutdown(); });

  std::vector<protocol::Printer> printers;
  if (deps_.printers) {
    auto list = deps_.printers->Printers(ctx);
    if (list) {
      printers = std::move(*list);
    } else {
      log_->logf("printers: {} (continuing without a printer list)", list.error().message());
    }
  }
  // The name may have changed while the link was down; commands answer with this one.
  refreshHostName();

  protocol::Frame hello;
  hello.Type = "hello";
  hello.AgentVersion = std::string(Version());
  hello.Capabilities = capabilities();
  hello.Printers = std::move(printers);
  hello.Hostname = hostName();
  hello.Platform = std::string(Platform());
  hello.Protocol = kProtocolVersion;
  if (auto st = writer->write(hello); !st) return fail(st.error().wrap("hello"));

  conn->SetReadDeadline(Clock::now() + t.welcome_timeout);
  auto first = conn->Read();
  if (ctx.done()) return {};
  if (!first) return fail(first.error().wrap("waiting for welcome"));
  auto welcome = protocol::Decode(*first);
  if (!welcome) return fail(welcome.error().wrap("welcome"));
  if (welcome->Type == "error") return fail("host rejected hello: " + welcome->Message);
  if (welcome->Type != "welcome") return fail("expected welcome, got " + quote(welcome->Type));

  const Clock::duration h = applyWelcome(*welcome);
  const Clock::duration window = 3 * h + t.read_grace;
  // From here a stop says goodbye with a close message (the read loop below).
  endOnStop.reset();
  if (ctx.done()) return {};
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

  // The read loop also keeps the session's time: it writes the heartbeats when they are due,
  // and on stop the close message (whose answer ends the read), so an idle session needs no
  // thread of its own beyond this one and the connection's.
  Context sctx = ctx.with_cancel();
  auto wakeOnStop = sctx.on_cancel([raw] { raw->Wake(); });
  // A quick command (a ping) that arrives with nothing ahead of it is answered by the network
  // thread itself: no hand-over to this thread and back. Only small frames are looked at there,
  // so a print job is never decoded twice; the rest comes to the loop below.
  conn->AnswerOnArrival(
      [self = shared_from_this(), sctx](const net::WsMessage& m) -> std::optional<std::string> {
        if (m.binary || m.data.size() > kQuickFrameBytes || sctx.done()) return std::nullopt;
        auto frame = protocol::Decode(m.data);
        if (!frame || frame->Type != "command" || !isQuickCommand(frame->Kind) || !self->runnerFree()) {
          return std::nullopt;
        }
        self->touch();
        auto bytes = protocol::Encode(self->execute(sctx, std::move(*frame)));
        if (!bytes) return std::nullopt;  // a result always has its type
        return std::move(*bytes);
      },
      t.write_timeout);
  std::optional<Error> heartbeatErr;
  Clock::time_point nextBeat = Clock::now() + h;
  bool closing = false;

  Result<std::optional<std::string>> msg = fail("not read");
  while (true) {
    if (!closing && sctx.done()) {
      closing = true;
      (void)writer->close(net::kCloseNormal, "agent stopping", t.stop_write_grace, t.close_reply_wait);
      conn->Shutdown();
    }
    // Also between messages that keep coming: a busy link still beats.
    if (!closing && !heartbeatErr && Clock::now() >= nextBeat) {
      protocol::Frame f;
      f.Type = "heartbeat";
      f.TS = rfc3339_utc(std::chrono::system_clock::now());
      if (auto st = writer->write(f, &sctx); !st) heartbeatErr = st.error().wrap("heartbeat");
      nextBeat = Clock::now() + h;
    }
    msg = conn->ReadUntil(closing || heartbeatErr ? Clock::time_point::max() : nextBeat);
    if (!msg) break;
    if (!*msg) continue;  // a heartbeat is due, or the stop
    touch();
    // The message's bytes go as soon as they are decoded: a large one (a print job) must not
    // stay until the next message comes.
    auto frame = [&] {
      std::string bytes = std::move(**msg);
      *msg = std::nullopt;
      return protocol::Decode(std::move(bytes));
    }();
    if (!frame) {
      log_->logf("malformed frame from host: {}", frame.error().message());
      continue;
    }
    if (frame->Type == "error") {
      log_->logf("host error: {}", frame->Message);
    } else if (frame->Type == "command") {
      if (isQuickCommand(frame->Kind) && runnerFree()) {
        // One the network thread left (an earlier message was still waiting) is answered here:
        // a hand-over to a runner thread would cost more than the answer.
        std::string kind = frame->Kind;
        protocol::Frame result = execute(sctx, std::move(*frame));
        if (auto st = writer->write(result); !st) {
          log_->logf("result {} ({}): write failed: {}", result.ID, kind, st.error().message());
        }
        continue;
      }
      auto self = shared_from_this();
      std::string id = frame->ID;
      bool started = startRunner([self, writer, sctx, cmd = std::move(*frame)]() mutable {
        std::string kind = cmd.Kind;
        protocol::Frame result = self->execute(sctx, std::move(cmd));
        if (auto st = writer->write(result); !st) {
          self->log_->logf("result {} ({}): write failed: {}", result.ID, kind, st.error().message());
        }
      });
      if (!started) {
        auto busy = protocol::NewErrorResult(
            id, Error(fmt::format("agent busy ({} commands in flight)", kMaxInFlight)));
        (void)writer->write(busy);
      }
    } else if (frame->Type == "welcome") {
      // A later welcome updates the device; the running period stays that of the first.
      (void)applyWelcome(*frame);
    }
  }

  if (!ctx.done()) conn->Shutdown();  // the session ended on its own: no close handshake
  sctx.cancel();  // commands of a session that ended are cancelled
  if (ctx.done()) return {};
  if (heartbeatErr) return fail(*heartbeatErr);
  return fail(msg.error().wrap("read"));
}

}  // namespace edge::link
