// The machine's spooler and shell print verbs for real (under Wine in CI): the spooler's own
// errors for a printer that does not exist, and the shell's verbs starting the program a file
// type names for them, with the printer as its argument, waited for and ended at the limit.
// Raw jobs reaching a real queue byte for byte are checked end to end against a CUPS queue and
// the printer simulator (scripts/wine-print-e2e.sh).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/test_support.h"
#include "platform/wintext.h"
#include "printing/windows_spooler.h"

namespace edge::printing {
namespace {

using namespace std::chrono_literals;
using platform::widen;

// The stand-in's folder is a path of the build machine; the shell reads a file type's command
// line as a Windows one, so a POSIX path (the Wine test run) goes through Wine's Z: drive. The
// shell also hands documents on with backslashes only.
std::string windowsPath(std::string p) {
  if (p.starts_with("/")) p = "Z:" + p;
  for (auto& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

const std::string kViewer = windowsPath(std::string(EDGE_STANDIN_DIR) + "/docviewer.exe");

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

// A file type of the test's own (never .pdf, which a machine may really have) whose print and
// printto verbs run the recording stand-in; removed again at the end. Written through the merged
// classes view, which is where Wine's shell reads them.
class TestFileType {
 public:
  TestFileType() {
    const std::wstring viewer = widen(kViewer);
    set(L".tarvodoc", L"TarvoTestDoc");
    set(L"TarvoTestDoc\\shell\\print\\command",
        L"\"" + viewer + L"\" \"%1\"");
    set(L"TarvoTestDoc\\shell\\printto\\command",
        L"\"" + viewer + L"\" \"%1\" \"%2\"");
  }
  ~TestFileType() {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L".tarvodoc");
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"TarvoTestDoc");
  }

 private:
  static void set(const std::wstring& key, const std::wstring& value) {
    LSTATUS st = RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ASSERT_EQ(st, ERROR_SUCCESS) << platform::narrow(key);
  }
};

class StandInEnv {
 public:
  explicit StandInEnv(const std::string& dir) { set("TARVO_STANDIN_DIR", dir); }
  ~StandInEnv() {
    for (const auto& n : names_) SetEnvironmentVariableW(widen(n).c_str(), nullptr);
  }
  void set(const std::string& name, const std::string& value) {
    SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

TEST(SystemSpooler, MissingPrinterGivesTheSpoolersError) {
  auto spooler = MakeSystemSpooler();
  auto st = spooler->WriteRaw(Context::background(), "Tarvo no such printer", "hola\n");
  ASSERT_FALSE(st.has_value());
  // The code, then the system's own words for it.
  const std::string& msg = st.error().message();
  EXPECT_TRUE(msg.starts_with("OpenPrinter: ")) << msg;
  EXPECT_NE(msg.find(" ("), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with(")")) << msg;

  auto list = spooler->Printers();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  for (const auto& p : *list) EXPECT_NE(p.Name, "Tarvo no such printer");
}

// The status the spooler keeps: the spooler's own error for a printer it does not know, and a
// value for every printer it lists (Wine's, like most drivers', says nothing: 0).
TEST(SystemSpooler, PrinterStatusOfMissingAndListedPrinters) {
  auto spooler = MakeSystemSpooler();
  auto missing = spooler->PrinterStatus("Tarvo no such printer");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("OpenPrinter: ")) << missing.error().message();

  auto list = spooler->Printers();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  for (const auto& p : *list) {
    auto status = spooler->PrinterStatus(p.Name);
    ASSERT_TRUE(status.has_value()) << p.Name << ": " << status.error().message();
  }
}

TEST(SystemSpooler, ShellVerbsRunTheFileTypesProgram) {
  testkit::TempDir tmp;
  StandInEnv env(tmp.path() + "\\calls");
  ASSERT_TRUE(make_dirs(tmp.path() + "\\calls").has_value());
  TestFileType type;
  const std::string doc = tmp.path() + "\\ticket d\xC3\xAD" "a.tarvodoc";
  std::ofstream(u8path(doc), std::ios::binary) << "%PDF-1.4 test";
  auto spooler = MakeSystemSpooler();

  // The verb gets the name quoted, as one argument. (Wine's shell splits a quoted argument at
  // its spaces when it fills in "%2", which Windows does not: the name here has none.)
  auto st = spooler->ShellPrint(Context::background(), doc, "Cocina_\xC3\xB1");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto call = lines(testkit::readFile(tmp.path() + "\\calls\\call-1.txt"));
  ASSERT_GE(call.size(), 3u);
  EXPECT_EQ(call[1], windowsPath(doc));
  EXPECT_EQ(call[2], "Cocina_\xC3\xB1");
  // The program ran while the document was there, and was waited for.
  EXPECT_EQ(testkit::readFile(tmp.path() + "\\calls\\call-1-arg-1"), "%PDF-1.4 test");

  auto def = spooler->ShellPrint(Context::background(), doc, "");
  ASSERT_TRUE(def.has_value()) << def.error().message();
  auto call2 = lines(testkit::readFile(tmp.path() + "\\calls\\call-2.txt"));
  ASSERT_GE(call2.size(), 2u);
  EXPECT_EQ(call2[1], windowsPath(doc));
  EXPECT_EQ(call2.size(), 2u);
}

TEST(SystemSpooler, ShellVerbEndsAHangingProgramAtTheContext) {
  testkit::TempDir tmp;
  StandInEnv env(tmp.path());
  env.set("TARVO_STANDIN_SLEEP_MS", "60000");
  TestFileType type;
  const std::string doc = tmp.path() + "\\slow.tarvodoc";
  std::ofstream(u8path(doc), std::ios::binary) << "%PDF";
  auto spooler = MakeSystemSpooler();
  auto ctx = Context::background().with_timeout(1500ms);
  auto st = spooler->ShellPrint(ctx, doc, "Caja");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(Context::deadline_error())) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("ShellExecuteEx printto: ")) << st.error().message();
}

TEST(SystemSpooler, ShellVerbWithoutAProgramForTheType) {
  testkit::TempDir tmp;
  const std::string doc = tmp.path() + "\\nothing.tarvonone";
  std::ofstream(u8path(doc), std::ios::binary) << "%PDF";
  auto st = MakeSystemSpooler()->ShellPrint(Context::background(), doc, "Caja");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("ShellExecuteEx printto: ")) << st.error().message();
}

}  // namespace
}  // namespace edge::printing
