// The Windows process runner: CreateProcessW with a command line quoted by the MSVCRT rules,
// output read through overlapped named pipes in one wait loop (no reader threads that could
// outlive the call), and the child's whole job object terminated when the time limit or the
// caller's context ends.
#include "platform/process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fmt/core.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>

#include "base/text.h"
#include "platform/program_places.h"
#include "platform/wintext.h"

namespace edge::platform {
namespace {

using Clock = Context::Clock;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = (h == INVALID_HANDLE_VALUE) ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

bool fileExists(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring getEnv(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

Error notFound(const std::string& program) {
  return Error(fmt::format("exec: {}: executable file not found in %PATH%", quote(program)));
}

// The program to start. A bare name is a system tool: it is taken only from the protected
// system folders (System32), never through PATH or from the current directory, where a file
// dropped by an ordinary user would run with the service's rights. A path must not depend on the
// working directory; PATHEXT completes one given without its extension.
Result<std::wstring> resolveProgram(const std::string& program) {
  if (program.find_first_of("\\/:") == std::string::npos) {
    auto found = FindProtectedProgram(program);
    if (found) return widen(*found);
    if (found.error().is(errProgramNotFound())) return fail(notFound(program));
    return fail(fmt::format("exec: {}: {}", quote(program), found.error().message()));
  }
  if (!IsAbsoluteProgramPath(program)) {
    return fail(fmt::format("exec: {}: not an absolute path", quote(program)));
  }
  std::wstring prog = widen(program);
  auto name = prog.substr(prog.find_last_of(L"\\/") + 1);
  if (name.find(L'.') != std::wstring::npos && fileExists(prog)) return prog;
  std::wstring exts_env = getEnv(L"PATHEXT");
  if (exts_env.empty()) exts_env = L".COM;.EXE;.BAT;.CMD";
  for (size_t pos = 0; pos <= exts_env.size();) {
    size_t semi = exts_env.find(L';', pos);
    if (semi == std::wstring::npos) semi = exts_env.size();
    if (semi > pos && fileExists(prog + exts_env.substr(pos, semi - pos))) {
      return prog + exts_env.substr(pos, semi - pos);
    }
    pos = semi + 1;
  }
  return fail(notFound(program));
}

Error startError(const std::string& program, DWORD code) {
  return Error(fmt::format("exec: {}: {}", quote(program), systemMessage(code)));
}

// One end of an overlapped pipe owned by the agent, and the inheritable end for the child.
struct PipePair {
  Handle ours;
  Handle theirs;
};

Result<PipePair> makePipe(bool child_reads, std::string_view role) {
  // Named only so that the agent's end can be overlapped. Process, thread, role and clock make
  // the name unique; FILE_FLAG_FIRST_PIPE_INSTANCE refuses a clash instead of sharing a pipe.
  LARGE_INTEGER qpc{};
  QueryPerformanceCounter(&qpc);
  std::wstring name = widen(fmt::format("\\\\.\\pipe\\tarvo-run-{}-{}-{}-{}", GetCurrentProcessId(),
                                        GetCurrentThreadId(), role, qpc.QuadPart));
  DWORD open_mode = (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                    FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  PipePair p;
  p.ours.reset(CreateNamedPipeW(name.c_str(), open_mode,
                                PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
                                65536, 0, nullptr));
  if (!p.ours.valid()) return fail(fmt::format("pipe: {}", systemMessage(GetLastError())));
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p.theirs.reset(CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &sa,
                             OPEN_EXISTING, 0, nullptr));
  if (!p.theirs.valid()) return fail(fmt::format("pipe: {}", systemMessage(GetLastError())));
  return p;
}

// One overlapped transfer in flight on one of our pipe ends.
struct Transfer {
  Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  bool pending = false;
  std::array<char, 65536> buf{};
};

// Milliseconds until `deadline`, rounded up.
DWORD waitTimeout(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1));
}

class WindowsRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec) override;
  Result<int64_t> StartDetached(const std::string& program,
                                const std::vector<std::string>& args) override;
};

// Cancellation wakes the wait loop through an event. The callback may still run on another
// thread after the registration is dropped, so the event is shared and guarded.
struct Waker {
  std::mutex mu;
  Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  void wake() {
    std::lock_guard lk(mu);
    if (event.valid()) SetEvent(event.get());
  }
};

Result<ProcessResult> WindowsRunner::Run(const Context& ctx, const ProcessSpec& spec) {
  if (ctx.done()) return fail(Error("not started: " + ctx.err().message(), ctx.err()));
  Context run_ctx = ctx.with_timeout(spec.time_limit);

  auto resolved = resolveProgram(spec.program);
  if (!resolved) return fail(resolved.error());
  std::wstring exe = std::move(*resolved);
  auto line = BuildCommandLine(narrow(exe), spec.args);
  if (!line) return fail(line.error());
  std::wstring cmdline = widen(*line);

  auto out = makePipe(false, "out");
  if (!out) return fail(out.error());
  auto err = makePipe(false, "err");
  if (!err) return fail(err.error());
  PipePair in;
  if (spec.stdin_data) {
    auto p = makePipe(true, "in");
    if (!p) return fail(p.error());
    in = std::move(*p);
  } else {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    in.theirs.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, 0, nullptr));
    if (!in.theirs.valid()) return fail(fmt::format("open NUL: {}", systemMessage(GetLastError())));
  }

  // Only these three handles are inherited: with the plain inherit-all switch, a runner on
  // another thread would pass its pipe ends to our child too, and its pipes would never close.
  std::array<HANDLE, 3> inherit{in.theirs.get(), out->theirs.get(), err->theirs.get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return fail(startError(spec.program, GetLastError()));
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 sizeof(HANDLE) * inherit.size(), nullptr, nullptr)) {
    return fail(startError(spec.program, GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.theirs.get();
  si.StartupInfo.hStdOutput = out->theirs.get();
  si.StartupInfo.hStdError = err->theirs.get();
  if (spec.hide_window) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = attrs;
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  // Without a console of our own (the service), a console child would otherwise open a window.
  if (spec.hide_window) flags |= CREATE_NO_WINDOW;

  // The job holds the child and everything it starts, so a kill takes the whole tree.
  Handle job(CreateJobObjectW(nullptr, nullptr));

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return fail(startError(spec.program, GetLastError()));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  bool in_job = job.valid() && AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
  thread.reset();
  in.theirs.reset();
  out->theirs.reset();
  err->theirs.reset();

  auto waker = std::make_shared<Waker>();
  auto registration = run_ctx.on_cancel([waker] { waker->wake(); });
  const auto deadline = *run_ctx.deadline();

  ProcessResult result;
  Transfer out_t, err_t, in_t;
  bool out_open = true, err_open = true, exited = false;
  bool in_open = in.ours.valid();
  const std::string input = spec.stdin_data.value_or(std::string());
  size_t written = 0;
  if (in_open && input.empty()) {
    in.ours.reset();
    in_open = false;
  }

  auto startRead = [](HANDLE h, Transfer& t, std::string& sink, bool& open) {
    while (open && !t.pending) {
      ResetEvent(t.event.get());
      t.ov = OVERLAPPED{};
      t.ov.hEvent = t.event.get();
      DWORD n = 0;
      if (ReadFile(h, t.buf.data(), static_cast<DWORD>(t.buf.size()), &n, &t.ov)) {
        sink.append(t.buf.data(), n);
        continue;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        t.pending = true;
      } else {
        open = false;  // broken pipe: every writer is gone
      }
    }
  };
  auto finishRead = [](HANDLE h, Transfer& t, std::string& sink, bool& open) {
    DWORD n = 0;
    t.pending = false;
    if (GetOverlappedResult(h, &t.ov, &n, FALSE)) {
      sink.append(t.buf.data(), n);
    } else {
      open = false;
    }
  };
  auto startWrite = [&]() {
    while (in_open && !in_t.pending) {
      if (written == input.size()) {
        in.ours.reset();
        in_open = false;
        return;
      }
      ResetEvent(in_t.event.get());
      in_t.ov = OVERLAPPED{};
      in_t.ov.hEvent = in_t.event.get();
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size() - written, 65536));
      if (WriteFile(in.ours.get(), input.data() + written, chunk, &n, &in_t.ov)) {
        written += n;
        continue;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        in_t.pending = true;
      } else {
        in.ours.reset();  // the child closed its input: what it did not read is dropped
        in_open = false;
      }
    }
  };

  bool killed = false;
  while (out_open || err_open || !exited) {
    startRead(out->ours.get(), out_t, result.stdout_text, out_open);
    startRead(err->ours.get(), err_t, result.stderr_text, err_open);
    startWrite();
    if (!out_open && !err_open && exited) break;

    std::array<HANDLE, 5> handles{};
    DWORD n = 0;
    handles[n++] = waker->event.get();
    int proc_i = -1, out_i = -1, err_i = -1, in_i = -1;
    if (!exited) {
      proc_i = static_cast<int>(n);
      handles[n++] = process.get();
    }
    if (out_t.pending) {
      out_i = static_cast<int>(n);
      handles[n++] = out_t.event.get();
    }
    if (err_t.pending) {
      err_i = static_cast<int>(n);
      handles[n++] = err_t.event.get();
    }
    if (in_t.pending) {
      in_i = static_cast<int>(n);
      handles[n++] = in_t.event.get();
    }
    DWORD w = WaitForMultipleObjects(n, handles.data(), FALSE, waitTimeout(deadline));
    if (w == WAIT_FAILED || run_ctx.done()) {
      killed = true;
      break;
    }
    if (w == WAIT_TIMEOUT) continue;
    int idx = static_cast<int>(w - WAIT_OBJECT_0);
    if (idx == proc_i) exited = true;
    if (idx == out_i) finishRead(out->ours.get(), out_t, result.stdout_text, out_open);
    if (idx == err_i) finishRead(err->ours.get(), err_t, result.stderr_text, err_open);
    if (idx == in_i) {
      DWORD done = 0;
      in_t.pending = false;
      if (GetOverlappedResult(in.ours.get(), &in_t.ov, &done, FALSE)) {
        written += done;
      } else {
        in.ours.reset();
        in_open = false;
      }
    }
  }

  registration = Context::Registration();
  {
    std::lock_guard lk(waker->mu);
    waker->event.reset();
  }

  if (killed) {
    if (in_job) TerminateJobObject(job.get(), 1);
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 5000);
  }
  // Transfers still in flight must end before their buffers go away.
  auto cancelPending = [](HANDLE h, Transfer& t) {
    if (!t.pending || h == nullptr) return;
    CancelIoEx(h, &t.ov);
    DWORD n = 0;
    GetOverlappedResult(h, &t.ov, &n, TRUE);
    t.pending = false;
  };
  cancelPending(out->ours.get(), out_t);
  cancelPending(err->ours.get(), err_t);
  cancelPending(in.ours.get(), in_t);

  if (killed) {
    if (ctx.done()) return fail(Error("killed: " + ctx.err().message(), ctx.err()));
    return fail(Error(fmt::format("killed after time limit of {}", duration_text(spec.time_limit)),
                      Context::deadline_error()));
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

Result<int64_t> WindowsRunner::StartDetached(const std::string& program,
                                             const std::vector<std::string>& args) {
  auto resolved = resolveProgram(program);
  if (!resolved) return fail(resolved.error());
  std::wstring exe = std::move(*resolved);
  auto line = BuildCommandLine(narrow(exe), args);
  if (!line) return fail(line.error());
  std::wstring cmdline = widen(*line);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS (0x208): no console shared with the agent, and
  // the agent's Ctrl+C never reaches it.
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  if (!CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                      &si, &pi)) {
    return fail(startError(program, GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int64_t>(pi.dwProcessId);
}

}  // namespace

std::unique_ptr<ProcessRunner> MakeSystemProcessRunner() {
  return std::make_unique<WindowsRunner>();
}

}  // namespace edge::platform
