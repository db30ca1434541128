#include "platform/process.h"

#include <fmt/core.h>

#include "base/text.h"

namespace edge::platform {

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out;
  out.reserve(arg.size() + 2);
  out.push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are escapes: double them, then escape the quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes sit before the closing quote: doubled so they stay literal.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

Result<std::string> BuildCommandLine(std::string_view program,
                                     const std::vector<std::string>& args) {
  if (program.empty()) return fail("command line: empty program name");
  // The first argument is read without escapes (up to the next quote), so a quote or a NUL in it
  // could never come back as written.
  if (program.find('"') != std::string_view::npos || program.find('\0') != std::string_view::npos) {
    return fail(fmt::format("command line: invalid program name {}", quote(program)));
  }
  std::string line;
  if (program.find_first_of(" \t") != std::string_view::npos) {
    line = fmt::format("\"{}\"", program);
  } else {
    line = std::string(program);
  }
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) {
      return fail(fmt::format("command line: argument {} holds a NUL byte", quote(a)));
    }
    line.push_back(' ');
    line += QuoteWindowsArg(a);
  }
  return line;
}

}  // namespace edge::platform
