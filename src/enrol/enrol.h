// Enrolment: login with a platform user's e-mail and password, or a legacy pairing code.
// Both store the token and the device identity in the Config and save it; on failure nothing is
// saved. Run on the calling thread; the caller bounds them with a 30-second context.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace edge::enrol {

// The example shown in help texts and in the "--server is required" message.
inline constexpr std::string_view kExampleServer = "https://tarvo.example.com";

[[nodiscard]] Status doLogin(const Context& ctx, config::Config& cfg, const std::string& server,
                             const std::string& email, const std::string& password,
                             const std::string& displayName);
[[nodiscard]] Status doPair(const Context& ctx, config::Config& cfg, const std::string& server,
                            const std::string& code);

}  // namespace edge::enrol
