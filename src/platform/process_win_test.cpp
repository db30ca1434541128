// The Windows process runner for real, with the stand-in program of the test tree (it records
// the command line it got and how the C runtime split it, and answers as told through its
// environment): quoting, captured output, exit codes, standard input, and the kill of the whole
// process tree at the time limit.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "platform/process.h"

namespace edge::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kStandIn = std::string(EDGE_STANDIN_DIR) + "/powershell.exe";

// Sets the stand-in's knobs for one test and clears them afterwards.
class StandInEnv {
 public:
  explicit StandInEnv(const std::string& dir) { set("TARVO_STANDIN_DIR", dir); }
  ~StandInEnv() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // Remembered so that the destructor can unset it; otherwise a knob such as the exit code would
    // leak into the next test in this process.
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

// Splits on newlines and keeps empty lines, but a final newline adds no extra entry: "a\n\nb\n"
// gives "a", "", "b". The empty argument in the quoting test depends on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(WindowsProcess, ArgumentsArriveAsTheCRuntimeSplitsThem) {
  testkit::TempDir tmp;
  StandInEnv env(tmp.path());
  const std::vector<std::string> args = {
      "plain", "with space", "", "quote\"inside", "trailing\\", "back\\\\slashes\\\"q", "tab\there",
      "Caja d\xC3\xA9" "bil", "'single'", "%PATH%", "a&b|c>d"};
  auto runner = MakeSystemProcessRunner();
  ProcessSpec spec;
  spec.program = kStandIn;
  spec.args = args;
  auto r = runner->Run(Context::background(), spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  auto got = lines(testkit::readFile(tmp.sub("call-1.txt")));
  // The record starts with one line that is not an argument, so 11 arguments make 12 lines and
  // argument i is at got[i + 1].
  ASSERT_EQ(got.size(), args.size() + 1) << testkit::readFile(tmp.sub("call-1.txt"));
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(got[i + 1], args[i]) << "argument " << i;
}

TEST(WindowsProcess, OutputExitCodeAndStandardInput) {
  testkit::TempDir tmp;
  StandInEnv env(tmp.path());
  env.set("TARVO_STANDIN_STDOUT", "[{\"Name\":\"Caja\"}]");
  env.set("TARVO_STANDIN_STDERR", "OpenPrinter: 1801");
  env.set("TARVO_STANDIN_EXIT", "3");
  env.set("TARVO_STANDIN_STDIN", "1");
  auto runner = MakeSystemProcessRunner();
  ProcessSpec spec;
  spec.program = kStandIn;
  spec.stdin_data = std::string("line one\nline two\n");
  auto r = runner->Run(Context::background(), spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "[{\"Name\":\"Caja\"}]");
  EXPECT_EQ(r->stderr_text, "OpenPrinter: 1801");
  std::string call = testkit::readFile(tmp.sub("call-1.txt"));
  EXPECT_NE(call.find("stdin:line one\nline two\n"), std::string::npos) << call;
}

// A process handle is signalled once the process exits, so a zero wait that times out means it is
// still running. A pid that cannot be opened counts as gone.
bool processAlive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

TEST(WindowsProcess, TimeLimitKillsTheWholeTree) {
  testkit::TempDir tmp;
  StandInEnv env(tmp.path());
  env.set("TARVO_STANDIN_SLEEP_MS", "30000");
  env.set("TARVO_STANDIN_CHILD", "1");
  auto runner = MakeSystemProcessRunner();
  ProcessSpec spec;
  spec.program = kStandIn;
  spec.time_limit = 1500ms;
  auto start = std::chrono::steady_clock::now();
  auto r = runner->Run(Context::background(), spec);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r) << "a program past its time limit was not stopped";
  EXPECT_LT(took, 20s);
  std::string childPid = testkit::readFile(tmp.sub("call-1.child"));
  ASSERT_FALSE(childPid.empty()) << "the stand-in did not start its child";
  DWORD pid = static_cast<DWORD>(std::stoul(childPid));
  bool gone = false;
  // Run waits only for the direct child after the kill, so the grandchild gets up to 100 × 50 ms =
  // 5 s to disappear.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !processAlive(pid);
    if (!gone) Sleep(50);
  }
  EXPECT_TRUE(gone) << "the grandchild outlived the kill";
}

TEST(WindowsProcess, CancelledContextEndsTheRun) {
  testkit::TempDir tmp;
  StandInEnv env(tmp.path());
  env.set("TARVO_STANDIN_SLEEP_MS", "30000");
  auto runner = MakeSystemProcessRunner();
  ProcessSpec spec;
  spec.program = kStandIn;
  Context ctx = Context::background().with_cancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(500ms);
    ctx.cancel();
  });
  auto r = runner->Run(ctx, spec);
  // Joined before any ASSERT, which returns from the test on failure: destroying a joinable thread
  // would terminate the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Context::canceled_error())) << r.error().message();
}

}  // namespace
}  // namespace edge::platform
