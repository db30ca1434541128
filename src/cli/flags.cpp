/*
 * Turns a command's arguments into typed values that the caller reads through references obtained
 * at registration. Flags must therefore be registered before Parse and read after it succeeds.
 * Parse walks the arguments once, left to right, writes each converted value straight into its
 * flag, and keeps what follows the flags for Args. Errors other than a help request go through
 * failf, which prints the message and the flag list before handing the same message back.
 */
#include "cli/flags.h"

#include <charconv>

#include "base/text.h"

namespace edge::cli {

const Error& FlagSet::ErrHelp() {
  static const Error e = Error::sentinel("flag: help requested");
  return e;
}

FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), out_(output) {}

// The value lives on the heap, so the returned reference survives moving the Flag into the map.
// Registering a name twice replaces the Flag and frees the value behind the first reference.
std::string& FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag f{Kind::kString, std::move(usage), def.empty() ? "" : quote(def), nullptr, nullptr, nullptr};
  f.s = std::make_unique<std::string>(std::move(def));
  auto& ref = *f.s;
  flags_[name] = std::move(f);
  return ref;
}

bool& FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag f{Kind::kBool, std::move(usage), def ? "true" : "", nullptr, nullptr, nullptr};
  f.b = std::make_unique<bool>(def);
  auto& ref = *f.b;
  flags_[name] = std::move(f);
  return ref;
}

int64_t& FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  Flag f{Kind::kInt, std::move(usage), def == 0 ? "" : std::to_string(def), nullptr, nullptr, nullptr};
  f.i = std::make_unique<int64_t>(def);
  auto& ref = *f.i;
  flags_[name] = std::move(f);
  return ref;
}

bool FlagSet::WasSet(const std::string& name) const { return set_.contains(name); }

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::kString) line += " string";
    if (f.kind == Kind::kInt) line += " int";
    // A one-letter boolean keeps its usage on the same line, as the familiar layout does.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!f.def_text.empty()) line += " (default " + f.def_text + ")";
    out_ << line << "\n";
  }
}

void FlagSet::usage() const {
  out_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

Status FlagSet::failf(const std::string& msg) {
  out_ << msg << "\n";
  usage();
  return fail(msg);
}

namespace {
// An integer as users of such flags write it: optional sign, then decimal, 0x/0o/0b prefixed or
// 0-led octal. The error is the flag parser's "parse error" or "value out of range".
std::optional<std::string> parse_int(const std::string& v, int64_t& out) {
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds X, O and B to lower case and leaves digits as they are, so 0X1F reads
    // like 0x1F, which is 31.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Nothing is left here for an empty input, a lone sign or a bare prefix such as 0x. A second
  // sign, as in +-1, is refused too.
  if (s.empty() || s[0] == '+' || s[0] == '-') return "parse error";
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // Leftover characters are checked before the range: 08 is octal and stops at the 8, and an
  // oversized number followed by a stray letter still counts as a parse error.
  if (p != s.data() + s.size()) return "parse error";
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc()) return "parse error";
  // The negative side reaches one further, 2^63 against 2^63 - 1. Negating in unsigned arithmetic
  // below yields INT64_MIN without signed overflow.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return "value out of range";
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return std::nullopt;
}

std::optional<bool> parse_bool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}
}  // namespace

// Stops at the first error; flags already converted keep their new values and the leftover
// arguments are not updated.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failf("bad flag syntax: " + s);
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        usage();
        return fail(ErrHelp());
      }
      return failf("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      if (has_value) {
        auto b = parse_bool(value);
        if (!b) return failf("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
        *f.b = *b;
      } else {
        *f.b = true;
      }
    } else {
      // The next argument is taken whatever it looks like, so --config --check stores --check as
      // the config value.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return failf("flag needs an argument: -" + name);
      if (f.kind == Kind::kString) {
        *f.s = value;
      } else {
        int64_t n = 0;
        if (auto why = parse_int(value, n)) {
          return failf("invalid value " + quote(value) + " for flag -" + name + ": " + *why);
        }
        *f.i = n;
      }
    }
    // Recorded only after the conversion succeeded, and even when the value equals the default, so
    // WasSet can tell --config= from no flag.
    set_[name] = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace edge::cli
