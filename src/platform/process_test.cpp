/*
 * Checks three things: that quoted Windows command lines split back into the arguments they were
 * built from, that the scripted fake runner replays and records calls, and that the real runner
 * handles actual child processes. The quoting tests feed builder output to a splitter written
 * here, so they need no Windows system. The process tests are left out on Windows and run commands
 * such as sh, cat and sleep, with a fresh runner and background context for each test. Waits on
 * events outside the test's control are polled with a limit, and elapsed times are compared with
 * wide margins.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/text.h"
#include "platform/fake_process.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace edge::platform {
namespace {

using namespace std::chrono_literals;

// How CommandLineToArgvW (and the MSVC runtime) split a command line: the first argument up to
// the next space or, when quoted, the next quote, without escapes; then 2n backslashes before a
// quote give n backslashes and a quote toggle, 2n+1 give n backslashes and a literal quote,
// backslashes elsewhere are literal, and "" inside quotes is a literal quote.
std::vector<std::string> splitWindowsCommandLine(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string first;
  if (i < s.size() && s[i] == '"') {
    ++i;
    while (i < s.size() && s[i] != '"') first.push_back(s[i++]);
    if (i < s.size()) ++i;
  } else {
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') first.push_back(s[i++]);
  }
  // Pushed even when empty, so the result has at least one element and callers may read index 0
  // unchecked.
  out.push_back(first);
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // Blanks at the end of the line stop here and do not produce an extra empty argument.
    if (i >= s.size()) break;
    std::string arg;
    // Quoting can switch on and off inside one argument: a"b c"d gives the single argument ab cd.
    bool quoted = false;
    while (i < s.size()) {
      char c = s[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        // The whole run of backslashes is counted first, because its meaning depends on whether a
        // quote follows it.
        size_t k = 0;
        while (i < s.size() && s[i] == '\\') {
          ++k;
          ++i;
        }
        if (i < s.size() && s[i] == '"') {
          // Three backslashes and a quote give one backslash and a literal quote. Two backslashes
          // and a quote give one backslash, and the quote stays unread so that the next turn of
          // the loop treats it as a toggle.
          arg.append(k / 2, '\\');
          if (k % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(k, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    // Reached for a bare "" as well: the two quotes toggle on and off, and an empty argument is
    // kept rather than lost.
    out.push_back(arg);
  }
  return out;
}

// Pins the exact text, since a round trip would not notice needless quotes. Backslashes stay
// single unless they come before a quote: a\"b has one before its quote, which becomes three, two
// for the backslash and one to escape the quote. The trailing backslash of a quoted path is
// doubled, or it would escape the closing quote.
TEST(QuoteWindowsArg, ExactForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", "abc"},
      {"-NoProfile", "-NoProfile"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"(a\b)"},
      {R"(x\\)", R"(x\\)"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(\\localhost\EPSON)", R"(\\localhost\EPSON)"},
      {R"('"EPSON TM"')", R"("'\"EPSON TM\"'")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteWindowsArg(c.in), c.want) << "input: " << c.in;
  }
}

TEST(BuildCommandLine, RoundTripsThroughTheWindowsSplitter) {
  const std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      R"(quote"inside)",
      R"(back\slash)",
      R"(back\\\"mix)",
      R"(trailing\)",
      R"(trailing space\\)",
      R"(C:\Program Files\SumatraPDF\)",
      "\t",
      "line\nfeed",
      "ñandú — é",
      "Start-Process -FilePath 'C:\\T\\tarvo-doc-1.pdf' -Verb PrintTo -ArgumentList "
      "'\"EPSON TM\"' -WindowStyle Hidden -Wait",
      R"(\\\")",
  };
  auto line =
      BuildCommandLine(R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)", args);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  auto back = splitWindowsCommandLine(*line);
  // Must be an ASSERT: stopping here on a wrong count keeps the loop below from indexing past the
  // end of back.
  ASSERT_EQ(back.size(), args.size() + 1) << *line;
  EXPECT_EQ(back[0], R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(back[i + 1], args[i]) << *line;
}

TEST(BuildCommandLine, ProgramRules) {
  auto spaced = BuildCommandLine(R"(C:\Program Files\SumatraPDF\SumatraPDF.exe)", {"-silent"});
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*spaced, R"("C:\Program Files\SumatraPDF\SumatraPDF.exe" -silent)");
  // A trailing backslash in the program is literal: the first argument has no escapes.
  auto dir = BuildCommandLine(R"(C:\a b\)", {});
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(splitWindowsCommandLine(*dir)[0], R"(C:\a b\)");

  // The first argument has no escapes, so a quote inside the program name cannot be expressed. The
  // explicit length of 3 keeps the embedded NUL, where a plain literal would end at "a".
  for (std::string bad : {std::string(), std::string("a\"b.exe"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(BuildCommandLine(bad, {}).has_value()) << bad;
  }
  EXPECT_FALSE(BuildCommandLine("x.exe", {std::string("a\0b", 3)}).has_value());
}

TEST(FakeRunner, RecordsCallsAndHandsOutScriptsInOrder) {
  FakeRunner fake;
  fake.Script("tool", {FakeRunner::Exit(0, "one"), FakeRunner::Exit(2, "", "two")});
  auto ctx = Context::background();
  ProcessSpec spec{"tool", {"-a", "b c"}};
  auto r1 = fake.Run(ctx, spec);
  auto r2 = fake.Run(ctx, spec);
  auto r3 = fake.Run(ctx, spec);
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->stdout_text, "one");
  EXPECT_EQ(r2->exit_code, 2);
  EXPECT_EQ(r3->stderr_text, "two");  // the last answer repeats

  // A program without a script fails with the same text the POSIX runner gives for a name not
  // found on the search path.
  auto missing = fake.Run(ctx, ProcessSpec{"other", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(exec: "other": executable file not found in $PATH)");

  fake.ScriptDetached("chrome", 77);
  auto pid = fake.StartDetached("chrome", {"--kiosk"});
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, 77);

  auto calls = fake.Calls();
  // Three runs of tool, the failed run of other and the detached start make five, so a failed call
  // is recorded too and sits at index 3.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].program, "tool");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-a", "b c"}));
  EXPECT_EQ(calls[0].time_limit, kDefaultProcessTimeLimit);
  EXPECT_TRUE(calls[0].hide_window);
  EXPECT_FALSE(calls[3].detached);
  EXPECT_TRUE(calls[4].detached);
  EXPECT_EQ(calls[4].args, (std::vector<std::string>{"--kiosk"}));
}

#ifndef _WIN32

class PosixRunnerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProcessRunner> runner = MakeSystemProcessRunner();
  Context ctx = Context::background();

  // Runs a script through sh -c. The spec is filled by position, so a change in the order of its
  // fields must be repeated here.
  Result<ProcessResult> sh(const std::string& script,
                           std::chrono::milliseconds limit = kDefaultProcessTimeLimit,
                           std::optional<std::string> input = std::nullopt) {
    return runner->Run(ctx, ProcessSpec{"sh", {"-c", script}, true, limit, std::move(input)});
  }
};

// A process that is gone, or a zombie waiting for whoever adopted it.
bool processEnded(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the pid can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain a parenthesis, so the last one is searched
  // for. In "123 (sh) Z 1" it is at index 7 and the state letter at index 9. An unreadable file
  // gives an empty string and the answer false.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check, because the condition may have come true during the final sleep.
  return cond();
}

TEST_F(PosixRunnerTest, CapturesBothStreamsAndExitCode) {
  auto r = sh("printf 'out put'; printf 'err' >&2; exit 3");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "out put");
  EXPECT_EQ(r->stderr_text, "err");

  // Arguments reach the program as separate words, unsplit and unexpanded.
  auto args = runner->Run(ctx, ProcessSpec{"printf", {"[%s]", "a b", "$HOME", "'q'"}});
  ASSERT_TRUE(args.has_value());
  // The shell-style format is reused for each remaining argument, so the brackets show where every
  // word begins and ends.
  EXPECT_EQ(args->stdout_text, "[a b][$HOME]['q']");
  EXPECT_TRUE(args->ok());
}

TEST_F(PosixRunnerTest, LargeOutputOnBothStreamsDoesNotStall) {
  // Far beyond a pipe's buffer on each stream, written stderr-first so a reader that drained
  // only stdout would deadlock.
  auto r = sh("head -c 600000 /dev/zero >&2; head -c 500000 /dev/zero", 20s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Run reads at most 65536 bytes per stream and turn, so 600000 bytes take at least ten reads.
  EXPECT_EQ(r->stderr_text.size(), 600000u);
  EXPECT_EQ(r->stdout_text.size(), 500000u);
}

TEST_F(PosixRunnerTest, StandardInput) {
  // 1 MiB from a fixed seed: the same bytes each run, NULs and newlines included. Since cat writes
  // while it reads, sending all the input before reading any output would block both sides.
  std::string big(1 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  auto r = runner->Run(ctx, ProcessSpec{"cat", {}, true, 20s, big});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->stdout_text, big);

  // Without input the child reads an empty stream rather than the agent's console.
  auto empty = runner->Run(ctx, ProcessSpec{"cat", {}, true, 5s});
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->stdout_text, "");

  // A child that never reads its input does not make the agent fail or hang.
  auto ignored = sh("exit 0", 5s, std::string(1 << 20, 'x'));
  ASSERT_TRUE(ignored.has_value()) << ignored.error().message();
  EXPECT_EQ(ignored->exit_code, 0);
}

TEST_F(PosixRunnerTest, StartFailures) {
  auto missing = runner->Run(ctx, ProcessSpec{"tarvo-no-such-program", {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            R"(exec: "tarvo-no-such-program": executable file not found in $PATH)");
  // A name containing a slash skips the path search, so the message carries the system's error
  // text instead.
  auto path = runner->Run(ctx, ProcessSpec{"/nonexistent/tool", {}});
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), R"(exec: "/nonexistent/tool": no such file or directory)");
}

TEST_F(PosixRunnerTest, TimeLimitKillsTheWholeGroup) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tarvo-proc-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pidfile = dir / "grandchild.pid";
  // The grandchild keeps stdout open, so only killing the group ends the run.
  auto start = std::chrono::steady_clock::now();
  // The shell stores the background sleep's pid and then waits, so both processes are alive when
  // the limit ends.
  auto r = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(Context::deadline_error()));
  EXPECT_EQ(r.error().message(), "killed after time limit of 300ms");
  EXPECT_LT(took, 5s);

  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  // A pid of 0 would make the check below signal the test's own process group.
  ASSERT_GT(grandchild, 0);
  // Run reaps only the shell. The grandchild passes to another parent and may vanish a little
  // later, hence the polling.
  EXPECT_TRUE(eventually([&] { return processEnded(grandchild); }));
  std::filesystem::remove_all(dir);
}

TEST_F(PosixRunnerTest, ContextEndKillsTheChild) {
  // Cancel from another thread while the child runs.
  auto cancellable = ctx.with_cancel();
  // Declared after cancellable, so it is joined before the context it refers to is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cancellable.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = runner->Run(cancellable, ProcessSpec{"sleep", {"30"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(Context::canceled_error()));
  EXPECT_EQ(r.error().message(), "killed: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The caller's deadline, shorter than the time limit, ends it too.
  auto r2 = runner->Run(ctx.with_timeout(200ms), ProcessSpec{"sleep", {"30"}});
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().is(Context::deadline_error()));
  // Both kinds of timeout carry the deadline error. Only the message tells them apart: Run names
  // the caller's context when that has ended, and the time limit otherwise.
  EXPECT_EQ(r2.error().message(), "killed: context deadline exceeded");

  // An ended context starts nothing.
  auto done = ctx.with_cancel();
  done.cancel();
  auto r3 = runner->Run(done, ProcessSpec{"true", {}});
  ASSERT_FALSE(r3.has_value());
  EXPECT_TRUE(r3.error().is(Context::canceled_error()));
}

TEST_F(PosixRunnerTest, ChildThatClosesItsStreamsStillEndsAtTheDeadline) {
  // Redirecting both streams closes the pipes at once, so Run leaves its read loop early and the
  // limit has to take effect while it waits for the exit.
  auto r = sh("exec >/dev/null 2>&1; sleep 30", 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(Context::deadline_error()));
}

TEST_F(PosixRunnerTest, DetachedChildOutlivesAndIsNotOurs) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tarvo-detach-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "alive";
  Result<int64_t> pid = fail("unset");
  {
    auto local = MakeSystemProcessRunner();
    // The short sleep keeps the child alive for the session check below, and the marker then
    // proves that it ran on after the runner was destroyed.
    pid = local->StartDetached("sh", {"-c", "sleep 0.3; echo up > '" + marker.string() + "'"});
  }  // the runner is gone; the child goes on
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  auto p = static_cast<pid_t>(*pid);
  // A session (and so a group) of its own, and not a child of ours: nothing to reap here.
  EXPECT_EQ(::getsid(p), p);
  int status = 0;
  EXPECT_EQ(::waitpid(p, &status, WNOHANG), -1);
  // errno belongs to the waitpid just above, so no other system call may come between them.
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));

  auto missing = runner->StartDetached("tarvo-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            R"(exec: "tarvo-no-such-program": executable file not found in $PATH)");
  auto plain = dir / "not-executable";
  std::ofstream(plain) << "data";
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The missing program is refused by the path search before any fork. This path has a slash,
  // passes the search and fails in execve, so it tests the error sent back through the pipe.
  auto notExec = runner->StartDetached(plain.string(), {});
  ASSERT_FALSE(notExec.has_value());
  EXPECT_EQ(notExec.error().message(), "exec: " + quote(plain.string()) + ": permission denied");
  std::filesystem::remove_all(dir);
}

TEST_F(PosixRunnerTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::jthread> threads;
  // Sized before the threads start and never resized, so each thread writes its own slot without a
  // lock.
  std::vector<std::string> outs(6);
  for (size_t i = 0; i < outs.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto r =
          runner->Run(ctx, ProcessSpec{"sh", {"-c", "sleep 0.05; printf " + std::to_string(i)}});
      outs[i] = r ? r->stdout_text : r.error().message();
    });
  }
  // Destroying the jthreads joins them, so every slot is written before it is read.
  threads.clear();
  for (size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], std::to_string(i));
}

#endif

}  // namespace
}  // namespace edge::platform
