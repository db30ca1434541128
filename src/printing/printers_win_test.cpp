// The Windows file helpers of the print system: copying a document to a printer share; and
// SumatraPDF found and run for real from the program folders only.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/test_support.h"
#include "platform/acl_test_util.h"
#include "platform/process.h"
#include "platform/wintext.h"
#include "printing/printers.h"

namespace edge::printing {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// A document waiting to be printed is what a page or the server sent: nobody but the system,
// the administrators and its owner may read it, whatever the temp folder lets others do.
TEST(WindowsLocalFiles, TemporaryDocumentIsTheOwnersAlone) {
  TempDir tmp;
  LocalFiles files(tmp.path());
  auto doc = files.WriteTemp("tarvo-doc-*.pdf", "%PDF-1.4");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  std::wstring wide = platform::widen(*doc);
  ASSERT_EQ(GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  const std::string sddl = platform::narrow(text);
  LocalFree(text);
  LocalFree(sd);
  EXPECT_EQ(sddl.find(";WD)"), std::string::npos) << sddl;
  EXPECT_EQ(sddl.find(";BU)"), std::string::npos) << sddl;
  EXPECT_EQ(sddl.find(";AU)"), std::string::npos) << sddl;
  if (!platform::testutil::underWine()) {
    EXPECT_EQ(sddl, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)");
  }
  files.Remove(*doc);
}

// Opening \\localhost\PRINTER already hands the spooler a job, so a copy whose context has
// ended must fail before the destination is opened: nothing is created, nothing printed late.
TEST(WindowsLocalFiles, CopyToAShareChecksTheContextBeforeOpening) {
  TempDir tmp;
  LocalFiles files(tmp.path());
  auto doc = files.WriteTemp("tarvo-doc-*.pdf", std::string(200000, 'x'));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();

  auto cancelled = Context::background().with_cancel();
  cancelled.cancel();
  auto expired = Context::background().with_deadline(Context::Clock::now() - std::chrono::seconds(1));
  struct Case {
    const char* name;
    const Context& ctx;
    const Error& want;
  };
  const Case cases[] = {
      {"cancelled", cancelled, Context::canceled_error()},
      {"deadline passed", expired, Context::deadline_error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = tmp.path() + "\\share-" + c.name;
    auto st = files.CopyBinary(c.ctx, *doc, to);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(c.want)) << st.error().message();
    EXPECT_EQ(st.error().message().rfind("copy " + to + ": ", 0), 0u) << st.error().message();
    EXPECT_FALSE(fs::exists(fs::u8path(to)));
  }

  // A live context copies every byte.
  const std::string to = tmp.path() + "\\share-live";
  auto ok = files.CopyBinary(Context::background(), *doc, to);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(testkit::readFile(to), std::string(200000, 'x'));
}

// The size of a file another handle is writing, read through a handle of its own (the
// directory entry may lag behind on Windows).
std::optional<uint64_t> OpenFileSize(const std::string& path) {
  HANDLE h = CreateFileW(fs::u8path(path).wstring().c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  const bool ok = GetFileSizeEx(h, &size) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return static_cast<uint64_t>(size.QuadPart);
}

// The server end of a named pipe that hands a document to the copy, each step bounded so that a
// copy that never opens or never reads cannot hang the test.
class DocumentPipe {
 public:
  explicit DocumentPipe(const std::wstring& name)
      : pipe_(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr)),
        event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~DocumentPipe() {
    Close();
    if (event_ != nullptr) CloseHandle(event_);
  }
  DocumentPipe(const DocumentPipe&) = delete;
  DocumentPipe& operator=(const DocumentPipe&) = delete;

  // The end of the document: a read waiting for more fails.
  void Close() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }

  [[nodiscard]] bool valid() const { return pipe_ != INVALID_HANDLE_VALUE && event_ != nullptr; }

  [[nodiscard]] bool Connect() {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ResetEvent(event_);
    if (ConnectNamedPipe(pipe_, &ov)) return true;
    if (GetLastError() == ERROR_PIPE_CONNECTED) return true;
    return GetLastError() == ERROR_IO_PENDING && Finish(ov);
  }

  [[nodiscard]] bool Write(const std::string& data) {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ResetEvent(event_);
    DWORD n = 0;
    if (WriteFile(pipe_, data.data(), static_cast<DWORD>(data.size()), &n, &ov)) return n == data.size();
    return GetLastError() == ERROR_IO_PENDING && Finish(ov);
  }

 private:
  bool Finish(OVERLAPPED& ov) {
    if (WaitForSingleObject(event_, 10000) != WAIT_OBJECT_0) CancelIoEx(pipe_, &ov);
    DWORD n = 0;
    return GetOverlappedResult(pipe_, &ov, &n, TRUE) != 0;
  }

  HANDLE pipe_;
  HANDLE event_;
};

// Writes to a file complete at once, so a context that ends during a copy is noticed between
// one write and the next. The document comes through a named pipe that the test feeds: the
// first piece is copied, the context is cancelled, and only then does the next piece arrive, so
// the copy reads it after the cancel and must write none of it.
TEST(WindowsLocalFiles, CopyStopsBetweenWritesWhenTheContextEnds) {
  TempDir tmp;
  LocalFiles files(tmp.path());
  const std::wstring pipe_name = L"\\\\.\\pipe\\tarvo-copy-test-" + std::to_wstring(GetCurrentProcessId());
  DocumentPipe pipe(pipe_name);
  ASSERT_TRUE(pipe.valid()) << GetLastError();
  const std::string from(pipe_name.begin(), pipe_name.end());
  const std::string to = tmp.path() + "\\share-cancelled";
  const std::string first(1000, 'a');

  auto ctx = Context::background().with_cancel();
  auto copy = std::async(std::launch::async, [&] { return files.CopyBinary(ctx, from, to); });
  const bool connected = pipe.Connect();
  bool first_copied = false;
  if (connected && pipe.Write(first)) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(first_copied = OpenFileSize(to) == first.size()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ctx.cancel();
  // The rest of a 1 MB document. The copy stops after reading its next piece and closes the
  // pipe, which ends the feeding with a failed write.
  for (int i = 0; i < 16 && connected && pipe.Write(std::string(65536, 'b')); ++i) {
  }
  pipe.Close();
  auto st = copy.get();

  ASSERT_TRUE(connected);
  ASSERT_TRUE(first_copied) << "the first piece never reached the destination";
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(Context::canceled_error())) << st.error().message();
  EXPECT_EQ(st.error().message().rfind("copy " + to + ": ", 0), 0u) << st.error().message();
  const std::string copied = testkit::readFile(to);
  EXPECT_EQ(copied.size(), first.size());
  EXPECT_TRUE(copied == first) << "the destination holds more than the first piece";
}

// Copies of the recording stand-in named SumatraPDF.exe: one in a program folder, and planted
// ones first on PATH, in the user's application folder and in the working directory. Only the
// program folder's is ever found and run.
TEST(WindowsSumatra, FoundAndRunFromTheProgramFolderOnly) {
  TempDir tmp, calls;
  auto win = [](const std::string& p) { return fs::path(p).make_preferred().string(); };
  const std::string standin = std::string(EDGE_STANDIN_DIR) + "/SumatraPDF.exe";
  for (std::string dir : {"pf/SumatraPDF", "local/SumatraPDF", "path", "cwd", "cwd/SumatraPDF"}) {
    fs::create_directories(tmp.sub(dir));
    fs::copy_file(standin, tmp.sub(dir + "/SumatraPDF.exe"));
  }
  ::setenv("TARVO_STANDIN_DIR", win(calls.path()).c_str(), 1);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (win(tmp.sub("path")) + ";" + oldPath).c_str(), 1);
  const fs::path oldCwd = fs::current_path();
  fs::current_path(tmp.sub("cwd"));

  std::map<std::string, std::string> vars = {{"LocalAppData", win(tmp.sub("local"))}};
  auto env = [&vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto runner = platform::MakeSystemProcessRunner();
  auto files = std::make_shared<LocalFiles>(tmp.path());
  WindowsPrintSystem without(*runner, files, env, MakeSystemSpooler());
  const std::string none = without.findSumatra();

  vars["ProgramFiles"] = win(tmp.sub("pf"));
  WindowsPrintSystem with(*runner, files, env, MakeSystemSpooler());
  const std::string found = with.findSumatra();
  auto res = with.PrintPDF(Context::background(), "Caja", "%PDF-1.4", 2);

  fs::current_path(oldCwd);
  ::setenv("PATH", oldPath.c_str(), 1);
  ::unsetenv("TARVO_STANDIN_DIR");
  EXPECT_EQ(none, "");
  EXPECT_EQ(found, win(tmp.sub("pf/SumatraPDF/SumatraPDF.exe")));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Transport, "sumatrapdf");
  std::string call = testkit::readFile(calls.sub("call-1.txt"));
  EXPECT_TRUE(call.starts_with(found + " -silent -exit-when-done -print-to Caja -print-settings 2x "))
      << call;
  EXPECT_FALSE(fs::exists(calls.sub("call-2.txt")));
}

}  // namespace
}  // namespace edge::printing
