// Command execution: the time limit, the dispatch by kind, the containment of faults, and the
// result frame written back by the session's runner.
#include <algorithm>
#include <exception>

#include "base/build_info.h"
#include "base/text.h"
#include "link/agent.h"
#include "link/handlers.h"

namespace edge::link {

protocol::Frame Agent::execute(const Context& ctx, protocol::Frame cmd) {
  // Capped before it becomes a deadline: now + a limit of years would overflow the clock.
  const int64_t cap = kMaxWirePeriod / std::chrono::milliseconds(1);
  Clock::duration limit = cmd.TimeoutMS > 0 ? std::chrono::milliseconds(std::min(cmd.TimeoutMS, cap))
                                            : deps_.timing.default_command_timeout;
  Context cctx = ctx.with_timeout(limit);
  auto started = Clock::now();
  auto elapsed = [&] {
    return duration_text(round_to(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started),
                                  std::chrono::milliseconds(1)));
  };
  std::string why;
  try {
    auto answer = dispatch(cctx, cmd.Kind, std::move(cmd.Payload));
    cctx.cancel();
    if (!answer) {
      log_->logf("command {} ({}) failed after {}: {}", cmd.ID, cmd.Kind, elapsed(),
                 answer.error().message());
      return protocol::NewErrorResult(cmd.ID, answer.error());
    }
    log_->logf("command {} ({}) ok in {}", cmd.ID, cmd.Kind, elapsed());
    return protocol::NewResult(cmd.ID, *answer);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown fault";
  }
  cctx.cancel();
  // A fault inside a handler must not take the session or the agent down with it.
  log_->logf("command {} ({}) panicked: {}", cmd.ID, cmd.Kind, why);
  return protocol::NewErrorResult(cmd.ID, Error("agent panic: " + why));
}

bool isQuickCommand(std::string_view kind) {
  std::string k = trim_space(kind);
  return k == "ping" || k == "terminal";
}

Result<json::OJson> Agent::dispatch(const Context& ctx, const std::string& kind,
                                    json::Raw payload) {
  commandsServed_.fetch_add(1);
  std::string k = trim_space(kind);
  if (k == "ping") {
    // Keys in alphabetical order, as the server's own replies have them.
    json::OJson reply = json::OJson::object();
    reply["agent_version"] = std::string(Version());
    reply["device"] = protocol::ToJSON(deviceInfo());
    reply["hostname"] = hostName();
    reply["platform"] = std::string(Platform());
    reply["pong"] = true;
    reply["uptime_s"] = uptimeSeconds();
    return reply;
  }
  if (k == "terminal") {
    protocol::TerminalPayload p;
    EDGE_TRY(unmarshalPayload(payload, p));
    if (p.Operation == "ping" || p.Operation.empty()) {
      return json::to_ordered(json::Json{
          {"ok", true},
          {"driver", "none"},
          {"note",
           "no card-terminal driver in this build; payments run through the addon (cloud API) and "
           "the terminal reports back as events"},
      });
    }
    return fail(fmt::format(
        "terminal operation {} not available in this agent build (mp_point / clip local drivers "
        "pending)",
        quote(p.Operation)));
  }
  if (auto handled = dispatchFeature(*this, ctx, k, std::move(payload))) return std::move(*handled);
  return fail(fmt::format("unsupported command {} (this agent serves: {})", quote(kind),
                          join(capabilities(), ", ")));
}

}  // namespace edge::link
