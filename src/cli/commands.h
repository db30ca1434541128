// The command words and where each one lives. The table is filled in commands.cpp so a reader
// finds every command in one place.
#pragma once

#include "cli/app.h"

namespace edge::cli {

[[nodiscard]] Status cmdRun(const std::vector<std::string>& args, Env& env);
[[nodiscard]] Status cmdLogin(const std::vector<std::string>& args, Env& env);
[[nodiscard]] Status cmdPair(const std::vector<std::string>& args, Env& env);
[[nodiscard]] Status cmdPrinters(const std::vector<std::string>& args, Env& env);
[[nodiscard]] Status cmdTestPrint(const std::vector<std::string>& args, Env& env);
[[nodiscard]] Status cmdSetup(const std::vector<std::string>& args, Env& env);
[[nodiscard]] Status cmdUpdate(const std::vector<std::string>& args, Env& env);

}  // namespace edge::cli
