// Parts shared by every print system: the result record, the printer list and choice, quoting,
// and the program runner with the agent's limits and error texts.
#include "printing/printers.h"

#include <fmt/core.h>

#include <array>
#include <cstdint>

#include "base/text.h"
#include "crypto/random.h"

namespace edge::printing {

json::OJson ToJSON(const PrintResult& r) {
  json::OJson j = json::OJson::object();
  j["printer"] = r.Printer;
  j["mode"] = r.Mode;
  j["transport"] = r.Transport;
  j["copies"] = r.Copies;
  j["bytes"] = r.Bytes;
  if (!r.Profile.empty()) j["profile"] = r.Profile;
  if (r.Attempts != 0) j["attempts"] = r.Attempts;
  return j;
}

namespace {

// One row of the printer query: {"Name": ..., "Default": ...}; absent or null keeps the zero
// value, as for any record we read.
Status readRow(const json::Json& v, std::vector<protocol::Printer>& out) {
  if (v.is_null()) return {};  // a null row is an empty row, dropped below
  auto r = json::Reader::object(v, "printers.row");
  if (!r) return std::unexpected(r.error());
  protocol::Printer p;
  if (auto st = r->get("Name", p.Name); !st) return st;
  if (auto st = r->get("Default", p.Default); !st) return st;
  if (trim_space(p.Name).empty()) return {};
  out.push_back(std::move(p));
  return {};
}

}  // namespace

Result<std::vector<protocol::Printer>> parseWindowsPrinters(std::string_view output) {
  std::string text = trim_space(output);
  std::vector<protocol::Printer> printers;
  if (text.empty()) return printers;
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error().wrap("parse printers"));
  Status st;
  if (text.front() == '[') {
    if (!doc->is_array()) return fail(Error("parse printers: expected a JSON array"));
    for (const auto& row : *doc) {
      st = readRow(row, printers);
      if (!st) break;
    }
  } else {
    // PowerShell prints a single printer as a bare object instead of a one-element array.
    st = readRow(*doc, printers);
  }
  if (!st) return fail(st.error().wrap("parse printers"));
  return printers;
}

std::string pickPrinter(std::string_view explicit_name, std::string_view configured,
                        const std::vector<protocol::Printer>& printers) {
  if (auto n = trim_space(explicit_name); !n.empty()) return n;
  if (auto n = trim_space(configured); !n.empty()) return n;
  for (const auto& p : printers) {
    if (p.Default) return p.Name;
  }
  if (!printers.empty()) return printers.front().Name;
  return {};
}

std::string psQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B (E2 80 98..9B in UTF-8) end a single-quoted string in PowerShell as well;
    // doubled, each stands for itself.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      std::string_view q = s.substr(i, 3);
      out.append(q);
      out.append(q);
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

bool shareSafePrinterName(std::string_view name) {
  return !trim_space(name).empty() && name.find('\\') == std::string_view::npos &&
         name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

Result<std::string> run(platform::ProcessRunner& runner, const Context& ctx,
                        const std::string& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.hide_window = true;
  spec.time_limit = platform::kDefaultProcessTimeLimit;
  auto r = runner.Run(ctx, spec);
  if (!r) return fail(Error(fmt::format("{}: {}", program, r.error().message()), r.error()));
  if (r->exit_code != 0) {
    std::string msg = trim_space(r->stderr_text);
    if (msg.empty()) msg = fmt::format("exit status {}", r->exit_code);
    return fail(fmt::format("{}: {}", program, msg));
  }
  return std::move(r->stdout_text);
}

// ---- LocalFiles ----

LocalFiles::LocalFiles(std::string temp_dir) : temp_dir_(std::move(temp_dir)) {
  if (temp_dir_.empty()) temp_dir_ = platform::TempDir();
}

Result<std::string> LocalFiles::WriteTemp(std::string_view pattern, std::string_view data) {
  std::string_view prefix = pattern, suffix;
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
#ifdef _WIN32
  constexpr char kSep = '\\';
#else
  constexpr char kSep = '/';
#endif
  std::string dir = temp_dir_;
  if (!dir.empty() && dir.back() != kSep && dir.back() != '/') dir.push_back(kSep);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::array<uint8_t, 4> rnd{};
    if (auto st = crypto::RandomBytes(rnd); !st) return fail(st.error().wrap("temp file"));
    uint32_t n = (uint32_t{rnd[0]} << 24) | (uint32_t{rnd[1]} << 16) | (uint32_t{rnd[2]} << 8) |
                 uint32_t{rnd[3]};
    std::string path = fmt::format("{}{}{}{}", dir, prefix, n, suffix);
    auto created = createNew(path, data);
    if (!created) return fail(created.error());
    if (*created) return path;
  }
  return fail(fmt::format("open {}{}*{}: too many existing files", dir, prefix, suffix));
}

}  // namespace edge::printing
