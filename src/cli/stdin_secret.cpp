/*
 * Fills a command's secret from standard input: each entry point does nothing when its flag is
 * off, refuses a value already given, reads through one bounded helper, and assigns the caller's
 * string only after the last check, so a failure leaves it unchanged.
 */
#include "cli/stdin_secret.h"

#include <iostream>
#include <istream>

#include <fmt/core.h>

#include "base/text.h"

namespace edge::cli {

namespace {

// All of standard input, or an error naming `flag` when it holds more than the limit.
Result<std::string> readAll(Env& env, std::string_view flag) {
  std::istream& in = env.in != nullptr ? *env.in : std::cin;
  // The extra byte tells a full input from an oversized one: 4096 bytes pass, a 4097th fails.
  std::string text(kMaxStdinSecretBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short input leaves the stream in a failed state, so the count decides, not the state.
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxStdinSecretBytes) {
    return fail(fmt::format("{}: more than {} bytes", flag, kMaxStdinSecretBytes));
  }
  return text;
}

}  // namespace

Status codeFromStdin(bool wanted, std::string& code, Env& env) {
  if (!wanted) return {};
  if (!code.empty()) return fail("--code and --code-stdin cannot be used together");
  auto text = readAll(env, "--code-stdin");
  if (!text) return fail(text.error());
  std::string piped = trim_space(*text);
  if (piped.empty()) return fail("--code-stdin: no code on standard input");
  code = std::move(piped);
  return {};
}

Status passwordFromStdin(bool wanted, std::string& password, Env& env) {
  if (!wanted) return {};
  if (!password.empty()) return fail("--password and --password-stdin cannot be used together");
  auto text = readAll(env, "--password-stdin");
  if (!text) return fail(text.error());
  std::string piped = std::move(*text);
  // The order matters: "pw\r\n" loses "\n", then "\r"; "pw\n\n" keeps one "\n".
  if (piped.ends_with('\n')) piped.pop_back();
  if (piped.ends_with('\r')) piped.pop_back();
  if (piped.empty()) return fail("--password-stdin: no password on standard input");
  password = std::move(piped);
  return {};
}

}  // namespace edge::cli
