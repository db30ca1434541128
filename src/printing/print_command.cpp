#include "printing/print_command.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/base64.h"
#include "base/build_info.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/tcp_conn.h"
#include "net/url.h"
#include "platform/os.h"
#include "printing/escpos.h"
#include "printing/tcp_printer.h"

namespace edge::printing {
namespace {

using protocol::PrintPayload;

// ---- Base64 ----

std::string_view trimTrailingPadding(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return s;
}

// ---- sending ----

// Where a job's bytes go: the printer, and whether the job named it directly (see printJob).
struct Target {
  std::string printer;
  bool direct_tcp = false;
};

// Sends the same bytes once per copy, each a job of its own; the first failing copy ends it.
Result<PrintResult> sendCopies(PrintSystem& printers, const Context& ctx, const Target& to,
                               std::string_view data, int copies) {
  Result<PrintResult> last = fail("print: no copies");
  for (int i = 0; i < copies; ++i) {
    // A direct network printer named by the job itself goes over a connection that reaches
    // network devices only (the print systems send every "tcp://" job this same way).
    last = to.direct_tcp ? tcpPrintText(ctx, to.printer, data, net::Reach::kNetwork)
                         : printers.PrintText(ctx, to.printer, data);
    if (!last) {
      // Such an address stays what it is: no attempt can help.
      if (last.error().is(net::ErrNotNetworkAddress())) {
        return fail(badPayload("print: {}", last.error()));
      }
      return last;
    }
  }
  last->Copies = copies;
  return last;
}

// A PDF once with the copy count. A direct network printer takes printer bytes only: such a job
// can never print there, which makes it a bad payload rather than a failure to retry.
Result<PrintResult> sendPDF(PrintSystem& printers, const Context& ctx, const std::string& printer,
                            std::string_view pdf, int copies) {
  if (IsTcpPrinterName(printer)) return fail(badPayload("print: {}", tcpPdfRefusal(printer)));
  return printers.PrintPDF(ctx, printer, pdf, copies);
}

std::string profileName(const PrintPayload& p, const config::Effective& eff) {
  if (!trim_space(p.Profile).empty()) return p.Profile;
  if (!trim_space(eff.PrinterProfile).empty()) return eff.PrinterProfile;
  return "";
}

bool defaultSleep(const Context& ctx, std::chrono::steady_clock::duration d) {
  return ctx.wait_for(d);
}

}  // namespace

const Error& errBadPrintPayload() {
  static const Error err = Error::sentinel("bad print payload");
  return err;
}

Error badPayloadText(std::string message) {
  return Error(errBadPrintPayload().message() + ": " + message, errBadPrintPayload());
}

bool isPermanentPrintError(const Error& err) { return err.is(errBadPrintPayload()); }

std::string copiesLimitText(int64_t copies) {
  return fmt::format("copies {} is above the limit of {}", copies, kMaxCopies);
}

Result<std::string> decodeBase64(std::string_view text) {
  std::string s(text);
  if (auto st = decodeBase64InPlace(s); !st) return std::unexpected(st.error());
  return s;
}

Status decodeBase64InPlace(std::string& s) {
  // Trimming takes Unicode spaces too; text that starts and ends inside the Base64 alphabet
  // (the usual case) has nothing to trim and keeps its buffer.
  const auto mayTrim = [](char c) { return static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x80; };
  if (!s.empty() && (mayTrim(s.front()) || mayTrim(s.back()))) s = trim_space(s);
  if (s.starts_with("data:")) {
    if (const size_t at = s.find(";base64,"); at != std::string::npos) {
      s.erase(0, at + std::string_view(";base64,").size());
    }
  }
  std::erase_if(s, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });

  using base64::Alphabet;
  struct Form {
    Alphabet alphabet;
    bool padded;
  };
  Error last("");
  for (const Form f : {Form{Alphabet::kStd, true}, Form{Alphabet::kStd, false},
                       Form{Alphabet::kURL, true}, Form{Alphabet::kURL, false}}) {
    const std::string_view text = f.padded ? std::string_view(s) : trimTrailingPadding(s);
    // Checked first: a form that fails halfway must leave the text whole for the next one.
    auto checked = base64::DecodeTo(text, nullptr, f.alphabet, f.padded);
    if (!checked) {
      last = checked.error();
      continue;
    }
    auto n = base64::DecodeTo(text, s.data(), f.alphabet, f.padded);
    if (!n) return std::unexpected(n.error());
    s.resize(*n);
    return {};
  }
  return fail(last);
}

Result<std::string> decodeStdBase64(std::string_view text) { return base64::Decode(text); }

std::string encodeStdBase64(std::string_view bytes) { return base64::EncodeStd(bytes); }

bool stripDrawerCommandsBase64(std::string& b64) {
  if (!base64::DecodeTo(b64, nullptr)) return false;
  auto n = base64::DecodeTo(b64, b64.data());
  if (!n) return false;  // not reached: the same text was just checked
  b64.resize(*n);
  stripDrawerCommandsInPlace(b64);
  base64::EncodeStdInPlace(b64, b64.size());
  return true;
}

bool looksLikePDF(std::string_view data) {
  size_t i = 0;
  while (i < data.size() &&
         (data[i] == ' ' || data[i] == '\r' || data[i] == '\n' || data[i] == '\t')) {
    ++i;
  }
  return data.substr(i).starts_with("%PDF");
}

Result<Document> fetch(const PrintEnv& env, const Context& ctx, std::string_view raw_url) {
  const std::string url = trim_space(raw_url);
  // A document link is often signed (a token in its query) or carries credentials: the errors,
  // which go into the log and back to the server, name it by scheme, host and path only.
  const std::string shown = net::UrlWithoutSecrets(url);
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return fail(errorf("print: url must be http(s), got {}", quote(shown)));
  }
  // A document over plain http from another host could be read or replaced on the way, and a
  // text/plain answer goes to the printer as it is (a drawer pulse among it).
  if (auto st = net::CheckCleartext(url, env.allow_insecure_http); !st) {
    return fail(badPayload("print: url refused: {}", st.error().message()));
  }
  if (env.http == nullptr) return fail(errorf("print: fetch {}: no HTTP client", shown));

  const Context fctx = ctx.with_timeout(kFetchTimeout);
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("User-Agent", fmt::format("{}/{}", kProgramName, Version()));
  req.timeout = kFetchTimeout;
  // One byte over the limit tells a document of exactly 32 MB from a bigger one.
  req.body_limit = static_cast<size_t>(kMaxDocumentBytes) + 1;
  // Each redirect is held to the same rule.
  req.allow_insecure_http = env.allow_insecure_http;
  auto resp = env.http->Do(fctx, req);
  if (!resp) {
    // The answer's headers had arrived and its body broke off: a read failure, not a fetch one.
    if (auto read = net::BodyReadError(resp.error())) return fail(wrapf(*read, "print: read {}", shown));
    return fail(wrapf(resp.error(), "print: fetch {}", shown));
  }
  if (resp->status >= 400) return fail(errorf("print: fetch {}: HTTP {}", shown, resp->status));
  if (resp->truncated || resp->body.size() > static_cast<size_t>(kMaxDocumentBytes)) {
    return fail(errorf("print: document at {} exceeds {} MB", shown, kMaxDocumentMB));
  }
  return Document{std::move(resp->body), to_lower_ascii(resp->headers.Get("Content-Type"))};
}

namespace {

// One job's payload and what its attempts share. A payload the caller gave up has its Base64
// document decoded in its own buffer at the first attempt that gets that far; later attempts
// send the same bytes.
struct Job {
  explicit Job(const PrintPayload& payload)
      : p(payload),
        has_raw(!payload.RawBase64.empty()),
        has_pdf(!payload.PDFBase64.empty()) {}
  explicit Job(PrintPayload& payload) : Job(std::as_const(payload)) { owned = &payload; }

  const PrintPayload& p;
  PrintPayload* owned = nullptr;
  // Whether the payload came with these documents (a decoded one may be empty).
  const bool has_raw;
  const bool has_pdf;
  bool decoded = false;     // `bytes` holds the document
  std::string_view bytes;   // in owned's RawBase64 or PDFBase64, or in `scratch`
  std::string scratch;      // the decoded bytes of a payload that stays as it is
};

// The bytes of the job's Base64 document `field` ("raw_base64" or "pdf_base64" as `name`),
// decoded at the first call.
Result<std::string_view> documentBytes(Job& job, std::string PrintPayload::*field,
                                       std::string_view name) {
  if (job.decoded) return job.bytes;
  if (job.owned != nullptr) {
    std::string& text = job.owned->*field;
    if (auto st = decodeBase64InPlace(text); !st) {
      return fail(badPayload("print: {}: {}", name, st.error()));
    }
    job.bytes = text;
  } else {
    auto bytes = decodeBase64(job.p.*field);
    if (!bytes) return fail(badPayload("print: {}: {}", name, bytes.error()));
    job.scratch = std::move(*bytes);
    job.bytes = job.scratch;
  }
  job.decoded = true;
  return job.bytes;
}

Result<PrintResult> printJob(const PrintEnv& env, const Context& ctx, Job& job) {
  const PrintPayload& p = job.p;
  if (!p.Ticket && !job.has_raw && p.Text.empty() && !job.has_pdf && p.URL.empty()) {
    return fail(
        badPayload("print: one of ticket, raw_base64, text, pdf_base64 or url is required"));
  }
  if (copiesAboveLimit(p.Copies)) return fail(badPayload("print: {}", copiesLimitText(p.Copies)));
  if (env.printers == nullptr) return fail("print: no print system");
  PrintSystem& printers = *env.printers;
  const config::Effective eff = env.effective ? env.effective() : config::Effective{};

  std::vector<protocol::Printer> list;
  if (trim_space(p.Printer).empty() && trim_space(eff.Printer).empty()) {
    // Without any configured name the system's default printer decides; a listing failure
    // just leaves nothing to choose from.
    if (auto listed = printers.Printers(ctx)) list = std::move(*listed);
  }
  const config::PrinterNames names = env.printer_names ? env.printer_names() : config::PrinterNames{};
  // A role stands for its printer, whoever names it: the job, the configuration or the device
  // settings.
  const std::string printer = names.Resolve(pickPrinter(p.Printer, eff.Printer, list));
  // A direct network printer's name that does not parse never will: no attempt can help.
  if (auto st = config::CheckPrinterName(printer); !st) return fail(badPayload("print: {}", st.error()));
  // A "tcp://" printer that the job names itself, not one the settings name, is a device of
  // the shop's network: a page or the server may not make the agent write to a service of
  // this computer (a mail server on 127.0.0.1:2525 reads a ticket as its dialogue) or to
  // link-local, multicast or broadcast addresses. The settings' printers are the
  // administrator's choice and may be anywhere.
  const Target to{printer, !trim_space(p.Printer).empty() && IsTcpPrinterName(printer) &&
                               !names.Names(p.Printer)};
  // The count arrives as a 64-bit integer; it never wraps into a negative or zero count here.
  const int copies =
      p.Copies < 1 ? 1 : static_cast<int>(std::min<int64_t>(p.Copies, std::numeric_limits<int>::max()));

  if (p.Ticket) {
    const PrinterProfile profile = ResolveProfile(profileName(p, eff));
    const std::string bytes = RenderTicket(*p.Ticket, p.OpenDrawer, profile);
    auto r = sendCopies(printers, ctx, to, bytes, copies);
    if (r) r->Profile = profile.Key;
    return r;
  }
  if (job.has_raw) {
    auto bytes = documentBytes(job, &PrintPayload::RawBase64, "raw_base64");
    if (!bytes) return fail(bytes.error());
    return sendCopies(printers, ctx, to, *bytes, copies);
  }
  if (!p.Text.empty()) {
    // The text goes as received: a text printer gets exactly the UTF-8 bytes.
    return sendCopies(printers, ctx, to, p.Text, copies);
  }
  if (job.has_pdf) {
    auto pdf = documentBytes(job, &PrintPayload::PDFBase64, "pdf_base64");
    if (!pdf) return fail(pdf.error());
    if (!looksLikePDF(*pdf)) {
      return fail(badPayload("print: pdf_base64 does not decode to a PDF (%PDF header missing)"));
    }
    return sendPDF(printers, ctx, printer, *pdf, copies);
  }

  auto doc = fetch(env, ctx, p.URL);
  if (!doc) return fail(doc.error());
  const std::string& ct = doc->content_type;
  if (looksLikePDF(doc->body) || ct.find("application/pdf") != std::string::npos) {
    return sendPDF(printers, ctx, printer, doc->body, copies);
  }
  if (ct.starts_with("text/plain") || ct.find("octet-stream") != std::string::npos) {
    return sendCopies(printers, ctx, to, doc->body, copies);
  }
  return fail(badPayload("print: unsupported content type {} at {} (send a PDF or text/plain)",
                         quote(ct), net::UrlWithoutSecrets(trim_space(p.URL))));
}

Result<PrintResult> retryJob(const PrintEnv& env, const Context& ctx, Job& job) {
  const Sleeper& sleep = env.sleep ? env.sleep : Sleeper(defaultSleep);
  for (int attempt = 1;; ++attempt) {
    // Each attempt re-runs the whole job, all copies included.
    auto r = printJob(env, ctx, job);
    if (r) {
      if (attempt > 1) r->Attempts = attempt;
      return r;
    }
    const Error err = r.error();
    if (isPermanentPrintError(err) || attempt == kPrintAttempts) return fail(err);
    if (env.log) env.log->logf("print attempt {}/{} failed: {}", attempt, kPrintAttempts, err);
    const bool waited = sleep(ctx, kPrintRetryDelays[static_cast<size_t>(attempt - 1)]);
    if (!waited || ctx.done()) {
      return fail(Error(fmt::format("{} (after {} attempts)", err.message(), attempt), err));
    }
  }
}

}  // namespace

Result<PrintResult> printPayload(const PrintEnv& env, const Context& ctx,
                                 const PrintPayload& p) {
  Job job(p);
  return printJob(env, ctx, job);
}

Result<PrintResult> print(const PrintEnv& env, const Context& ctx, const PrintPayload& payload) {
  return printPayload(env, ctx, payload);
}

Result<PrintResult> print(const PrintEnv& env, const Context& ctx, PrintPayload&& payload) {
  Job job(payload);
  return printJob(env, ctx, job);
}

Result<PrintResult> printWithRetries(const PrintEnv& env, const Context& ctx,
                                     const PrintPayload& payload) {
  Job job(payload);
  return retryJob(env, ctx, job);
}

Result<PrintResult> printWithRetries(const PrintEnv& env, const Context& ctx,
                                     PrintPayload&& payload) {
  Job job(payload);
  return retryJob(env, ctx, job);
}

Result<PrintResult> cmdPrint(const PrintEnv& env, const Context& ctx, const json::Raw& payload) {
  auto r = [&]() -> Result<PrintResult> {
    PrintPayload p;
    if (auto st = protocol::PayloadInto(payload, p); !st) {
      return fail(Error("invalid payload: " + st.error().message(), st.error()));
    }
    return printWithRetries(env, ctx, std::move(p));
  }();
  // The job's own buffers are gone (the caller still holds the payload text).
  if (payload.text.size() >= kLargeJobBytes) platform::ReleaseFreeMemory();
  return r;
}

Result<PrintResult> cmdPrint(const PrintEnv& env, const Context& ctx, json::Raw&& payload) {
  const bool large = payload.text.size() >= kLargeJobBytes;
  auto r = [&]() -> Result<PrintResult> {
    PrintPayload p;
    json::Raw owned = std::move(payload);  // ends with this job, whatever the caller does
    if (auto st = protocol::PayloadInto(std::move(owned), p); !st) {
      return fail(Error("invalid payload: " + st.error().message(), st.error()));
    }
    return printWithRetries(env, ctx, std::move(p));
  }();
  // Every buffer of the job is gone by now.
  if (large) platform::ReleaseFreeMemory();
  return r;
}

}  // namespace edge::printing
