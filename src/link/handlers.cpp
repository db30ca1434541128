#include "link/handlers.h"

#include "peripherals/browser.h"
#include "peripherals/cashdro.h"
#include "platform/process.h"
#include "printing/print_command.h"
#include "printing/printers.h"

namespace edge::link {

namespace {

Result<json::OJson> listPrinters(Agent& agent, const Context& ctx) {
  std::vector<protocol::Printer> list;
  // Without a print system the command still succeeds, with an empty array.
  if (agent.deps().printers) {
    auto got = agent.deps().printers->Printers(ctx);
    if (!got) return fail(got.error());
    list = std::move(*got);
  }
  json::OJson printers = json::OJson::array();
  for (const auto& p : list) printers.push_back(protocol::ToJSON(p));
  // A reply built from a map: keys in alphabetical order.
  json::OJson reply = json::OJson::object();
  reply["configured"] = agent.effective().Printer;
  reply["printers"] = std::move(printers);
  return reply;
}

}  // namespace

std::optional<Result<json::OJson>> dispatchFeature(Agent& agent, const Context& ctx,
                                                   const std::string& kind,
                                                   json::Raw payload) {
  if (kind == "printers") return listPrinters(agent, ctx);
  if (kind == "cashdro") {
    return peripherals::cmdCashdro(ctx, agent.effective().Cashdro, payload, agent.deps().http);
  }
  if (kind == "open_url") {
    if (agent.deps().desktop) return peripherals::cmdOpenURL(*agent.deps().desktop, payload);
    return peripherals::cmdOpenURL(*agent.deps().runner, payload, agent.browserProfileDir());
  }
  if (kind == "print") {
    auto r = agent.cmdPrint(ctx, std::move(payload));
    if (!r) return fail(r.error());
    return printing::ToJSON(*r);
  }
  return std::nullopt;
}

}  // namespace edge::link
