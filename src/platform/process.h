// Starting external programs: the one door through which the agent runs SumatraPDF, lp/lpstat,
// browsers and service tools. A bare program name is a system tool and comes only from the
// system's own folders; a relative path is refused.
//
// Everything that starts a program takes a ProcessRunner, so tests can record the exact program
// and arguments (FakeRunner in platform/fake_process.h) without running anything. The system
// runner (MakeSystemProcessRunner) is stateless: any thread may call it, also concurrently.
//
// Run() waits for the child with a time limit and captured output; StartDetached() leaves a child
// running on its own in a new process group/session and never waits for it.
//
// The Windows command-line quoting helpers are pure functions, available on every platform so
// the rules are tested everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace edge::platform {

// The time limit every external program gets unless the caller asks for another.
inline constexpr std::chrono::milliseconds kDefaultProcessTimeLimit = std::chrono::seconds(90);

struct ProcessSpec {
  // A bare program name, taken only from the protected system folders (SystemProgramDirs of
  // platform/program_places.h: never PATH, never the working directory), or an absolute path,
  // which the caller has checked (CheckProtectedProgram) when it came from outside.
  std::string program;
  std::vector<std::string> args;
  // Windows: no console window appears for the child. Ignored elsewhere.
  bool hide_window = true;
  // The child (and its process group) is killed once this much time has passed.
  std::chrono::milliseconds time_limit = kDefaultProcessTimeLimit;
  // Bytes written to the child's standard input, which is then closed. Without it the child's
  // standard input is empty (nothing is inherited from the agent's console).
  std::optional<std::string> stdin_data;
};

// How a program that ran to its end finished.
struct ProcessResult {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;

  [[nodiscard]] bool ok() const { return exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs a program to its end and returns its exit code and captured output. A non-zero exit
  // code is a result, not an error. Errors: the program could not be started ("exec: "prog":
  // reason"), or the time limit or the context ended first; then the child and its whole
  // process group are killed, and the error wraps the context error (deadline or canceled).
  [[nodiscard]] virtual Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec) = 0;

  // Starts a program in a new process group and session (Windows: CREATE_NEW_PROCESS_GROUP |
  // DETACHED_PROCESS), with standard streams on the null device, and returns its process id at
  // once. The child is never waited for and is not killed when the agent ends; it leaves no
  // zombie behind.
  [[nodiscard]] virtual Result<int64_t> StartDetached(const std::string& program,
                                                      const std::vector<std::string>& args) = 0;
};

// The runner of the operating system the agent was built for.
std::unique_ptr<ProcessRunner> MakeSystemProcessRunner();

// ---- Windows command lines ----

// One argument quoted so that CommandLineToArgvW and the MSVC runtime give it back unchanged:
// left alone when it holds no space, tab, line feed, vertical tab or double quote (and is not
// empty); otherwise wrapped in double quotes, with each double quote escaped by a backslash and
// the backslashes right before a double quote (or before the closing quote) doubled.
std::string QuoteWindowsArg(std::string_view arg);

// The whole command line for CreateProcess: the program by the rules of the first argument
// (quoted when it holds a space or tab; it cannot hold a double quote), then each argument
// quoted by QuoteWindowsArg, separated by single spaces. Fails for a program holding a double
// quote or a NUL, an argument holding a NUL, or an empty program.
[[nodiscard]] Result<std::string> BuildCommandLine(std::string_view program,
                                                   const std::vector<std::string>& args);

}  // namespace edge::platform
