// Secrets handed to a command on its standard input (`install --code-stdin`,
// `login`/`install --password-stdin`): an installer or a script passes them this way, so they
// never show on a command line, which process listings and installer logs record.
// Called on the command's own thread; reads the Env's input (the process's when unset).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/app.h"

namespace edge::cli {

// One line is plenty for either; more than this did not come from a person or an installer.
inline constexpr std::size_t kMaxStdinSecretBytes = 4096;

// With `wanted` (the --code-stdin flag) set, `code` becomes the pairing code on standard input,
// trimmed of white space as --code would be; a --code given as well is refused.
[[nodiscard]] Status codeFromStdin(bool wanted, std::string& code, Env& env);
// With `wanted` (the --password-stdin flag) set, `password` becomes the password on standard
// input exactly as typed: only the line end that closes it goes ("\n" or "\r\n"), since a
// password may begin or end with blanks. A --password given as well is refused.
[[nodiscard]] Status passwordFromStdin(bool wanted, std::string& password, Env& env);

}  // namespace edge::cli
