// Test helpers of the print systems' tests (included by *_test.cpp of this folder only): real
// temporary files with the machine's other places scripted, a recording spooler, and a fixture
// holding both with a recording process runner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "base/text.h"
#include "platform/fake_process.h"
#include "platform/program_places.h"
#include "printing/printers.h"

namespace edge::printing::printtest {

using platform::FakeRunner;
using protocol::Printer;
using testkit::readFile;
namespace fs = std::filesystem;

inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// A directory whose name needs quoting (a space and an apostrophe), as user folders often do.
struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("printsys it's") {}
};

// Real temporary files in a test directory; the share copy and the programs installed on the
// machine (with whether they may be started) are scripted (they name Windows paths).
class TestFiles final : public PrintFiles {
 public:
  struct Copy {
    std::string from, to, content;
  };

  explicit TestFiles(std::string dir) : real_(std::move(dir)) {}

  Result<std::string> WriteTemp(std::string_view pattern, std::string_view data) override {
    std::lock_guard lk(mu);
    patterns.emplace_back(pattern);
    if (fail_writes) return fail("open tarvo: disk full");
    auto r = real_.WriteTemp(pattern, data);
    if (r) written.push_back(*r);
    return r;
  }
  void Remove(const std::string& path) override {
    std::lock_guard lk(mu);
    removed.push_back(path);
    real_.Remove(path);
  }
  bool IsFile(const std::string& path) override {
    {
      std::lock_guard lk(mu);
      if (existing.count(path) != 0) return true;
    }
    return real_.IsFile(path);
  }
  Status CopyBinary(const Context&, const std::string& from, const std::string& to) override {
    std::lock_guard lk(mu);
    copies.push_back(Copy{from, to, readFile(from)});
    return copy_result;
  }
  // Programs in `existing` pass, those in `unprotected` are refused as writable by users, and
  // anything else is not installed.
  Status CheckProgram(const std::string& path) override {
    std::lock_guard lk(mu);
    checked.push_back(path);
    if (unprotected.count(path) != 0) {
      return fail("program " + path + " refused: folder may be changed by BUILTIN\\Users");
    }
    if (existing.count(path) != 0) return {};
    return fail(Error(path + ": The system cannot find the file specified.",
                      platform::errProgramNotFound()));
  }

  std::mutex mu;
  bool fail_writes = false;
  std::vector<std::string> patterns, written, removed, checked;
  std::set<std::string> existing, unprotected;
  std::vector<Copy> copies;
  Status copy_result = fail("open \\\\localhost\\EPSON: The network name cannot be found.");

 private:
  LocalFiles real_;
};

// The spooler and shell as the Windows print system sees them: records every call (with the
// bytes and the document as they were at that moment) and answers as scripted.
class FakeSpooler final : public WindowsSpooler {
 public:
  struct Raw {
    std::string printer, data;
  };
  struct Shell {
    std::string file, printer, content;
    std::vector<std::string> temp_files;  // the temp directory while the verb ran
  };

  explicit FakeSpooler(std::string temp_dir) : temp_dir_(std::move(temp_dir)) {}

  Result<std::vector<Printer>> Printers() override {
    std::lock_guard lk(mu);
    ++list_calls;
    return list;
  }
  Status WriteRaw(const Context&, const std::string& printer, std::string_view data) override {
    std::lock_guard lk(mu);
    raw.push_back(Raw{printer, std::string(data)});
    return raw_result;
  }
  Result<uint32_t> PrinterStatus(const std::string& printer) override {
    std::lock_guard lk(mu);
    status_asked.push_back(printer);
    return status_result;
  }
  Status ShellPrint(const Context&, const std::string& file, const std::string& printer) override {
    std::lock_guard lk(mu);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(temp_dir_)) {
      names.push_back(e.path().filename().string());
    }
    shell.push_back(Shell{file, printer, readFile(file), names});
    if (shell_results.empty()) return {};
    auto r = shell_results.front();
    shell_results.erase(shell_results.begin());
    return r;
  }

  std::mutex mu;
  Result<std::vector<Printer>> list = std::vector<Printer>{};
  Status raw_result;
  std::vector<Status> shell_results;  // one per call, then success
  Result<uint32_t> status_result = uint32_t{0};
  std::vector<std::string> status_asked;
  int list_calls = 0;
  std::vector<Raw> raw;
  std::vector<Shell> shell;

 private:
  std::string temp_dir_;
};

class PrintFixture : public ::testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<TestFiles> files = std::make_shared<TestFiles>(tmp.path());
  std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>(tmp.path());
  FakeRunner runner;
  std::map<std::string, std::string> env;
  Context ctx = Context::background();

  WindowsPrintSystem windows() {
    return WindowsPrintSystem(runner, files, [this](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    }, spooler);
  }
  CupsPrintSystem cups() { return CupsPrintSystem(runner, files); }

  // Every temporary file made so far is gone.
  void expectNoTempFiles() {
    EXPECT_TRUE(listDir(tmp.path()).empty()) << "left: " << list_text(listDir(tmp.path()));
    EXPECT_EQ(files->written.size(), files->removed.size());
  }
};

}  // namespace edge::printing::printtest
