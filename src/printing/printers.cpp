// Parts shared by every print system: the result record, the printer choice, share names,
// and the program runner with the agent's limits and error texts.
#include "printing/printers.h"

#include <fmt/core.h>

#include <array>
#include <cstdint>

#include "base/text.h"
#include "crypto/random.h"
#include "platform/program_places.h"

namespace edge::printing {

// Turns settings, program results and raw data into what a print system can use, and reports
// failures as errors. A non-zero exit becomes an error in run, so its callers test one result
// instead of reading exit codes. WriteTemp draws random names and leaves the actual creation to
// createNew, whose false answer sends it round for another name.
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

std::string pickPrinter(std::string_view explicit_name, std::string_view configured,
                        const std::vector<protocol::Printer>& printers) {
  // A name of only spaces counts as not given. A name found here is returned without checking that
  // the list holds it.
  if (auto n = trim_space(explicit_name); !n.empty()) return n;
  if (auto n = trim_space(configured); !n.empty()) return n;
  for (const auto& p : printers) {
    if (p.Default) return p.Name;
  }
  if (!printers.empty()) return printers.front().Name;
  return {};
}

bool shareSafePrinterName(std::string_view name) {
  // The last test refuses ".." anywhere, so "Lab..2" fails too.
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
  // The runner reports a program that ran and exited non-zero as a result, so it is turned into a
  // failure here and its standard output is dropped.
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
  // "tarvo-doc-*.pdf" splits into "tarvo-doc-" and ".pdf"; without a star the number goes at the
  // end.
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
  // An empty directory stays empty, which keeps the path relative instead of pointing it at the
  // root.
  if (!dir.empty() && dir.back() != kSep && dir.back() != '/') dir.push_back(kSep);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::array<uint8_t, 4> rnd{};
    if (auto st = crypto::RandomBytes(rnd); !st) return fail(st.error().wrap("temp file"));
    // Widening before the shift keeps a first byte of 128 or more out of a signed int's sign bit.
    // Bytes 0, 0, 1, 2 give 258.
    uint32_t n = (uint32_t{rnd[0]} << 24) | (uint32_t{rnd[1]} << 16) | (uint32_t{rnd[2]} << 8) |
                 uint32_t{rnd[3]};
    std::string path = fmt::format("{}{}{}{}", dir, prefix, n, suffix);
    auto created = createNew(path, data);
    // Only a taken name is retried; other errors end the loop at once.
    if (!created) return fail(created.error());
    if (*created) return path;
  }
  return fail(fmt::format("open {}{}*{}: too many existing files", dir, prefix, suffix));
}

Status LocalFiles::CheckProgram(const std::string& path) {
  return platform::CheckProtectedProgram(path);
}

}  // namespace edge::printing
