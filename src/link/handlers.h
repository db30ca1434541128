// The command kinds whose work lives in the feature modules (printing, peripherals).
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "link/agent.h"

namespace edge::link {

// The answer of `kind` when it is one of the feature kinds; nullopt for any other kind.
std::optional<Result<json::OJson>> dispatchFeature(Agent& agent, const Context& ctx,
                                                   const std::string& kind,
                                                   json::Raw payload);

}  // namespace edge::link
