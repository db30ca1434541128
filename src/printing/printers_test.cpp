/*
 * Checks printing from the choice of a printer down to the bytes, command lines and error texts
 * that reach the spooler, the share, SumatraPDF or CUPS. In the fixture tests, windows() and
 * cups() build a print system over shared fakes: the test sets up what the fakes answer, runs a
 * job, then reads what they recorded. Those records grow with each job, so loops clear the ones
 * they count before the next case. Print jobs put their data in a temp file first, which is why so
 * many tests end by looking for leftovers. The last tests run the printers and test-print
 * commands, first over a recording print system and then over the Windows logic.
 */
#include "printing/printers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/test_support.h"
#include "base/text.h"
#include "platform/fake_process.h"
#include "printing/printer_commands.h"
#include "printing/printers_test_util.h"

namespace edge::printing {
namespace {

using namespace printtest;

using platform::FakeRunner;
using protocol::Printer;
namespace fs = std::filesystem;

using testkit::readFile;

// ---- shared helpers ----

TEST(PickPrinter, Table) {
  // Two entries are marked as default on purpose: the first one in list order wins, so B is
  // expected and C is not. With no entry marked, the first printer of the list is taken.
  const std::vector<Printer> second_default = {{"A", false}, {"B", true}, {"C", true}};
  const std::vector<Printer> no_default = {{"A", false}, {"B", false}};
  struct Case {
    std::string explicit_name, configured;
    std::vector<Printer> list;
    // Names are trimmed before they are compared with empty, so a blank explicit name falls
    // through to the configured one, and a blank configured one to the list. A configured name is
    // used even when the list is empty, and only when all three sources give nothing is the result
    // empty.
    std::string want;
  } cases[] = {
      {" Barra ", "Caja", second_default, "Barra"},
      {"  ", "Caja", second_default, "Caja"},
      {"", " Caja\t", {}, "Caja"},
      {"", "", second_default, "B"},
      {" ", "  ", no_default, "A"},
      {"", "", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickPrinter(c.explicit_name, c.configured, c.list), c.want)
        << quote(c.explicit_name) << " " << quote(c.configured);
  }
}

TEST(ShareSafePrinterName, Table) {
  // Spaces, parentheses, a single dot and non-ASCII letters are fine in a share name. Slashes of
  // either kind and two dots in a row are not, even in the middle of a name such as x..y, because
  // the name becomes the last part of a network path.
  for (std::string ok : {"EPSON", "EPSON TM-T20 (copia 1)", "Caja.1", "Ñandú"}) {
    EXPECT_TRUE(shareSafePrinterName(ok)) << ok;
  }
  for (std::string bad : {"", " ", "\\\\server\\EPSON", "EPSON\\..\\C$", "a/b", "..", "x..y"}) {
    EXPECT_FALSE(shareSafePrinterName(bad)) << bad;
  }
}

TEST(PrintResultJSON, KeysInOrderAndOmittedWhenEmpty) {
  PrintResult r{"EPSON", "text", "winspool-raw", 1, 42, "", 0};
  EXPECT_EQ(
      json::dump(ToJSON(r)),
      R"({"printer":"EPSON","mode":"text","transport":"winspool-raw","copies":1,"bytes":42})");
  // Profile and Attempts appear only once they are set, and always after the fixed keys. The five
  // other keys are written even when empty or zero, as the default-constructed result below shows.
  r.Profile = "escpos-80";
  r.Attempts = 3;
  EXPECT_EQ(json::dump(ToJSON(r)),
            R"({"printer":"EPSON","mode":"text","transport":"winspool-raw","copies":1,"bytes":42,)"
            R"("profile":"escpos-80","attempts":3})");
  EXPECT_EQ(json::dump(ToJSON(PrintResult{})),
            R"({"printer":"","mode":"","transport":"","copies":0,"bytes":0})");
}

TEST(Run, LimitsAndErrorTexts) {
  FakeRunner runner;
  auto ctx = Context::background();
  // The three scripted results are handed out one per call, in this order, so the calls below must
  // stay in the same order.
  runner.Script("tool",
                {FakeRunner::Exit(0, "listing\n"), FakeRunner::Exit(1, "", "  bad thing \r\n"),
                 FakeRunner::Exit(3, "partial", "")});
  auto ok = run(runner, ctx, "tool", {"a"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "listing\n");
  auto stderr_text = run(runner, ctx, "tool", {});
  ASSERT_FALSE(stderr_text.has_value());
  // The program's stderr becomes the error text, trimmed of blanks and line ends and prefixed with
  // the program name.
  EXPECT_EQ(stderr_text.error().message(), "tool: bad thing");
  auto status = run(runner, ctx, "tool", {});
  ASSERT_FALSE(status.has_value());
  // With an empty stderr the exit status is reported instead. The stdout text "partial" is
  // dropped, since output counts only when the program succeeds.
  EXPECT_EQ(status.error().message(), "tool: exit status 3");

  // This program has no script, and the fake runner answers as if it were not installed.
  auto missing = run(runner, ctx, "nothere", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            R"(nothere: exec: "nothere": executable file not found in $PATH)");

  // The error wraps the deadline error as its cause. run puts the program name in front of the
  // text but must keep the cause, so that callers can still tell a time-out from a program that
  // failed by itself.
  runner.Script("slow", fail(Error("killed after time limit of 1m30s", Context::deadline_error())));
  auto killed = run(runner, ctx, "slow", {});
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().message(), "slow: killed after time limit of 1m30s");
  EXPECT_TRUE(killed.error().is(Context::deadline_error()));

  // run sets these two on the calls it makes whatever the outcome: no console window appears, and
  // the limit of 90 seconds is the 1m30s of the text above.
  for (const auto& call : runner.Calls()) {
    EXPECT_TRUE(call.hide_window);
    EXPECT_EQ(call.time_limit, std::chrono::seconds(90));
  }
}

// ---- Windows print system ----

using WindowsPrinters = PrintFixture;

TEST_F(WindowsPrinters, ListsThroughTheSpoolerWithoutAProgram) {
  spooler->list = std::vector<Printer>{{"EPSON", false}, {"PDF", true}};
  auto ps = windows();
  auto got = ps.Printers(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<Printer>{{"EPSON", false}, {"PDF", true}}));

  spooler->list = fail("EnumPrinters: 1722 (The RPC server is unavailable.)");
  auto down = ps.Printers(ctx);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "EnumPrinters: 1722 (The RPC server is unavailable.)");

  // A caller whose time is up is not kept waiting on the spooler.
  auto cancelled = ctx.with_cancel();
  cancelled.cancel();
  auto late = ps.Printers(cancelled);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is(Context::canceled_error()));
  // Two calls came from the listings above. The cancelled one added none, so the context is looked
  // at before the spooler is asked.
  EXPECT_EQ(spooler->list_calls, 2);
  EXPECT_TRUE(runner.Calls().empty());
}

TEST_F(WindowsPrinters, RawTextGoesToTheSpoolerWithoutAProgram) {
  // The explicit length is needed because the data holds a zero byte, where a plain literal would
  // end. It spans the ten characters written here plus the literal's own terminator, which gives
  // the 11 bytes expected in the result.
  const std::string data = std::string("\x1b@hola\n\x1dV\x00", 11);
  auto ps = windows();
  auto res = ps.PrintText(ctx, "EPSON TM-T20", data);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(*res, (PrintResult{"EPSON TM-T20", "text", "winspool-raw", 1, 11, "", 0}));
  ASSERT_EQ(spooler->raw.size(), 1u);
  EXPECT_EQ(spooler->raw[0].printer, "EPSON TM-T20");
  EXPECT_EQ(spooler->raw[0].data, data);
  // Only the job's own data file is written (the share copy needs it); no script.
  EXPECT_EQ(files->patterns, std::vector<std::string>{"tarvo-ticket-*.bin"});
  // No process ran and no share copy was made: the share is used only after the spooler has
  // failed.
  EXPECT_TRUE(runner.Calls().empty());
  EXPECT_TRUE(files->copies.empty());
  expectNoTempFiles();
}

TEST_F(WindowsPrinters, RawPrintSendsTheFileByteForByte) {
  // All 256 byte values are sent, so any text-mode conversion of line ends, zero bytes or high
  // bytes on the way from file to spooler would show up as a difference.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  auto path = files->WriteTemp("tarvo-ticket-*.bin", every_byte);
  ASSERT_TRUE(path.has_value());
  auto ps = windows();
  auto st = ps.RawPrint(ctx, "Caja", *path);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_EQ(spooler->raw.size(), 1u);
  EXPECT_EQ(spooler->raw[0].data, every_byte);

  // RawPrint on its own has no second transport, so the spooler's error comes back unchanged,
  // without the "winspool: " prefix that PrintText adds when it joins two errors.
  spooler->raw_result = fail("WritePrinter: 6 (The handle is invalid.)");
  auto bad = ps.RawPrint(ctx, "Caja", *path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "WritePrinter: 6 (The handle is invalid.)");
  // RawPrint prints a file that belongs to the caller and leaves it in place, so the test deletes
  // it.
  files->Remove(*path);
}

TEST_F(WindowsPrinters, SpoolerFailureFallsBackToTheShare) {
  spooler->raw_result = fail("OpenPrinter: 1801 (The printer name is invalid.)");
  // An empty value means the copy succeeds. Without this line the fake copy fails, which the next
  // test relies on.
  files->copy_result = {};
  auto ps = windows();
  auto res = ps.PrintText(ctx, "EPSON", "ticket");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Transport, "copy-share");
  EXPECT_EQ(res->Bytes, 6);
  ASSERT_EQ(files->copies.size(), 1u);
  // The target is built as the local host plus the printer name, so the fallback works only for a
  // printer shared under that same name.
  EXPECT_EQ(files->copies[0].to, R"(\\localhost\EPSON)");
  // The copy reads the temp file that was already written for the job, so that file has to live
  // until both transports have been tried.
  EXPECT_EQ(files->copies[0].from, files->written[0]);
  EXPECT_EQ(files->copies[0].content, "ticket");
  EXPECT_EQ(spooler->raw.size(), 1u);  // no retry of the spooler by itself
  expectNoTempFiles();
}

TEST_F(WindowsPrinters, BothTransportsFailingJoinTheirErrors) {
  const std::string invalid = "OpenPrinter: 1801 (The printer name is invalid.)";
  // When both transports fail, the message names each with its own error, spooler first. A name
  // that cannot serve as a share name stops the fallback before any copy, and the reason takes the
  // place of the copy error. Quoted names have their backslashes doubled in the message.
  struct Case {
    std::string name;
    std::string spooler_error;
    std::string printer;
    bool copy_tried;
    std::string want;
  } cases[] = {
      {"spooler error and copy error", invalid, "EPSON", true,
       "winspool: " + invalid + "; copy-share: open \\\\localhost\\EPSON: The network name "
       "cannot be found."},
      {"job abandoned at its time limit", "WritePrinter: context deadline exceeded", "EPSON", true,
       "winspool: WritePrinter: context deadline exceeded; copy-share: open "
       "\\\\localhost\\EPSON: The network name cannot be found."},
      {"network printer name is not a local share", invalid, R"(\\server\EPSON)", false,
       "winspool: " + invalid + R"(; copy-share: printer name "\\\\server\\EPSON" )"
       R"(cannot be used as a share name)"},
      {"path climbing name", invalid, "..", false,
       "winspool: " + invalid + R"(; copy-share: printer name ".." cannot be used )"
       R"(as a share name)"},
      {"slash in name", "x", "a/b", false,
       R"(winspool: x; copy-share: printer name "a/b" cannot be used as a share name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spooler->raw_result = fail(c.spooler_error);
    // The fixture lives through the whole loop, so earlier copies must go before this case counts
    // its own.
    files->copies.clear();
    auto ps = windows();
    auto res = ps.PrintText(ctx, c.printer, "data");
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), c.want);
    EXPECT_EQ(files->copies.size(), c.copy_tried ? 1u : 0u);
    expectNoTempFiles();
  }
}

TEST_F(WindowsPrinters, EmptyPrinterNameFailsWithoutStartingAnything) {
  auto ps = windows();
  auto res = ps.PrintText(ctx, "", "data");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "raw printing on Windows needs an explicit printer name");
  EXPECT_TRUE(runner.Calls().empty());
  EXPECT_TRUE(spooler->raw.empty());
  // The data file is written before the name is checked, so even this refused job creates one
  // file, and must delete exactly that one.
  EXPECT_EQ(files->patterns, std::vector<std::string>{"tarvo-ticket-*.bin"});
  ASSERT_EQ(files->written.size(), 1u);
  EXPECT_EQ(files->removed, files->written);
  expectNoTempFiles();
}

TEST_F(WindowsPrinters, TempFileWriteErrorIsReturned) {
  // Both job kinds start by writing their file, so a full disk ends them with the plain file error
  // before any transport is tried. That is why neither message carries a transport prefix.
  files->fail_writes = true;
  auto ps = windows();
  auto text = ps.PrintText(ctx, "EPSON", "data");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "open tarvo: disk full");
  auto pdf = ps.PrintPDF(ctx, "EPSON", "%PDF-1.7", 1);
  ASSERT_FALSE(pdf.has_value());
  EXPECT_EQ(pdf.error().message(), "open tarvo: disk full");
  EXPECT_TRUE(runner.Calls().empty());
  EXPECT_TRUE(spooler->raw.empty());
  EXPECT_TRUE(spooler->shell.empty());
}

const std::string kSumatra = R"(C:\Program Files\SumatraPDF\SumatraPDF.exe)";

TEST_F(WindowsPrinters, SumatraSwitches) {
  env["ProgramFiles"] = R"(C:\Program Files)";
  files->existing.insert(kSumatra);
  // A copy count below 1 is printed and reported as 1. The settings switch is added only for more
  // than one copy, as in 3x, and an empty printer name selects the default-printer switch, which
  // takes no name.
  struct Case {
    std::string printer;
    int copies;
    int want_copies;
    std::vector<std::string> want_args;  // the PDF path follows
  } cases[] = {
      {"EPSON",
       3,
       3,
       {"-silent", "-exit-when-done", "-print-to", "EPSON", "-print-settings", "3x"}},
      {"EPSON", 1, 1, {"-silent", "-exit-when-done", "-print-to", "EPSON"}},
      {"EPSON", 0, 1, {"-silent", "-exit-when-done", "-print-to", "EPSON"}},
      {"", -2, 1, {"-silent", "-exit-when-done", "-print-to-default"}},
      {"", 2, 2, {"-silent", "-exit-when-done", "-print-to-default", "-print-settings", "2x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer + " x" + std::to_string(c.copies));
    runner.ClearCalls();
    files->written.clear();
    files->removed.clear();
    std::string pdf_seen;
    // The document has to be read while the program runs, because PrintPDF deletes it on return.
    // The handler writes to a variable of this pass, so each pass installs a new one.
    runner.OnRun(kSumatra, [&](const Context&, const platform::ProcessSpec& spec) {
      pdf_seen = readFile(spec.args.back());
      return FakeRunner::Exit(0);
    });
    auto ps = windows();
    auto res = ps.PrintPDF(ctx, c.printer, "%PDF-1.7 doc", c.copies);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    // The 12 bytes are the length of the document, not multiplied by the copies. The result
    // reports the adjusted copy count, so 0 and -2 both come back as 1.
    EXPECT_EQ(*res, (PrintResult{c.printer, "pdf", "sumatrapdf", c.want_copies, 12, "", 0}));
    auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, kSumatra);
    auto want = c.want_args;
    ASSERT_EQ(files->written.size(), 1u);
    // The temp file's name is known only after the run, so it is added to the expected arguments
    // here. It must come last, after all switches.
    want.push_back(files->written[0]);
    EXPECT_EQ(calls[0].args, want);
    EXPECT_TRUE(files->written[0].ends_with(".pdf"));
    EXPECT_TRUE(fs::path(files->written[0]).filename().string().starts_with("tarvo-doc-"));
    EXPECT_EQ(pdf_seen, "%PDF-1.7 doc");
    expectNoTempFiles();
  }

  // Replaces the handler of the loop. A SumatraPDF that starts and fails ends the job with its
  // error, which carries the transport name and then the program path; the shell verb is for when
  // no usable copy is found.
  runner.Script(kSumatra, FakeRunner::Exit(1, "", "cannot print"));
  auto ps = windows();
  auto res = ps.PrintPDF(ctx, "EPSON", "%PDF", 1);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "sumatrapdf: " + kSumatra + ": cannot print");
  expectNoTempFiles();
}

TEST_F(WindowsPrinters, ShellVerbOncePerCopy) {
  // No SumatraPDF anywhere: the shell's printto verb, once per copy, with the name as it is
  // (apostrophes and typographic quotes need no escaping on this path).
  auto ps = windows();
  const std::string printer = "O'Brien \u2018Caja\u2019";
  auto res = ps.PrintPDF(ctx, printer, "%PDF-1.4", 3);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(*res, (PrintResult{printer, "pdf", "shell-printto", 3, 8, "", 0}));
  ASSERT_EQ(files->written.size(), 1u);
  ASSERT_EQ(spooler->shell.size(), 3u);
  for (const auto& call : spooler->shell) {
    // One file serves all three copies, so it may be deleted only after the last verb has
    // returned.
    EXPECT_EQ(call.file, files->written[0]);
    EXPECT_EQ(call.printer, printer);
    EXPECT_EQ(call.content, "%PDF-1.4");  // the document exists while the verb runs
    EXPECT_EQ(call.temp_files.size(), 1u);
  }
  EXPECT_TRUE(fs::path(files->written[0]).filename().string().starts_with("tarvo-doc-"));
  EXPECT_TRUE(runner.Calls().empty());
  expectNoTempFiles();

  // The default printer: the print verb (an empty name), one copy for copies 0.
  spooler->shell.clear();
  auto def = ps.PrintPDF(ctx, "", "%PDF-1.4", 0);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->Printer, "");
  // A count of 0 is raised to 1 on this path too, in the result as well as in the number of verbs
  // run.
  EXPECT_EQ(def->Copies, 1);
  ASSERT_EQ(spooler->shell.size(), 1u);
  EXPECT_EQ(spooler->shell[0].printer, "");
  expectNoTempFiles();
}

TEST_F(WindowsPrinters, ShellVerbRefusesAPrinterNameWithADoubleQuote) {
  // The verb passes the name on as one double-quoted argument: a quote inside would end it and
  // turn the rest of the name into arguments of their own.
  for (const std::string printer : {"Caja\" /p \"x", "\"", "Caja\""}) {
    SCOPED_TRACE(printer);
    runner.ClearCalls();
    auto ps = windows();
    auto res = ps.PrintPDF(ctx, printer, "%PDF-1.4", 2);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(),
              "shell PrintTo (install SumatraPDF for silent printing): printer name " +
                  quote(printer) + " holds a double quote and cannot be passed to the print verb");
    EXPECT_TRUE(spooler->shell.empty());
    expectNoTempFiles();
  }

  // SumatraPDF takes the name as an argument of its own, quoted by the process runner: fine.
  env["ProgramFiles"] = R"(C:\Program Files)";
  files->existing.insert(kSumatra);
  runner.ClearCalls();
  runner.Script(kSumatra, FakeRunner::Exit(0));
  auto ps = windows();
  auto res = ps.PrintPDF(ctx, "Caja \"B\"", "%PDF-1.4", 1);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  ASSERT_EQ(runner.Calls().size(), 1u);
  // Index 3 follows the silent, exit and print-to switches, so it is the printer name, passed on
  // with its quotes intact.
  EXPECT_EQ(runner.Calls()[0].args.at(3), "Caja \"B\"");
  expectNoTempFiles();
}

TEST_F(WindowsPrinters, ShellVerbStopsAtTheFirstFailingCopy) {
  // The first copy succeeds and the second fails. Four were asked for, so two recorded calls show
  // that the third and fourth were not attempted. The job as a whole is an error although one copy
  // went out.
  spooler->shell_results = {
      {}, fail("ShellExecuteEx printto: 1155 (No application is associated with the specified "
               "file for this operation.)")};
  auto ps = windows();
  auto res = ps.PrintPDF(ctx, "EPSON", "%PDF", 4);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(),
            "shell PrintTo (install SumatraPDF for silent printing): ShellExecuteEx printto: 1155 "
            "(No application is associated with the specified file for this operation.)");
  EXPECT_EQ(spooler->shell.size(), 2u);
  expectNoTempFiles();
}

// Only the program folders, by absolute path, and only a copy no user can change: never the
// search path, the user's own application folder, the agent's folder or the working directory.
TEST_F(WindowsPrinters, FindSumatraOnlyInProtectedProgramFolders) {
  const std::string pf = R"(C:\Program Files\SumatraPDF\SumatraPDF.exe)";
  const std::string pf86 = R"(C:\PF86\SumatraPDF\SumatraPDF.exe)";
  // The checked list holds the paths that were probed, in order, so a case pins down where the
  // search looked as well as what it found. In the first case the trailing backslash of the folder
  // must not double in the path, and the search ends at the first hit without probing the second
  // folder.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::set<std::string> existing, unprotected;
    std::string want;
    std::vector<std::string> checked;
  } cases[] = {
      {"ProgramFiles first",
       {{"ProgramFiles", R"(C:\Program Files\)"}, {"ProgramFiles(x86)", R"(C:\PF86)"}},
       {pf, pf86}, {}, pf, {pf}},
      {"ProgramFiles(x86) next",
       {{"ProgramFiles", R"(C:\Program Files)"}, {"ProgramFiles(x86)", R"(C:\PF86)"}},
       {pf86}, {}, pf86, {pf, pf86}},
      {"a copy users may change is passed over",
       {{"ProgramFiles", R"(C:\Program Files)"}, {"ProgramFiles(x86)", R"(C:\PF86)"}},
       {pf86}, {pf}, pf86, {pf, pf86}},
      {"the user's application folder is not a program folder",
       {{"LocalAppData", R"(C:\Users\u\AppData\Local)"}, {"PATH", R"(C:\bin)"}},
       {R"(C:\Users\u\AppData\Local\SumatraPDF\SumatraPDF.exe)", R"(C:\bin\SumatraPDF.exe)",
        R"(C:\agent\SumatraPDF.exe)", R"(.\SumatraPDF.exe)", R"(SumatraPDF\SumatraPDF.exe)"},
       {}, "", {}},
      {"unset or relative folders are not searched",
       {{"ProgramFiles", "PF"}, {"ProgramFiles(x86)", R"(C:PF86)"}},
       {R"(PF\SumatraPDF\SumatraPDF.exe)", R"(C:PF86\SumatraPDF\SumatraPDF.exe)",
        R"(SumatraPDF\SumatraPDF.exe)"},
       {}, "", {}},
      {"only unprotected copies", {{"ProgramFiles", R"(C:\Program Files)"}}, {}, {pf}, "", {pf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files->checked.clear();
    files->existing = c.existing;
    files->unprotected = c.unprotected;
    env = c.env;
    // The system is built anew for each case, after the environment and file sets have been put in
    // place.
    EXPECT_EQ(windows().findSumatra(), c.want);
    EXPECT_EQ(files->checked, c.checked);
  }
}

// A SumatraPDF that may not be started leaves the job to the shell's print verb.
TEST_F(WindowsPrinters, UnprotectedSumatraIsNotRun) {
  env["ProgramFiles"] = R"(C:\Program Files)";
  // The program is listed as unprotected only, so the check turns it down and the search ends with
  // no result.
  files->unprotected.insert(kSumatra);
  auto res = windows().PrintPDF(ctx, "EPSON", "%PDF-1.4", 1);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Transport, "shell-printto");
  EXPECT_TRUE(runner.Calls().empty());
  EXPECT_EQ(spooler->shell.size(), 1u);
  expectNoTempFiles();
}

TEST_F(WindowsPrinters, ConcurrentJobsKeepTheirOwnData) {
  auto ps = windows();
  // Declared after the print system, so that if the test leaves early the threads are joined
  // before the object they use is destroyed.
  std::vector<std::jthread> jobs;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // Everything else is shared, including the one print system that all eight jobs use at once.
    jobs.emplace_back([&, i] {
      auto r = ps.PrintText(ctx, "P" + std::to_string(i), "job " + std::to_string(i));
      EXPECT_TRUE(r.has_value());
    });
  }
  // Destroying a jthread joins it, so after this line all jobs have finished and the spooler's
  // record can be read without a lock.
  jobs.clear();
  std::map<std::string, std::string> printed;  // printer -> bytes the spooler got
  for (const auto& r : spooler->raw) printed[r.printer] = r.data;
  // Each job uses its own printer name, so eight map entries mean that no job was lost or sent
  // under another's name.
  ASSERT_EQ(printed.size(), 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(printed["P" + std::to_string(i)], "job " + std::to_string(i));
  expectNoTempFiles();
}

// ---- CUPS print system and the POSIX file helpers (built only where CUPS is the printing
// system; the Windows file helpers have their own tests) ----
#ifndef _WIN32

using CupsPrinters = PrintFixture;

TEST_F(CupsPrinters, ListsDestinationsWithTheDefault) {
  // The fake answers by argument, since a listing runs lpstat twice: once for the names and once
  // for the default.
  runner.OnRun("lpstat", [](const Context&, const platform::ProcessSpec& spec) {
    if (spec.args == std::vector<std::string>{"-e"})
      return FakeRunner::Exit(0, "EPSON\nZebra/raw\n");
    return FakeRunner::Exit(0, "system default destination: Zebra/raw\n");
  });
  auto got = cups().Printers(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The name is the whole line, slash included, and the default is matched against that full name.
  EXPECT_EQ(*got, (std::vector<Printer>{{"EPSON", false}, {"Zebra/raw", true}}));
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"-e"});
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"-d"});
}

TEST_F(CupsPrinters, OlderLpstatFallsBackToPrinterLines) {
  // When -e is refused, the names come from the status lines of -p instead: the word after
  // "printer", whether the queue is idle or disabled. The indented reason line is a continuation
  // and must not be taken for a printer.
  runner.OnRun("lpstat", [](const Context&, const platform::ProcessSpec& spec) {
    if (spec.args[0] == "-e") return FakeRunner::Exit(1, "", "lpstat: Unknown option \"e\".");
    if (spec.args[0] == "-p") {
      return FakeRunner::Exit(0,
                              "printer EPSON is idle.  enabled since Mon 01 Jan\n"
                              "printer Zebra disabled since Mon 01 Jan -\n\treason unknown\n");
    }
    return FakeRunner::Exit(0, "no system default destination\n");
  });
  auto got = cups().Printers(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<Printer>{{"EPSON", false}, {"Zebra", false}}));
}

TEST_F(CupsPrinters, ListingErrorsAndEmptyList) {
  runner.OnRun("lpstat", [](const Context&, const platform::ProcessSpec&) {
    return FakeRunner::Exit(1, "", "lpstat: Scheduler is not running.\n");
  });
  auto err = cups().Printers(ctx);
  ASSERT_FALSE(err.has_value());
  // The doubled prefix is expected: the first comes from run, the second is part of what lpstat
  // itself wrote.
  EXPECT_EQ(err.error().message(), "lpstat: lpstat: Scheduler is not running.");

  runner.ClearCalls();
  runner.Script("lpstat", FakeRunner::Exit(0, ""));
  auto none = cups().Printers(ctx);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(runner.Calls().size(), 1u);  // no default to look up
}

TEST_F(CupsPrinters, RawAndPDFCommandLines) {
  std::string raw_seen;
  // As with SumatraPDF, the file is read while lp runs, because it is deleted once the job is
  // over.
  runner.OnRun("lp", [&](const Context&, const platform::ProcessSpec& spec) {
    raw_seen = readFile(spec.args.back());
    return FakeRunner::Exit(0, "request id is EPSON-12 (1 file(s))\n");
  });
  auto sys = cups();
  auto text = sys.PrintText(ctx, "EPSON", std::string("\x1b@x\0y", 5));
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, (PrintResult{"EPSON", "text", "cups-raw", 1, 5, "", 0}));
  EXPECT_EQ(raw_seen, std::string("\x1b@x\0y", 5));
  // The raw option makes CUPS pass the bytes on without filtering, and the double dash ends the
  // options so that the path after it can be taken only as a file name.
  EXPECT_EQ(runner.Calls().at(0).args,
            (std::vector<std::string>{"-d", "EPSON", "-o", "raw", "-t", "tarvo ticket", "--",
                                      files->written.at(0)}));

  // An empty printer name leaves out both the -p of the question and the -d of the job, so CUPS
  // applies its own default to each. The copy count is passed even when it is 1, and 0 becomes 1.
  struct Case {
    std::string printer;
    int copies;
    std::vector<std::string> want_ask;
    std::vector<std::string> want;  // the PDF path follows
  } cases[] = {
      {"EPSON", 3, {"-p", "EPSON"}, {"-d", "EPSON", "-n", "3", "--"}},
      {"", 0, {}, {"-n", "1", "--"}},
  };
  runner.Script("lpoptions", FakeRunner::Exit(0, "copies=1 printer-make-and-model='EPSON TM-T20'"));
  for (const auto& c : cases) {
    runner.ClearCalls();
    files->written.clear();
    files->removed.clear();
    auto pdf = sys.PrintPDF(ctx, c.printer, "%PDF-1.7", c.copies);
    ASSERT_TRUE(pdf.has_value()) << pdf.error().message();
    EXPECT_EQ(pdf->Transport, "cups-pdf");
    EXPECT_EQ(pdf->Copies, c.copies < 1 ? 1 : c.copies);
    auto want = c.want;
    want.push_back(files->written.at(0));
    // PrintPDF runs two programs, lpoptions to learn what kind of queue this is and then lp. The
    // order matters, since the answer decides whether lp may run.
    ASSERT_EQ(runner.Calls().size(), 2u);
    EXPECT_EQ(runner.Calls().at(0).program, "lpoptions");
    EXPECT_EQ(runner.Calls().at(0).args, c.want_ask);
    EXPECT_EQ(runner.Calls().at(1).args, want);
    EXPECT_TRUE(files->written[0].ends_with(".pdf"));
  }
  expectNoTempFiles();
}

// A raw queue would hand the PDF's bytes to the printer unrendered (drawer commands and all):
// refused before lp. An lpoptions that cannot answer leaves the verdict to lp.
TEST_F(CupsPrinters, PDFNeverGoesToARawQueue) {
  runner.Script("lp", FakeRunner::Exit(0, "request id is Caja-3 (1 file(s))\n"));
  auto sys = cups();
  // CUPS describes a queue without a driver as a Local Raw Printer, and such a queue renders
  // nothing.
  runner.Script("lpoptions", FakeRunner::Exit(0, "copies=1 device-uri=socket://10.0.0.9:9100 "
                                                 "printer-make-and-model='Local Raw Printer' "
                                                 "printer-state=3"));
  // Both a named queue and the default one are refused. The empty name is shown as (default) in
  // the message, so the text still says which queue was meant.
  for (const std::string printer : {"Caja", ""}) {
    runner.ClearCalls();
    auto refused = sys.PrintPDF(ctx, printer, "%PDF-1.7 \x1bp\x00\x19\xfa", 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "printer " + (printer.empty() ? std::string("(default)") : quote(printer)) +
                  " is a raw queue: a PDF would reach it unrendered");
    ASSERT_EQ(runner.Calls().size(), 1u);  // lp never ran
  }
  // A failed lpoptions must not block printing: the job goes on to lp, which is still scripted to
  // succeed.
  runner.Script("lpoptions", FakeRunner::Exit(1, "", "lpoptions: The printer or class does not exist."));
  runner.ClearCalls();
  auto unknown = sys.PrintPDF(ctx, "Caja", "%PDF-1.7", 1);
  ASSERT_TRUE(unknown.has_value()) << unknown.error().message();
  EXPECT_EQ(runner.Calls().back().program, "lp");
  expectNoTempFiles();
}

TEST_F(CupsPrinters, FailuresReturnLpErrorsAndDeleteFiles) {
  // The one scripted result answers both jobs below. lpoptions has no script in this test, so the
  // queue question stays unanswered and the PDF job goes on to fail with lp's own error.
  runner.Script("lp",
                FakeRunner::Exit(1, "", "lp: Error - The printer or class does not exist.\n"));
  auto sys = cups();
  auto text = sys.PrintText(ctx, "Nope", "x");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "lp: lp: Error - The printer or class does not exist.");
  auto pdf = sys.PrintPDF(ctx, "Nope", "%PDF", 1);
  ASSERT_FALSE(pdf.has_value());
  EXPECT_EQ(pdf.error().message(), "lp: lp: Error - The printer or class does not exist.");

  runner.Script("lp", fail(Error("killed: context canceled", Context::canceled_error())));
  auto killed = sys.PrintText(ctx, "EPSON", "x");
  ASSERT_FALSE(killed.has_value());
  // The cancellation survives the prefix that run adds, so callers can tell a cancelled job from
  // one that lp rejected.
  EXPECT_TRUE(killed.error().is(Context::canceled_error()));

  runner.ClearCalls();
  auto unnamed = sys.PrintText(ctx, "", "x");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().message(), "raw printing with CUPS needs an explicit printer name");
  // The name is checked before lp is started; otherwise lp would send the raw bytes to whatever
  // the default destination is.
  EXPECT_TRUE(runner.Calls().empty());
  expectNoTempFiles();
}

// Uses the system's process runner and actual files in a directory of its own, to confirm that a
// failing lp still leads to an lp error and that the job's file is deleted.
TEST(CupsWithRealPrograms, MissingPrinterFailsAndLeavesNoFiles) {
  auto real = platform::MakeSystemProcessRunner();
  if (!platform::FindProtectedProgram("lp")) GTEST_SKIP() << "lp is not installed";
  TempDir tmp;
  CupsPrintSystem sys(*real, std::make_shared<LocalFiles>(tmp.path()));
  auto res = sys.PrintText(Context::background(), "tarvo-no-such-printer", "x");
  ASSERT_FALSE(res.has_value());
  // Only the prefix is compared, because the rest is lp's own text and differs between systems.
  EXPECT_TRUE(res.error().message().starts_with("lp: ")) << res.error().message();
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

// ---- LocalFiles ----

TEST(LocalFilesTest, WriteTempCopyAndLookPath) {
  TempDir tmp;
  LocalFiles files(tmp.path());
  // The eight bytes include a zero and a 0xFF, so a write or copy that stops at a zero or treats
  // the data as text would be caught.
  const std::string data("bin\0ary\xff", 8);
  auto a = files.WriteTemp("tarvo-doc-*.pdf", data);
  auto b = files.WriteTemp("tarvo-doc-*.pdf", data);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The same pattern has to give a new name each time, or two jobs running together would
  // overwrite each other's data.
  EXPECT_NE(*a, *b);
  auto name = fs::path(*a).filename().string();
  EXPECT_TRUE(name.starts_with("tarvo-doc-") && name.ends_with(".pdf")) << name;
  // The star must be replaced by at least one character; a name of just the prefix and suffix
  // would be the same for every job.
  EXPECT_GT(name.size(), std::string("tarvo-doc-.pdf").size());
  EXPECT_EQ(fs::path(*a).parent_path().string(), tmp.path());
  EXPECT_EQ(readFile(*a), data);
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // job data stays private in a shared temp directory

  auto copy_to = tmp.path() + "/copy";
  ASSERT_TRUE(files.CopyBinary(Context::background(), *a, copy_to).has_value());
  EXPECT_EQ(readFile(copy_to), data);
  // A context that has already ended stops the copy, and the error keeps its cause.
  auto ended = Context::background().with_cancel();
  ended.cancel();
  auto cancelled = files.CopyBinary(ended, *a, copy_to);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is(Context::canceled_error()));
  auto missing = files.CopyBinary(Context::background(), tmp.path() + "/none", copy_to);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + tmp.path() + "/none: no such file or directory");

  EXPECT_TRUE(files.IsFile(*a));
  // A directory exists but is not a file, so it must not pass for one.
  EXPECT_FALSE(files.IsFile(tmp.path()));
  files.Remove(*a);
  files.Remove(*a);  // already gone: no error, no crash
  EXPECT_FALSE(files.IsFile(*a));

  // Programs: a system one passes, one in a folder others may write to does not, a missing one
  // is not found.
  EXPECT_TRUE(files.CheckProgram("/bin/sh"));
  fs::create_directory(tmp.path() + "/shared");
  const std::string planted = tmp.path() + "/shared/lp";
  // The temporary stream is closed at the end of the statement, so the file is complete before its
  // permissions are changed.
  std::ofstream(planted) << "#!/bin/sh\n";
  fs::permissions(planted, fs::perms::owner_all);
  // The same program passes here and fails below. Only the permissions of its folder change in
  // between, because anyone who may write to the folder could swap the program for another.
  EXPECT_TRUE(files.CheckProgram(planted));
  fs::permissions(tmp.path() + "/shared", fs::perms::all);
  EXPECT_FALSE(files.CheckProgram(planted));
  auto none = files.CheckProgram(tmp.path() + "/shared/none");
  ASSERT_FALSE(none);
  // A missing program has an error of its own, apart from one that exists and is turned down.
  EXPECT_TRUE(none.error().is(platform::errProgramNotFound()));

  LocalFiles nowhere(tmp.path() + "/missing-dir");
  auto err = nowhere.WriteTemp("tarvo-ticket-*.bin", "x");
  ASSERT_FALSE(err.has_value());
  // The message includes the generated name, which cannot be predicted, so the text is compared
  // only before and after it.
  EXPECT_TRUE(
      err.error().message().starts_with("open " + tmp.path() + "/missing-dir/tarvo-ticket-"));
  EXPECT_TRUE(err.error().message().ends_with(".bin: no such file or directory"));
}
#endif  // _WIN32

// ---- printers and test-print commands ----

// A print system that records what the commands ask of it.
class RecordingPrintSystem final : public PrintSystem {
 public:
  // What the system answers is set by the test through these two fields. With an error in result,
  // both print methods fail with it.
  Result<std::vector<Printer>> list = std::vector<Printer>{};
  Result<PrintResult> result = PrintResult{};
  std::vector<std::tuple<std::string, std::string, std::string, int>>
      jobs;  // kind, printer, data, copies

  Result<std::vector<Printer>> Printers(const Context&) override { return list; }
  // The commands print through PrintText and PrintPDF, so a call that lands here fails the test
  // that made it.
  Status RawPrint(const Context&, const std::string&, const std::string&) override {
    return fail("unused");
  }
  Result<PrintResult> PrintText(const Context&, const std::string& printer,
                                std::string_view data) override {
    // The job is recorded before the result is looked at, so failed jobs are counted as well. Text
    // has no copy count and is noted as 1.
    jobs.emplace_back("text", printer, std::string(data), 1);
    if (!result) return result;
    auto r = *result;
    r.Printer = printer;
    r.Bytes = static_cast<int64_t>(data.size());
    return r;
  }
  Result<PrintResult> PrintPDF(const Context&, const std::string& printer, std::string_view pdf,
                               int copies) override {
    jobs.emplace_back("pdf", printer, std::string(pdf), copies);
    if (!result) return result;
    auto r = *result;
    r.Printer = printer;
    // Only the mode is changed for a PDF; the transport stays whatever the test put into result.
    r.Mode = "pdf";
    r.Bytes = static_cast<int64_t>(pdf.size());
    return r;
  }
};

TEST(CmdPrinters, Output) {
  RecordingPrintSystem sys;
  std::ostringstream out;
  sys.list = std::vector<Printer>{{"EPSON", false}, {"PDF", true}, {"Zebra", false}};
  ASSERT_TRUE(cmdPrinters(sys, out).has_value());
  EXPECT_EQ(out.str(), "  EPSON\n* PDF\n  Zebra\n");

  // Empties the buffer so that the next comparison sees only the new output.
  out.str("");
  sys.list = std::vector<Printer>{};
  ASSERT_TRUE(cmdPrinters(sys, out).has_value());
  EXPECT_EQ(out.str(), "(no printers found)\n");

  out.str("");
  sys.list = fail("EnumPrinters: 5 (Access is denied.)");
  auto st = cmdPrinters(sys, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "EnumPrinters: 5 (Access is denied.)");
  // A failed listing prints nothing, not even the line for an empty list, so an error cannot be
  // mistaken for having no printers.
  EXPECT_EQ(out.str(), "");
}

const TestTicketFacts kFacts{"2026.11.14-9a6b6b18c6", "caja-1", "2026-11-14T09:30:00+01:00"};

TEST(TestTicket, ExactBytes) {
  using namespace std::string_literals;
  // The s suffix makes the joined literal a string of its full length. Without it the text would
  // end at the zero byte that closes the cut command, and that byte would go unchecked.
  EXPECT_EQ(testTicket(kFacts),
            "\x1b\x40tarvo-edge-agent 2026.11.14-9a6b6b18c6\n"
            "prueba de impresi\xc3\xb3n\n"
            "caja-1\n"
            "2026-11-14T09:30:00+01:00\n"
            "\n\n\n\x1d\x56\x00"s);
  // The sum is 41 for the start command and first line, 21 for the second line with its two-byte
  // accented letter, 7 and 26 for the next two, and 6 for the feeds and the cut. The command tests
  // below expect the same 101 in their output.
  EXPECT_EQ(testTicket(kFacts).size(), 101u);
  // An empty middle fact still takes its line, so the layout of the ticket does not shift.
  EXPECT_EQ(testTicket({"v", "", "t"}),
            "\x1b@tarvo-edge-agent v\nprueba de impresi\xc3\xb3n\n\nt\n\n\n\n\x1dV\x00"s);
}

TEST(Rfc3339Local, Offsets) {
  using namespace std::chrono;
  // The time is 23:30:05.900 in UTC. The fraction is cut off rather than rounded, and the late
  // hour makes an offset of one hour move the date to the next day.
  auto t =
      sys_days{year{2026} / 11 / 14} + hours(23) + minutes(30) + seconds(5) + milliseconds(900);
  EXPECT_EQ(rfc3339Local(t, seconds(0)), "2026-11-14T23:30:05Z");
  EXPECT_EQ(rfc3339Local(t, hours(1)), "2026-11-15T00:30:05+01:00");
  // Three and a half hours back from 23:30 is 20:00. The sign applies to hours and minutes
  // together, so the offset reads -03:30.
  EXPECT_EQ(rfc3339Local(t, -(hours(3) + minutes(30))), "2026-11-14T20:00:05-03:30");
  // The value depends on the clock and zone of the machine, so only its presence can be checked.
  EXPECT_FALSE(CurrentTestTicketFacts().local_time.empty());
}

TEST(CmdTestPrint, ChoosesPrinterAndJob) {
  TempDir tmp;
  const std::string pdf_path = tmp.path() + "/doc.pdf";
  std::ofstream(pdf_path, std::ios::binary) << "%PDF-1.7 body";
  // The printer comes from the flag, then the configuration, then the system default. The job is
  // the PDF if a path is given, else the text, else the test ticket, so the text "ignored" in the
  // last case must not show up.
  struct Case {
    std::string name;
    TestPrintFlags flags;
    std::string config_printer;
    std::vector<Printer> list;
    std::string want_kind, want_printer, want_data, want_out;
  } cases[] = {
      {"test ticket to the configured printer",
       {},
       "Caja",
       {{"PDF", true}},
       "text",
       "Caja",
       testTicket(kFacts),
       "ok: printer=\"Caja\" mode=text transport=winspool-raw bytes=101\n"},
      {"flag before config",
       {"Barra", "", ""},
       "Caja",
       {},
       "text",
       "Barra",
       testTicket(kFacts),
       "ok: printer=\"Barra\" mode=text transport=winspool-raw bytes=101\n"},
      {"system default when nothing is named",
       {},
       "",
       {{"A", false}, {"B", true}},
       "text",
       "B",
       testTicket(kFacts),
       "ok: printer=\"B\" mode=text transport=winspool-raw bytes=101\n"},
      {"text goes out unchanged",
       {"", "", "caf\xc3\xa9 \"x\""},
       "Caja",
       {},
       "text",
       "Caja",
       "caf\xc3\xa9 \"x\"",
       "ok: printer=\"Caja\" mode=text transport=winspool-raw bytes=9\n"},
      {"pdf once",
       {"", pdf_path, "ignored"},
       "Caja",
       {},
       "pdf",
       "Caja",
       "%PDF-1.7 body",
       "ok: printer=\"Caja\" mode=pdf transport=winspool-raw bytes=13\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPrintSystem sys;
    sys.list = c.list;
    // The recording system fills in printer, bytes and, for a PDF, the mode. The transport is
    // taken from here for all cases, which is why the PDF case also expects winspool-raw.
    sys.result = PrintResult{"", "text", "winspool-raw", 1, 0, "", 0};
    std::ostringstream out;
    auto st = cmdTestPrint(c.flags, c.config_printer, sys, out, kFacts);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // Exactly one job per command, with a copy count of 1. The byte counts in the output are those
    // of the data: the accented text is 9 because its é takes two bytes.
    ASSERT_EQ(sys.jobs.size(), 1u);
    EXPECT_EQ(std::get<0>(sys.jobs[0]), c.want_kind);
    EXPECT_EQ(std::get<1>(sys.jobs[0]), c.want_printer);
    EXPECT_EQ(std::get<2>(sys.jobs[0]), c.want_data);
    EXPECT_EQ(std::get<3>(sys.jobs[0]), 1);
    EXPECT_EQ(out.str(), c.want_out);
  }
}

TEST(CmdTestPrint, Errors) {
  RecordingPrintSystem sys;
  std::ostringstream out;
  auto missing = cmdTestPrint({"", "/nonexistent/doc.pdf", ""}, "Caja", sys, out, kFacts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open /nonexistent/doc.pdf: no such file or directory");
  // The PDF is read before the print system is asked for anything, so a missing file sends no job.
  EXPECT_TRUE(sys.jobs.empty());

  sys.result = fail("winspool: a; copy-share: b");
  auto failed = cmdTestPrint({}, "Caja", sys, out, kFacts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "winspool: a; copy-share: b");
  EXPECT_EQ(out.str(), "");

  // A direct network printer's name that does not parse is refused before anything is sent.
  auto direct = cmdTestPrint({" tcp://10.0.0.5:9100?x ", "", "hola"}, "Caja", sys, out, kFacts);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(),
            R"(printer "tcp://10.0.0.5:9100?x": a query is not allowed (expected tcp://HOST[:PORT]))");
  // The list still holds the failed job from above, since failed jobs are recorded too. A count of
  // 2 would mean that the refused name had reached the print system.
  EXPECT_TRUE(sys.jobs.size() == 1) << "only the failed job above was sent";
}

// The command over the real Windows logic: a listing that fails is ignored, the configured
// printer gets the ticket through the spooler.
TEST(CmdTestPrint, WindowsSpoolerEndToEnd) {
  TempDir tmp;
  FakeRunner runner;
  auto spooler = std::make_shared<FakeSpooler>(tmp.path());
  spooler->list = fail("EnumPrinters: 1722 (The RPC server is unavailable.)");
  // The files are real ones in the test's own directory, while the spooler and the process runner
  // are fakes, so no printer is needed.
  WindowsPrintSystem sys(runner, std::make_shared<LocalFiles>(tmp.path()), platform::Getenv(),
                         spooler);
  std::ostringstream out;
  auto st = cmdTestPrint({}, "Caja", sys, out, kFacts);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_EQ(spooler->raw.size(), 1u);
  EXPECT_EQ(spooler->raw[0].data, testTicket(kFacts));
  EXPECT_EQ(out.str(), "ok: printer=\"Caja\" mode=text transport=winspool-raw bytes=101\n");
  EXPECT_TRUE(runner.Calls().empty());

  // Nothing configured, nothing listed: the raw path needs a name.
  auto none = cmdTestPrint({}, "", sys, out, kFacts);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "raw printing on Windows needs an explicit printer name");
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

}  // namespace
}  // namespace edge::printing
