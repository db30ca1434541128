/*
 * Runs payloads through the print command and compares what a recording print system received with
 * what each payload asked for. A test sets up a Fixture, whose env() ties together the fake
 * printers, a fake clock for the pauses between retries, the effective settings, a captured log
 * and a real HTTP client. Payloads enter at printPayload, print, cmdPrint or fetch, and the checks
 * then read the recorded jobs, the pauses, the log lines and the returned result or error.
 * Downloads go to servers started by the tests on this machine. The fixture must outlive any
 * PrintEnv made from it, because the environment points back into it.
 */
#include "printing/print_command.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/build_info.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/self_signed_cert.h"
#include "net/test_util.h"
#include "net/ws_server.h"
#include "printing/escpos.h"

namespace edge::printing {
namespace {

using namespace std::chrono_literals;
using protocol::PrintPayload;
using protocol::Ticket;
using protocol::TicketLine;
using Dur = std::chrono::steady_clock::duration;

// A print system standing in for the Windows spooler: records every job and fails the calls
// its script says.
class FakePrintSystem final : public PrintSystem {
 public:
  // One recorded call, not one payload: three copies of a ticket give three entries, while three
  // copies of a PDF give one entry with copies 3.
  struct Job {
    std::string kind;  // "text" or "pdf"
    std::string printer;
    std::string data;
    int copies = 0;
  };

  std::vector<protocol::Printer> installed;
  // When set, a listing fails even if `installed` has entries.
  std::optional<Error> list_error;
  // Given the 1-based number of a PrintText/PrintPDF call, the error it fails with, if any.
  std::function<std::optional<Error>(int call)> script;

  // The call is counted before it can fail, so list_calls() also includes failed listings.
  Result<std::vector<protocol::Printer>> Printers(const Context&) override {
    std::lock_guard lk(mu_);
    ++list_calls_;
    if (list_error) return fail(*list_error);
    return installed;
  }
  // Fails so that a job sent by this route cannot pass for a printed one; it is not recorded
  // either.
  Status RawPrint(const Context&, const std::string&, const std::string&) override {
    return fail("not used by the print command");
  }
  Result<PrintResult> PrintText(const Context&, const std::string& printer,
                                std::string_view data) override {
    // The job is recorded before the script decides, so jobs() also holds the calls that failed.
    if (auto err = record("text", printer, data, 1)) return fail(*err);
    return PrintResult{printer, "text", "winspool-raw", 1, static_cast<int64_t>(data.size())};
  }
  Result<PrintResult> PrintPDF(const Context&, const std::string& printer, std::string_view pdf,
                               int copies) override {
    if (auto err = record("pdf", printer, pdf, copies)) return fail(*err);
    // A count below 1 is reported as 1, but the recorded Job keeps the number as it was passed.
    return PrintResult{printer, "pdf", "sumatrapdf", copies < 1 ? 1 : copies,
                       static_cast<int64_t>(pdf.size())};
  }

  // Returns a copy made under the lock, so a caller can keep it and index it while the fake goes
  // on recording.
  std::vector<Job> jobs() {
    std::lock_guard lk(mu_);
    return jobs_;
  }
  int list_calls() {
    std::lock_guard lk(mu_);
    return list_calls_;
  }

 private:
  // Appends first and then uses the new size as the call number, which makes the first call number
  // 1. The script runs with mu_ held: a script that called jobs() or list_calls() would lock the
  // same mutex twice.
  std::optional<Error> record(const char* kind, const std::string& printer,
                              std::string_view data, int copies) {
    std::lock_guard lk(mu_);
    jobs_.push_back({kind, printer, std::string(data), copies});
    if (script) return script(static_cast<int>(jobs_.size()));
    return std::nullopt;
  }

  std::mutex mu_;
  std::vector<Job> jobs_;
  int list_calls_ = 0;
};

// A sleeper on a fake clock: records each pause; when the fake time reaches `deadline`, it
// ends the command's context there, like a deadline passing during the pause.
struct FakeClock {
  // The sum of the pauses granted so far; time spent printing does not move it.
  Dur now{0};
  std::optional<Dur> deadline;
  std::vector<Dur> waits;

  // The returned function holds `this`, so the clock must stay in place for as long as the sleeper
  // is used.
  Sleeper sleeper() {
    return [this](const Context& ctx, Dur d) {
      // Recorded before the deadline is looked at, so a pause that is cut short still appears with
      // its full requested length.
      waits.push_back(d);
      // With a deadline of 5 s and pauses of 1, 2 and 4 s, `now` is 3 s at the third pause; 3 + 4
      // reaches past 5, so the clock stops at 5 s and the pause reports false. A pause that ends
      // exactly on the deadline is cut as well.
      if (deadline && now + d >= *deadline) {
        now = *deadline;
        ctx.cancel();
        return false;
      }
      now += d;
      return true;
    };
  }
};

// Tests that loop over cases build a new one per case, so that recorded jobs, call numbers, pauses
// and log lines start from nothing.
struct Fixture {
  FakePrintSystem printers;
  FakeClock clock;
  config::Effective effective;
  std::vector<std::string> logs;
  std::mutex log_mu;
  // env() hands out the bare pointer, so a test that replaces this client must do so before it
  // calls env().
  std::shared_ptr<net::HttpClient> http = net::NewHttpClient();

  PrintEnv env() {
    PrintEnv e;
    // Reads the member when called, so settings changed after env() still take effect. The fixture
    // leaves printer_names empty and allow_insecure_http false.
    e.effective = [this] { return effective; };
    // The date, the time and the two spaces make 20 characters, and the line feed one more, hence
    // the 21 taken off the length. Tests compare only the message, which does not change from run
    // to run.
    e.log = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lk(log_mu);
      // Drop the "YYYY/MM/DD HH:MM:SS " prefix and the line feed.
      logs.emplace_back(line.substr(20, line.size() - 21));
    });
    e.printers = &printers;
    e.http = http.get();
    e.sleep = clock.sleeper();
    return e;
  }
};

// A separate encoder for building test input, so that the module's decoder is not checked against
// its own encoder.
std::string B64(std::string_view s) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size, not i < size - 2, because the unsigned subtraction would wrap round
  // for inputs shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // Each char goes through uint8_t first: where char is signed, a byte such as 0xFB would
    // otherwise extend its sign over the higher bits of v.
    const uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 |
                       uint8_t(s[i + 2]);
    // Cuts the 24 bits into four groups of six, highest first. "raw" is 72 61 77 in hex, which
    // gives the indexes 28, 38, 5 and 55, and so "cmF3".
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (s.size() - i == 1) {
    // One byte left over fills one character and two bits of the next: "a" (0x61) gives the
    // indexes 24 and 16, so "YQ==". The first shift needs no mask, since v has at most 24 bits.
    const uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    // Two bytes left over need three characters, the last one carrying four bits: FB FF gives the
    // indexes 62, 63 and 60, so "+/8=".
    const uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Leaves the other fields of the ticket and the line at their defaults, so the rendered bytes
// depend on the text and the profile alone.
Ticket OneLineTicket(std::string text) {
  Ticket t;
  TicketLine l;
  l.Kind = "text";
  l.Text = std::move(text);
  t.Lines.push_back(l);
  return t;
}

// Only the "%PDF" at the start has to be right, because the fake print system never parses the
// document.
const std::string kPDF = "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n%%EOF\n";

// ---------------------------------------------------------------------------------------------
// Errors and decoding

TEST(BadPayload, TextAndIdentity) {
  EXPECT_EQ(errBadPrintPayload().message(), "bad print payload");
  const Error e = badPayload("print: raw_base64: {}", "boom");
  EXPECT_EQ(e.message(), "bad print payload: print: raw_base64: boom");
  EXPECT_TRUE(e.is(errBadPrintPayload()));
  // Still recognised after another layer has wrapped it, which is what lets a caller add context
  // without making the job retryable.
  EXPECT_TRUE(isPermanentPrintError(e.wrap("spool")));
  // The same words in an unrelated error do not count: recognition goes by the wrapped error, not
  // by the text.
  EXPECT_FALSE(isPermanentPrintError(Error("bad print payload: look-alike")));
}

TEST(DecodeBase64, Forms) {
  // The byte number in an error is that of the decoder tried last. In "ab+-" the standard alphabet
  // would stop at the "-" (byte 3), but the reported byte is 2, where the URL-safe alphabet meets
  // the "+". "data:text/plain," has no ";base64," and is therefore not removed as a prefix, so its
  // colon, byte 4, is the illegal character.
  const struct {
    std::string in;
    // An empty string here is a success: empty input decodes to no bytes and is not an error.
    std::optional<std::string> out;  // nullopt: the error below
    std::string err;
  } cases[] = {
      {"aGVsbG8=", "hello", ""},
      {"  aGVsbG8=\n", "hello", ""},
      {"data:application/pdf;base64,JVBERi0xLjc=", "%PDF-1.7", ""},
      {"aGVs\r\nbG8g\n d29y\tbGQ=", "hello world", ""},
      {"aGVsbG8", "hello", ""},             // unpadded
      {"+/8=", "\xFB\xFF", ""},              // standard alphabet
      {"-_8=", "\xFB\xFF", ""},              // URL-safe alphabet
      {"-_8", "\xFB\xFF", ""},               // URL-safe, unpadded
      {"QR==", "A", ""},                     // unused low bits are ignored
      {"", "", ""},
      {"a", std::nullopt, "illegal base64 data at input byte 0"},
      {"aGVs!G8=", std::nullopt, "illegal base64 data at input byte 4"},
      {"a=bc", std::nullopt, "illegal base64 data at input byte 1"},
      {"ab+-", std::nullopt, "illegal base64 data at input byte 2"},  // alphabets mixed
      {"QQ==QQ", std::nullopt, "illegal base64 data at input byte 2"},
      {"data:text/plain,aGk=", std::nullopt, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = decodeBase64(c.in);
    // The in-place form overwrites its argument, so it gets a copy; both forms must agree on the
    // bytes and on the error text.
    std::string in_place = c.in;
    auto st = decodeBase64InPlace(in_place);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, *c.out) << c.in;
      ASSERT_TRUE(st) << c.in << ": " << st.error().message();
      EXPECT_EQ(in_place, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().message(), c.err) << c.in;
    }
  }
}

TEST(StdBase64, RoundTripAndStrictForm) {
  // Every tail length, and bytes that use "+" and "/" (0xFB 0xFF) and a NUL.
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\x1bp\0\x19", 4), std::string("\xfb\xff\xfe\x00", 4)}) {
    // The inputs with a NUL inside are built with an explicit length, since a plain literal would
    // end at the NUL and leave the bytes after it untested.
    const std::string enc = encodeStdBase64(bytes);
    EXPECT_EQ(enc.size() % 4, 0u) << enc;
    auto dec = decodeStdBase64(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, bytes);
  }
  EXPECT_EQ(encodeStdBase64("\xfb\xff"), "+/8=");
  EXPECT_EQ(encodeStdBase64("hola"), "aG9sYQ==");
  // value_or turns a failed decode into "", which then shows up as a mismatch instead of an access
  // to a missing value.
  EXPECT_EQ(decodeStdBase64("aG9s\r\nYQ==").value_or(""), "hola");  // MIME line breaks
  // In turn: padding missing, URL-safe alphabet, data after the padding, a space in the middle,
  // and a single character, whose six bits cannot fill a byte. decodeBase64 is more lenient and
  // takes the first two forms.
  for (const char* bad : {"aG9sYQ", "-_8=", "aG9sYQ==aG9s", "aG9s YQ==", "a==="}) {
    EXPECT_FALSE(decodeStdBase64(bad)) << bad;
  }
}

TEST(LooksLikePDF, Header) {
  // The header is case-sensitive, and "%PDF" alone is long enough. A form feed is not among the
  // skipped characters, so "\f%PDF" does not count.
  const struct {
    std::string data;
    bool want;
  } cases[] = {
      {"\n%PDF-1.7", true}, {"%PD", false},  {" \t\r\n%PDF", true}, {"%PDF", true},
      {"\f%PDF-1.4", false}, {"%pdf-1.4", false}, {"x%PDF", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikePDF(c.data), c.want) << c.data;
}

// ---------------------------------------------------------------------------------------------
// printPayload

TEST(PrintPayload, FirstPresentFormDecides) {
  // Neither the payload nor the fixture names a profile, so the expected bytes are rendered with
  // the fallback, escpos-80.
  const std::string ticket_bytes =
      RenderTicket(OneLineTicket("Hola"), false, ResolveProfile("escpos-80"));
  // The order under test is ticket, raw_base64, text, pdf_base64, url. A later form is ignored
  // without an error. A ticket without lines still counts as present and prints the bytes that
  // frame an empty ticket. In the "pdf before url" case a download attempt would have to reach
  // port 1, so success shows that the URL was left alone.
  const struct {
    std::string name;
    PrintPayload p;
    std::string kind, data;
  } cases[] = {
      {"ticket before text", [] {
         PrintPayload p;
         p.Ticket = OneLineTicket("Hola");
         p.Text = "texto";
         p.RawBase64 = B64("raw");
         return p;
       }(), "text", ticket_bytes},
      {"raw before text", [] {
         PrintPayload p;
         p.RawBase64 = B64("\x1B@raw");
         p.Text = "texto";
         return p;
       }(), "text", "\x1B@raw"},
      {"text before pdf, bytes as received", [] {
         PrintPayload p;
         p.Text = "Año 2026 — 5 €\n";
         p.PDFBase64 = B64(kPDF);
         return p;
       }(), "text", "Año 2026 — 5 €\n"},
      {"pdf before url", [] {
         PrintPayload p;
         p.PDFBase64 = B64(kPDF);
         p.URL = "http://127.0.0.1:1/never";
         return p;
       }(), "pdf", kPDF},
      {"ticket with no lines", [] {
         PrintPayload p;
         p.Ticket = Ticket{};
         return p;
       }(), "text", "\x1B@\x1Bt\x13\x1B" "d\x04\x1DVB" + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    // The same through a kept payload and through one given up (decoded in its own buffer, as
    // the spool worker's copy of a job is).
    for (bool give_up : {false, true}) {
      SCOPED_TRACE(c.name + (give_up ? " (given up)" : " (kept)"));
      Fixture g;
      g.effective.Printer = "Caja";
      // PrintPayload(c.p) is a temporary copy, which selects the overload of print that may decode
      // in the payload's own buffer. The other branch passes the const case itself, which has to
      // stay intact.
      auto r = give_up ? print(g.env(), Context::background(), PrintPayload(c.p))
                       : printPayload(g.env(), Context::background(), c.p);
      ASSERT_TRUE(r) << r.error().message();
      auto jobs = g.printers.jobs();
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(jobs[0].kind, c.kind);
      EXPECT_EQ(jobs[0].data, c.data);
      EXPECT_EQ(jobs[0].printer, "Caja");
      EXPECT_EQ(r->Bytes, static_cast<int64_t>(c.data.size()));
      // A profile is reported for tickets alone; the other forms are sent without rendering, so
      // the field stays empty.
      EXPECT_EQ(r->Profile, c.p.Ticket ? "escpos-80" : "");
    }
  }
}

TEST(PrintPayload, CopiesAndDrawer) {
  // Anything that is sent as text goes out in one call per copy, a PDF in one call that carries
  // the count. A count below 1 prints once. 99 is the highest count accepted; BadPayloads covers
  // 100.
  const struct {
    std::string name;
    int copies;
    bool pdf;
    size_t want_calls;
    int want_copies;
  } cases[] = {
      {"zero copies print one", 0, false, 1, 1},
      {"negative copies print one", -4, false, 1, 1},
      {"three ticket copies: three jobs", 3, false, 3, 3},
      {"three pdf copies: one call", 3, true, 1, 3},
      {"the most copies a job may ask for", kMaxCopies, false, 99, 99},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.effective.Printer = "Caja";
    PrintPayload p;
    if (c.pdf) {
      p.PDFBase64 = B64(kPDF);
    } else {
      p.Ticket = OneLineTicket("x");
    }
    p.Copies = c.copies;
    auto r = printPayload(f.env(), Context::background(), p);
    ASSERT_TRUE(r) << c.name;
    const auto jobs = f.printers.jobs();
    ASSERT_EQ(jobs.size(), c.want_calls) << c.name;
    for (const auto& j : jobs) EXPECT_EQ(j.data, jobs[0].data) << c.name;
    // Compared for PDFs alone, because the fake records each text call with a count of 1.
    if (c.pdf) {
      EXPECT_EQ(jobs[0].copies, c.want_copies) << c.name;
    }
    // The fake answers 1 for each text call, so a total of 3 or 99 here shows that the result
    // reports the copies of the whole job and not those of the last call.
    EXPECT_EQ(r->Copies, c.want_copies) << c.name;
  }

  // The drawer opens only through a ticket rendered for an ESC/POS profile.
  const std::string pulse("\x1Bp\x00\x19\xFA", 5);
  // Takes its payload by value because it sets OpenDrawer, so `ticket` can be reused below. at(0)
  // throws when nothing was printed, where plain indexing would be undefined.
  const auto printed = [&](PrintPayload p) {
    Fixture f;
    f.effective.Printer = "Caja";
    p.OpenDrawer = true;
    EXPECT_TRUE(printPayload(f.env(), Context::background(), p));
    return f.printers.jobs().at(0).data;
  };
  PrintPayload ticket;
  ticket.Ticket = OneLineTicket("x");
  EXPECT_NE(printed(ticket).find(pulse), std::string::npos);
  ticket.Profile = "plain-80";
  // The whole output is the text and a line feed: a plain profile drops the drawer request instead
  // of failing the job.
  EXPECT_EQ(printed(ticket), "x\n");
  PrintPayload raw;
  raw.RawBase64 = B64("abc");
  // Raw bytes are sent as they came; OpenDrawer adds nothing to them.
  EXPECT_EQ(printed(raw), "abc");
}

TEST(PrintPayload, SecondCopyFailureStopsTheJob) {
  Fixture f;
  f.effective.Printer = "Caja";
  f.printers.script = [](int call) -> std::optional<Error> {
    // Fails the second copy, after the first has already been printed.
    if (call == 2) return Error("winspool: offline; copy-share: offline");
    return std::nullopt;
  };
  PrintPayload p;
  p.Text = "x";
  p.Copies = 3;
  auto r = printPayload(f.env(), Context::background(), p);
  ASSERT_FALSE(r);
  // The print system's message arrives without a prefix and is not a bad payload, so a caller with
  // a retry loop may try again.
  EXPECT_EQ(r.error().message(), "winspool: offline; copy-share: offline");
  EXPECT_FALSE(isPermanentPrintError(r.error()));
  // The first copy and the failed second one are recorded; the third is never sent.
  EXPECT_EQ(f.printers.jobs().size(), 2u);
}

TEST(PrintPayload, Profile) {
  const struct {
    // The payload's profile wins unless it is blank, then the effective one, then escpos-80. `key`
    // is the resolved name and not the text that was given: "58mm" comes back as "escpos-58" and
    // "TEXT" as "plain-80".
    std::string payload, effective, key, data;
  } cases[] = {
      {"plain-58", "escpos-80", "plain-58", "Hola\n"},
      {"  ", "58mm", "escpos-58", ""},
      {"", "", "escpos-80", ""},
      {"", "  ", "escpos-80", ""},
      {"TEXT", "", "plain-80", "Hola\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.effective.Printer = "Caja";
    f.effective.PrinterProfile = c.effective;
    PrintPayload p;
    p.Ticket = OneLineTicket("Hola");
    p.Profile = c.payload;
    auto r = printPayload(f.env(), Context::background(), p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Profile, c.key) << c.payload << "/" << c.effective;
    EXPECT_EQ(f.printers.jobs().at(0).data,
              RenderTicket(*p.Ticket, false, ResolveProfile(c.key)));
    // The check above uses the same renderer as the code under test, so the plain profiles are
    // also compared with bytes written out by hand.
    if (!c.data.empty()) {
      EXPECT_EQ(f.printers.jobs().at(0).data, c.data);
    }
  }
}

TEST(PrintPayload, PrinterChoice) {
  // The default printer stands second, so a choice that simply took the first entry would fail the
  // test.
  const std::vector<protocol::Printer> installed = {{"PDF", false}, {"EPSON", true}};
  const struct {
    std::string name, payload, effective;
    bool list_fails;
    std::string want;
    // The printers are listed only when neither the payload nor the settings name one; a named
    // printer must not cost a listing.
    int want_list_calls;
  } cases[] = {
      {"explicit name, trimmed", "  Barra ", "Caja", false, "Barra", 0},
      {"effective printer", "  ", "Caja", false, "Caja", 0},
      {"system default", "", "", false, "EPSON", 1},
      {"listing fails: empty name", "", " ", true, "", 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.printers.installed = installed;
    // A failed listing does not fail the job: it goes on with an empty printer name and leaves the
    // decision to the print system.
    if (c.list_fails) f.printers.list_error = Error("EnumPrinters: 1722 (The RPC server is unavailable.)");
    f.effective.Printer = c.effective;
    PrintPayload p;
    p.Printer = c.payload;
    p.Text = "x";
    ASSERT_TRUE(printPayload(f.env(), Context::background(), p)) << c.name;
    EXPECT_EQ(f.printers.jobs().at(0).printer, c.want) << c.name;
    EXPECT_EQ(f.printers.list_calls(), c.want_list_calls) << c.name;
  }
}

TEST(PrintPayload, BadPayloads) {
  // Byte positions count the text after white space is removed: "no es base64!" becomes
  // "noesbase64!", where the "!" is byte 10. Title, printer and profile do not make a payload
  // printable by themselves.
  const struct {
    std::string name;
    PrintPayload p;
    std::string err;
  } cases[] = {
      {"nothing to print", [] {
         PrintPayload p;
         p.Printer = "Caja";
         p.Title = "t";
         p.Profile = "escpos-58";
         return p;
       }(),
       "bad print payload: print: one of ticket, raw_base64, text, pdf_base64 or url is required"},
      {"raw not Base64", [] {
         PrintPayload p;
         p.RawBase64 = "no es base64!";
         return p;
       }(), "bad print payload: print: raw_base64: illegal base64 data at input byte 10"},
      {"pdf not Base64", [] {
         PrintPayload p;
         p.PDFBase64 = "%%%";
         return p;
       }(), "bad print payload: print: pdf_base64: illegal base64 data at input byte 0"},
      {"pdf without header", [] {
         PrintPayload p;
         p.PDFBase64 = B64("<html>");
         return p;
       }(), "bad print payload: print: pdf_base64 does not decode to a PDF (%PDF header missing)"},
      // A huge count would keep the printer and the spool worker busy for days.
      {"copies above the limit", [] {
         PrintPayload p;
         p.Ticket = OneLineTicket("x");
         p.Copies = 100;
         return p;
       }(), "bad print payload: print: copies 100 is above the limit of 99"},
      {"largest copies", [] {
         PrintPayload p;
         p.PDFBase64 = B64(kPDF);
         p.Copies = std::numeric_limits<decltype(p.Copies)>::max();
         return p;
       }(), fmt::format("bad print payload: print: copies {} is above the limit of 99",
                        std::numeric_limits<decltype(PrintPayload::Copies)>::max())},
      // A direct network printer's name that does not parse, or a PDF for such a printer, can
      // never print.
      {"direct printer with a path", [] {
         PrintPayload p;
         p.Text = "x";
         p.Printer = " tcp://10.0.0.5:9100/cocina ";
         return p;
       }(), "bad print payload: print: printer \"tcp://10.0.0.5:9100/cocina\": a path is not allowed "
            "(expected tcp://HOST[:PORT])"},
      {"PDF to a direct printer", [] {
         PrintPayload p;
         p.PDFBase64 = B64(kPDF);
         p.Printer = "tcp://10.0.0.5";
         return p;
       }(), "bad print payload: print: printer \"tcp://10.0.0.5\" is a direct network printer: its "
            "port takes printer bytes, not a PDF"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.effective.Printer = "Caja";
    auto r = printPayload(f.env(), Context::background(), c.p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
    EXPECT_TRUE(isPermanentPrintError(r.error())) << c.name;
    // The refusal has to come before the first copy is sent; a job refused halfway would leave
    // paper behind.
    EXPECT_TRUE(f.printers.jobs().empty()) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// cmdPrint: decoding and retries

json::Raw TextPayload() { return json::Raw{R"({"text":"hola","printer":"Caja"})"}; }

TEST(CmdPrint, UnreachablePrinterFailsFourTimes) {
  Fixture f;
  f.printers.script = [](int call) -> std::optional<Error> {
    // The call number in the text shows which attempt's error the caller finally gets.
    return Error("printer offline #" + std::to_string(call));
  };
  auto r = cmdPrint(f.env(), Context::background(), TextPayload());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "printer offline #4");  // the fourth error, unchanged
  EXPECT_EQ(f.printers.jobs().size(), 4u);
  // Three pauses for four attempts: after the last failure there is nothing left to wait for.
  EXPECT_EQ(f.clock.waits, (std::vector<Dur>{1s, 2s, 4s}));
  // An attempt is logged when another one follows. The fourth error is returned instead, so it
  // does not appear here.
  EXPECT_EQ(f.logs, (std::vector<std::string>{
                        "print attempt 1/4 failed: printer offline #1",
                        "print attempt 2/4 failed: printer offline #2",
                        "print attempt 3/4 failed: printer offline #3",
                    }));
}

TEST(CmdPrint, AttemptsReportedOnlyWhenRetried) {
  // The number of calls that fail before one succeeds; each call is one attempt, because the
  // payload asks for a single copy.
  for (int fails : {0, 1, 2}) {
    Fixture f;
    f.printers.script = [fails](int call) -> std::optional<Error> {
      if (call <= fails) return Error("busy");
      return std::nullopt;
    };
    auto r = cmdPrint(f.env(), Context::background(), TextPayload());
    ASSERT_TRUE(r) << fails;
    const std::string json = json::dump(ToJSON(*r));
    if (fails == 0) {
      // Success at the first attempt leaves Attempts at 0, not 1, and the JSON then omits the
      // field.
      EXPECT_EQ(r->Attempts, 0);
      EXPECT_EQ(json.find("attempts"), std::string::npos) << json;
    } else {
      // One failed call means success at attempt 2, two failed calls at attempt 3.
      EXPECT_EQ(r->Attempts, fails + 1);
      EXPECT_NE(json.find("\"attempts\":" + std::to_string(fails + 1)), std::string::npos)
          << json;
    }
    EXPECT_EQ(f.clock.waits.size(), static_cast<size_t>(fails));
  }
}

TEST(CmdPrint, EveryAttemptReprintsAllCopies) {
  Fixture f;
  f.printers.script = [](int call) -> std::optional<Error> {
    // Call 2 is the second copy of the first attempt. The retry starts again at copy 1, so the
    // first copy is printed twice.
    if (call == 2) return Error("paper out");
    return std::nullopt;
  };
  auto r = cmdPrint(f.env(), Context::background(),
                    json::Raw{R"({"text":"x","printer":"Caja","copies":2})"});
  ASSERT_TRUE(r);
  EXPECT_EQ(f.printers.jobs().size(), 4u);  // copy 1, copy 2 (fails), copy 1, copy 2
  EXPECT_EQ(r->Attempts, 2);
  // Reports the copies that were asked for, not the number of calls made over both attempts.
  EXPECT_EQ(r->Copies, 2);
}

// A payload the caller gives up is decoded in its own buffer once; every attempt must still
// send the whole document, and a payload the caller keeps must come back untouched.
TEST(CmdPrint, RetriesOfADecodedDocumentSendTheSameBytes) {
  const std::string doc = std::string(5000, '\x1B') + "raw bytes" + kPDF;
  // The last case decodes to no bytes at all. It must stay a raw job through the retries; an
  // attempt that judged presence by the decoded bytes being non-empty would report that nothing
  // was given to print.
  const struct {
    std::string name, payload, kind, data;
  } cases[] = {
      {"raw", R"({"raw_base64":")" + B64(doc) + R"(","printer":"Caja","copies":2})", "text", doc},
      {"pdf", R"({"pdf_base64":"data:application/pdf;base64,)" + B64(kPDF) + R"(","printer":"Caja"})",
       "pdf", kPDF},
      {"raw that decodes to nothing", R"({"raw_base64":" \r\n ","printer":"Caja"})", "text", ""},
  };
  for (const auto& c : cases) {
    for (bool give_up : {false, true}) {
      SCOPED_TRACE(c.name + (give_up ? " (given up)" : " (kept)"));
      Fixture f;
      f.printers.script = [](int call) -> std::optional<Error> {
        // The first two calls fail, each ending its attempt at the first copy, so the third
        // attempt is the one that succeeds.
        if (call <= 2) return Error("printer busy");
        return std::nullopt;
      };
      const json::Raw kept{c.payload};
      // The temporary json::Raw selects the overload that may reuse the payload's buffer; `kept`
      // is const and selects the one that must leave it alone.
      auto r = give_up ? cmdPrint(f.env(), Context::background(), json::Raw{c.payload})
                       : cmdPrint(f.env(), Context::background(), kept);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Attempts, 3);
      const auto jobs = f.printers.jobs();
      // A lower bound, since the cases differ: the raw one asks for two copies and makes four
      // calls (two failed, then two printed), the others make three.
      ASSERT_GE(jobs.size(), 3u);
      for (const auto& job : jobs) {
        EXPECT_EQ(job.kind, c.kind);
        EXPECT_EQ(job.data, c.data);
      }
      EXPECT_EQ(kept.text, c.payload);
    }
  }
}

TEST(CmdPrint, NotRetried) {
  // An empty json::Raw decodes to a payload without content and is refused as a bad payload,
  // whereas JSON of the wrong type already fails the decoding with "invalid payload: ".
  const struct {
    std::string name;
    json::Raw payload;
    std::string err;
  } cases[] = {
      {"bad payload", json::Raw{R"({"raw_base64":"@@","printer":"Caja"})"},
       "bad print payload: print: raw_base64: illegal base64 data at input byte 0"},
      {"no payload", json::Raw{},
       "bad print payload: print: one of ticket, raw_base64, text, pdf_base64 or url is required"},
      {"payload of the wrong type", json::Raw{R"("text")"}, "invalid payload: "},
      {"field of the wrong type", json::Raw{R"({"copies":"2"})"}, "invalid payload: "},
      {"copies above the limit", json::Raw{R"({"text":"x","printer":"Caja","copies":2147483647})"},
       "bad print payload: print: copies 2147483647 is above the limit of 99"},
      {"direct printer with a user", json::Raw{R"({"text":"x","printer":"tcp://admin@10.0.0.5"})"},
       "bad print payload: print: printer \"tcp://admin@10.0.0.5\": user information is not allowed"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = cmdPrint(f.env(), Context::background(), c.payload);
    ASSERT_FALSE(r) << c.name;
    // Compares the beginning only, as the JSON decoder's own wording follows "invalid payload: ".
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.name << ": " << r.error().message();
    // No pause was asked for, which shows that the retry loop gave up at the first error.
    EXPECT_TRUE(f.clock.waits.empty()) << c.name;
    EXPECT_TRUE(f.printers.jobs().empty()) << c.name;
  }
}

TEST(CmdPrint, DeadlineDuringTheFourSecondWait) {
  Fixture f;
  f.clock.deadline = 5s;  // 1 s + 2 s of waits, then 2 s into the 4 s one
  f.printers.script = [](int call) -> std::optional<Error> {
    return Error("printer offline #" + std::to_string(call));
  };
  // The fake clock ends this context when its deadline is reached, so the test passes one that can
  // be cancelled.
  const Context ctx = Context::background().with_cancel();
  auto r = cmdPrint(f.env(), ctx, TextPayload());
  ASSERT_FALSE(r);
  // Attempts take place at 0, 1 and 3 s. The fourth would be due at 7 s, past the deadline, so the
  // third error is returned with the count added.
  EXPECT_EQ(r.error().message(), "printer offline #3 (after 3 attempts)");
  ASSERT_TRUE(r.error().cause());
  // The count is added by wrapping: the original error stays reachable as the cause, with its text
  // unchanged.
  EXPECT_EQ(r.error().cause()->message(), "printer offline #3");
  EXPECT_EQ(f.printers.jobs().size(), 3u);
  // The last pause is listed as 4 s although it ended after 2 s, because the clock records what
  // was asked for.
  EXPECT_EQ(f.clock.waits, (std::vector<Dur>{1s, 2s, 4s}));
}

TEST(CmdPrint, RealDeadlineCutsTheWaitShort) {
  Fixture f;
  f.printers.script = [](int) -> std::optional<Error> { return Error("offline"); };
  PrintEnv env = f.env();
  env.sleep = nullptr;  // the real pause, ended by the command's deadline
  const auto start = std::chrono::steady_clock::now();
  auto r = cmdPrint(env, Context::background().with_timeout(100ms), TextPayload());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "offline (after 1 attempts)");
  // Below the first pause of 1 s, so a pause that ignored the deadline and ran its full length
  // would fail here.
  EXPECT_LT(took, 900ms);
}

// ---------------------------------------------------------------------------------------------
// URL documents, from a real HTTP server on 127.0.0.1

class DocumentServer {
 public:
  DocumentServer() {
    // The server starts in the constructor's body, when the mutex, the condition variable and the
    // flag declared after server_ already exist; a request may use them at once.
    auto s = net::HttpServer::Listen({}, [this](const net::Request& req) { return Serve(req); });
    // A constructor cannot use ASSERT macros, which return from the function, so a failed start is
    // thrown.
    if (!s) throw std::runtime_error(s.error().message());
    server_ = std::move(*s);
  }
  ~DocumentServer() {
    {
      // A handler for /slow may be waiting on this flag. Setting it under the mutex keeps the
      // wake-up from falling between the handler's check and its wait. It must come before
      // server_.reset(), which would otherwise wait for a handler that never returns.
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.reset();  // waits for the handlers, which use the members below
  }

  std::string URL(std::string_view path) const {
    return "http://" + server_->address() + std::string(path);
  }
  std::string user_agent() {
    std::lock_guard lk(mu_);
    return user_agent_;
  }

 private:
  net::Response Serve(const net::Request& req) {
    {
      // Handlers run outside the test's thread, so the header is stored under the lock that
      // user_agent() takes.
      std::lock_guard lk(mu_);
      user_agent_ = req.headers.Get("User-Agent");
    }
    const std::string path = req.Path();
    net::Response r;
    // Fills the response above and returns a copy of it. An empty type leaves the Content-Type
    // header out altogether, which is not the same as sending an empty one.
    const auto doc = [&](std::string ct, std::string body) {
      if (!ct.empty()) r.headers.Set("Content-Type", std::move(ct));
      r.body = std::move(body);
      return r;
    };
    if (path == "/utf8") return doc("text/plain; charset=utf-8", "Año €\n");
    if (path == "/octet") return doc("application/octet-stream", "\x1B@raw");
    if (path == "/upper") return doc("TEXT/PLAIN", "upper");
    if (path == "/html") return doc("text/html; charset=utf-8", "<p>hola</p>");
    if (path == "/none-pdf") return doc("", "\r\n" + kPDF);
    if (path == "/none-text") return doc("", "plain");
    if (path == "/pdf-type") return doc("Application/PDF; name=x", "not really a pdf");
    // Exactly 32 MB, and one byte more.
    if (path == "/limit") return doc("application/octet-stream", std::string(33554432, 'a'));
    if (path == "/over") return doc("application/octet-stream", std::string(33554433, 'a'));
    if (path == "/redirect") {
      r.status = 302;
      // The target comes from the request's query, so a test chooses where the redirect leads.
      r.headers.Set("Location", req.QueryValue("to"));
      return r;
    }
    if (path == "/slow") {
      std::unique_lock lk(mu_);
      // The predicate covers both a spurious wake-up and a release that happened before the wait
      // began.
      cv_.wait(lk, [this] { return released_; });
      return doc("text/plain", "late");
    }
    // Any path not handled above ends here: /boom gives 500, anything else 404.
    r.status = path == "/boom" ? 500 : 404;
    r.body = "no";
    return r;
  }

  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string user_agent_;
};

TEST(PrintURL, ContentTypes) {
  DocumentServer server;
  // A declared type decides ahead of the content: /pdf-type goes out as a PDF although its body
  // has no header. The body is examined when no type is given, and then only a PDF is accepted.
  // Case and parameters of the type do not matter, yet the error quotes the header as it was sent.
  const struct {
    std::string path, kind, data, err;
  } cases[] = {
      {"/utf8", "text", "Año €\n", ""},
      {"/octet", "text", "\x1B@raw", ""},
      {"/upper", "text", "upper", ""},
      {"/none-pdf", "pdf", "\r\n" + kPDF, ""},
      {"/pdf-type", "pdf", "not really a pdf", ""},
      {"/html", "", "",
       "bad print payload: print: unsupported content type \"text/html; charset=utf-8\" at " +
           server.URL("/html") + " (send a PDF or text/plain)"},
      {"/none-text", "", "",
       "bad print payload: print: unsupported content type \"\" at " + server.URL("/none-text") +
           " (send a PDF or text/plain)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    PrintPayload p;
    p.URL = server.URL(c.path);
    p.Printer = "Caja";
    p.Copies = 2;
    auto r = printPayload(f.env(), Context::background(), p);
    const auto jobs = f.printers.jobs();
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_TRUE(isPermanentPrintError(r.error()));
      EXPECT_TRUE(jobs.empty());
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    ASSERT_FALSE(jobs.empty()) << c.path;
    EXPECT_EQ(jobs[0].kind, c.kind) << c.path;
    EXPECT_EQ(jobs[0].data, c.data) << c.path;
    // The payload asks for two copies: one call with a count for a PDF, two calls for text.
    EXPECT_EQ(jobs.size(), c.kind == "pdf" ? 1u : 2u) << c.path;
    EXPECT_EQ(r->Copies, 2) << c.path;
  }
  EXPECT_EQ(server.user_agent(), std::string(kProgramName) + "/" + std::string(Version()));
}

TEST(PrintURL, SizeLimit) {
  DocumentServer server;
  Fixture f;
  auto ok = fetch(f.env(), Context::background(), server.URL("/limit"));
  ASSERT_TRUE(ok) << ok.error().message();
  // The limit is inclusive: 32 * 1048576 = 33554432 bytes pass, and one byte more is refused.
  EXPECT_EQ(ok->body.size(), 33554432u);
  EXPECT_EQ(ok->content_type, "application/octet-stream");

  auto over = fetch(f.env(), Context::background(), server.URL("/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "print: document at " + server.URL("/over") + " exceeds 32 MB");
  // An oversized document does not count as a bad payload, so the retry loop would download it
  // again.
  EXPECT_FALSE(isPermanentPrintError(over.error()));
}

TEST(PrintURL, Failures) {
  DocumentServer server;
  // The server is destroyed when the lambda returns, after its address has been copied into the
  // URL, so the connection is refused.
  const std::string closed = [] {
    // A port nobody listens on: bind one, note it, let it go.
    auto s = net::HttpServer::Listen({}, [](const net::Request&) { return net::NotFound(); });
    const std::string url = "http://" + (*s)->address() + "/doc";
    return url;
  }();
  const struct {
    std::string name, url, err;
    bool prefix_only;
  } cases[] = {
      {"not http", "ftp://host/doc.pdf", "print: url must be http(s), got \"ftp://host/doc.pdf\"",
       false},
      {"scheme in capitals", "HTTP://host/doc",
       "print: url must be http(s), got \"HTTP://host/doc\"", false},
      {"trimmed before the check", "  file:///etc/passwd\n",
       "print: url must be http(s), got \"file:///etc/passwd\"", false},
      {"not found", server.URL("/missing"), "print: fetch " + server.URL("/missing") + ": HTTP 404",
       false},
      {"server error", " " + server.URL("/boom") + " ",
       "print: fetch " + server.URL("/boom") + ": HTTP 500", false},
      {"connection refused", closed, "print: fetch " + closed + ": ", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    PrintPayload p;
    p.URL = c.url;
    p.Printer = "Caja";
    auto r = printPayload(f.env(), Context::background(), p);
    ASSERT_FALSE(r) << c.name;
    // What follows the prefix is the system's own connection error, which differs between
    // platforms.
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
    EXPECT_FALSE(isPermanentPrintError(r.error())) << c.name;
    EXPECT_TRUE(f.printers.jobs().empty()) << c.name;
  }
}

// A document link may be signed (a token in its query) or carry credentials: neither reaches
// the error (which goes back to the server) nor the attempts' log lines; scheme, host and path do.
TEST(PrintURL, ErrorsAndLogLinesNameTheDocumentWithoutItsSecrets) {
  DocumentServer server;
  const std::string host = server.URL("").substr(7);
  const std::string closed = [] {
    auto s = net::HttpServer::Listen({}, [](const net::Request&) { return net::NotFound(); });
    return (*s)->address();
  }();
  const struct {
    std::string name, url, err;
    bool prefix_only;
    // Three for the errors that are retried, as the fourth attempt is returned and not logged; 0
    // for the bad payload, which ends at its first attempt.
    size_t logged;  // attempts logged before the last
  } cases[] = {
      {"not found", "http://ana:s3cret@" + host + "/missing?token=s3cret&x=1#s3cret",
       "print: fetch http://" + host + "/missing: HTTP 404", false, 3},
      {"refused", "http://s3cret@" + closed + "/doc.pdf?token=s3cret", "print: fetch http://" + closed + "/doc.pdf: ",
       true, 3},
      {"not http", " ftp://ana:s3cret@" + host + "/doc.pdf?token=s3cret ",
       "print: url must be http(s), got \"ftp://" + host + "/doc.pdf\"", false, 3},
      {"not printable", "http://ana:s3cret@" + host + "/html?token=s3cret",
       "bad print payload: print: unsupported content type \"text/html; charset=utf-8\" at http://" + host +
           "/html (send a PDF or text/plain)",
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    json::OJson payload = {{"url", c.url}, {"printer", "Caja"}};
    auto r = cmdPrint(f.env(), Context::background(), json::Raw{payload.dump()});
    ASSERT_FALSE(r);
    const std::string msg = r.error().message();
    if (c.prefix_only) {
      EXPECT_TRUE(msg.starts_with(c.err)) << msg;
    } else {
      EXPECT_EQ(msg, c.err);
    }
    std::lock_guard lk(f.log_mu);
    ASSERT_EQ(f.logs.size(), c.logged);
    for (size_t i = 0; i < f.logs.size(); ++i) {
      // Pins the log text from its start, so the cleaned address must appear in the log as well as
      // in the returned error.
      EXPECT_TRUE(f.logs[i].starts_with(fmt::format("print attempt {}/4 failed: {}", i + 1, c.err))) << f.logs[i];
    }
    for (const auto& text : f.logs) {
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
      EXPECT_EQ(text.find("ana"), std::string::npos) << text;
    }
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("ana"), std::string::npos) << msg;
  }
}

// A server that sends its headers and then breaks off mid-body fails the download as a read;
// one that gives no answer at all fails it as a fetch.
TEST(PrintURL, BodyThatBreaksOffIsAReadFailure) {
  const struct {
    // The first answer promises 1000 bytes and delivers the 8 of "%PDF-1.7" before the connection
    // closes. The partial body even starts like a PDF, yet it must not be printed.
    std::string name, answer;
    bool read;
  } cases[] = {
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: 1000\r\n\r\n%PDF-1.7",
       true},
      {"closed before answering", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::nettest::ScriptedServer server([&](net::nettest::RawConn& conn) {
      // An empty request means that the client sent nothing, so nothing is answered.
      if (!conn.ReadRequest().empty()) conn.Send(c.answer);
    });
    const std::string url = server.base() + "/doc.pdf";
    Fixture f;
    PrintPayload p;
    p.URL = url;
    p.Printer = "Caja";
    auto r = printPayload(f.env(), Context::background(), p);
    ASSERT_FALSE(r);
    // "read" stands for a failure after the headers arrived, "fetch" for one before; the second
    // also carries the HTTP client's own prefix with the method and the address.
    EXPECT_EQ(r.error().message(),
              c.read ? "print: read " + url + ": unexpected EOF" : "print: fetch " + url + ": GET " + url + ": EOF");
    EXPECT_FALSE(isPermanentPrintError(r.error()));
    EXPECT_TRUE(f.printers.jobs().empty());
  }
}

TEST(PrintURL, CommandDeadlineEndsTheDownload) {
  DocumentServer server;
  Fixture f;
  PrintEnv env = f.env();
  // The real pause is needed here, as the fake one would return true without looking at the
  // context that has already ended, and the loop would go on.
  env.sleep = nullptr;
  const auto start = std::chrono::steady_clock::now();
  auto r = cmdPrint(env, Context::background().with_timeout(300ms),
                    json::Raw{R"({"url":")" + server.URL("/slow") + R"(","printer":"Caja"})"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("print: fetch " + server.URL("/slow") + ": "))
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(" (after 1 attempts)")) << r.error().message();
  // Far below the 30 seconds a download may take, so it is the command's deadline that ends it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(PrintURL, EndToEndThroughTheCommand) {
  DocumentServer server;
  Fixture f;
  auto r = cmdPrint(f.env(), Context::background(),
                    json::Raw{R"({"url":")" + server.URL("/utf8") +
                              R"(","printer":"Caja","copies":2,"open_drawer":true})"});
  ASSERT_TRUE(r) << r.error().message();
  // "bytes" counts one copy: "Año €" and the line feed take 9 bytes in UTF-8 (two for "ñ", three
  // for "€"), and the second copy does not double it. The drawer request leaves no trace in a text
  // job.
  EXPECT_EQ(json::dump(ToJSON(*r)),
            R"({"printer":"Caja","mode":"text","transport":"winspool-raw","copies":2,"bytes":9})");
  ASSERT_EQ(f.printers.jobs().size(), 2u);
  EXPECT_EQ(f.printers.jobs()[1].data, "Año €\n");
}

// A document's server is always verified: the platform server's insecure_server_tls is not the
// printing's to use (the agent gives it none, see the link module's tests).
TEST(PrintURL, SelfSignedServerIsRefused) {
  // The certificate names both forms of the local address, so the refusal comes from its being
  // self-signed and not from a host name that does not match.
  auto cert = net::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().message();
  net::WsServerOptions opts;
  opts.cert_pem = cert->cert_pem;
  opts.key_pem = cert->key_pem;
  net::WsHandlers handlers;
  handlers.http = [](const net::Request&) {
    net::Response r;
    r.headers.Set("Content-Type", "application/pdf");
    r.body = kPDF;
    return r;
  };
  auto server = net::WsServer::Start(opts, std::move(handlers));
  ASSERT_TRUE(server) << server.error().message();
  const std::string url = (*server)->HttpBase() + "/doc.pdf";
  ASSERT_TRUE(url.starts_with("https://"));

  Fixture f;
  PrintEnv env = f.env();
  // Allowing plain http must not loosen the certificate check for https.
  env.allow_insecure_http = true;
  auto refused = fetch(env, Context::background(), url);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("print: fetch " + url + ": GET " + url + ": tls: "))
      << refused.error().message();
}

// A document over plain http from another machine could be read or swapped on the way (a
// text/plain answer goes to the printer as it is): refused as a bad payload before anything is
// sent, also behind a redirect, unless the configuration allows insecure http.
TEST(PrintURL, PlainHttpOnlyFromThisMachine) {
  DocumentServer server;
  net::nettest::TinyProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string remote = "http://docs.example/ticket.txt";
  const std::string refusal =
      "plain http to \"docs.example\" is refused: http:// and ws:// are accepted only for localhost and "
      "loopback addresses (allow_insecure_http: true in config.json for a lab)";
  Fixture f;
  // This client sends http requests through the test's proxy except those for 127.0.0.1. The
  // made-up host therefore never has to resolve, and a request that slipped past the refusal would
  // show up at the proxy.
  f.http = net::NewHttpClient({[&](const std::string& name) -> std::string {
    if (name == "http_proxy") return proxy_url;
    return name == "no_proxy" ? "127.0.0.1" : "";
  }});

  PrintPayload p;
  p.URL = remote;
  p.Printer = "Caja";
  auto direct = printPayload(f.env(), Context::background(), p);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "bad print payload: print: url refused: " + refusal);
  EXPECT_TRUE(isPermanentPrintError(direct.error()));

  // The first hop is on this machine and allowed; the rule has to be applied again to the address
  // the redirect names.
  const std::string bounced = server.URL("/redirect?to=" + remote);
  auto redirected = fetch(f.env(), Context::background(), bounced);
  ASSERT_FALSE(redirected);
  // The document is named without its query, while the inner message names the address that was
  // refused.
  EXPECT_EQ(redirected.error().message(),
            "print: fetch " + server.URL("/redirect") + ": GET http://docs.example/ticket.txt: " + refusal);
  // Shows that the refusals came before any request was sent, not after an answer arrived.
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_TRUE(f.printers.jobs().empty());

  // A lab's server over plain http is reached (here the proxy answers for it).
  PrintEnv lab = f.env();
  lab.allow_insecure_http = true;
  for (const std::string& url : {remote, bounced}) {
    auto got = fetch(lab, Context::background(), url);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, "via proxy");
  }
  // One request per document: the redirect's first hop goes straight to the local server, so only
  // its second hop reaches the proxy.
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET " + remote + " HTTP/1.1\r\n")) << proxy.requests()[0];
}

}  // namespace
}  // namespace edge::printing
