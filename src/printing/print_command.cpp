#include "printing/print_command.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/base64.h"
#include "base/build_info.h"
#include "base/text.h"
#include "net/http_client.h"
#include "printing/escpos.h"

namespace edge::printing {
namespace {

using protocol::PrintPayload;

// ---- Base64 ----

std::string_view trimTrailingPadding(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return s;
}

// ---- sending ----

// Sends the same bytes once per copy, each a job of its own; the first failing copy ends it.
Result<PrintResult> sendCopies(PrintSystem& printers, const Context& ctx,
                               const std::string& printer, std::string_view data, int copies) {
  Result<PrintResult> last = fail("print: no copies");
  for (int i = 0; i < copies; ++i) {
    last = printers.PrintText(ctx, printer, data);
    if (!last) return last;
  }
  last->Copies = copies;
  return last;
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
  std::string s = trim_space(text);
  if (s.starts_with("data:")) {
    if (const size_t at = s.find(";base64,"); at != std::string::npos) {
      s.erase(0, at + std::string_view(";base64,").size());
    }
  }
  std::erase_if(s, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });

  using base64::Alphabet;
  if (auto r = base64::Decode(s, Alphabet::kStd, true)) return r;
  if (auto r = base64::Decode(trimTrailingPadding(s), Alphabet::kStd, false)) return r;
  if (auto r = base64::Decode(s, Alphabet::kURL, true)) return r;
  return base64::Decode(trimTrailingPadding(s), Alphabet::kURL, false);
}

Result<std::string> decodeStdBase64(std::string_view text) { return base64::Decode(text); }

std::string encodeStdBase64(std::string_view bytes) { return base64::EncodeStd(bytes); }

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
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return fail(errorf("print: url must be http(s), got {}", quote(url)));
  }
  if (env.http == nullptr) return fail(errorf("print: fetch {}: no HTTP client", url));

  const Context fctx = ctx.with_timeout(kFetchTimeout);
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("User-Agent", fmt::format("{}/{}", kProgramName, Version()));
  req.timeout = kFetchTimeout;
  // One byte over the limit tells a document of exactly 32 MB from a bigger one.
  req.body_limit = static_cast<size_t>(kMaxDocumentBytes) + 1;
  if (env.insecure_server_tls) {
    // A server with a self-signed certificate is reached directly, on a connection of its own.
    req.insecure_tls = true;
    req.use_env_proxy = false;
    req.keep_alive = false;
  }
  auto resp = env.http->Do(fctx, req);
  if (!resp) {
    // The answer's headers had arrived and its body broke off: a read failure, not a fetch one.
    if (auto read = net::BodyReadError(resp.error())) return fail(wrapf(*read, "print: read {}", url));
    return fail(wrapf(resp.error(), "print: fetch {}", url));
  }
  if (resp->status >= 400) return fail(errorf("print: fetch {}: HTTP {}", url, resp->status));
  if (resp->truncated || resp->body.size() > static_cast<size_t>(kMaxDocumentBytes)) {
    return fail(errorf("print: document at {} exceeds {} MB", url, kMaxDocumentMB));
  }
  return Document{std::move(resp->body), to_lower_ascii(resp->headers.Get("Content-Type"))};
}

Result<PrintResult> printPayload(const PrintEnv& env, const Context& ctx,
                                 const PrintPayload& p) {
  if (!p.Ticket && p.RawBase64.empty() && p.Text.empty() && p.PDFBase64.empty() &&
      p.URL.empty()) {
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
  const std::string printer = pickPrinter(p.Printer, eff.Printer, list);
  // The count arrives as a 64-bit integer; it never wraps into a negative or zero count here.
  const int copies =
      p.Copies < 1 ? 1 : static_cast<int>(std::min<int64_t>(p.Copies, std::numeric_limits<int>::max()));

  if (p.Ticket) {
    const PrinterProfile profile = ResolveProfile(profileName(p, eff));
    const std::string bytes = RenderTicket(*p.Ticket, p.OpenDrawer, profile);
    auto r = sendCopies(printers, ctx, printer, bytes, copies);
    if (r) r->Profile = profile.Key;
    return r;
  }
  if (!p.RawBase64.empty()) {
    auto bytes = decodeBase64(p.RawBase64);
    if (!bytes) return fail(badPayload("print: raw_base64: {}", bytes.error()));
    return sendCopies(printers, ctx, printer, *bytes, copies);
  }
  if (!p.Text.empty()) {
    // The text goes as received: a text printer gets exactly the UTF-8 bytes.
    return sendCopies(printers, ctx, printer, p.Text, copies);
  }
  if (!p.PDFBase64.empty()) {
    auto pdf = decodeBase64(p.PDFBase64);
    if (!pdf) return fail(badPayload("print: pdf_base64: {}", pdf.error()));
    if (!looksLikePDF(*pdf)) {
      return fail(badPayload("print: pdf_base64 does not decode to a PDF (%PDF header missing)"));
    }
    return printers.PrintPDF(ctx, printer, *pdf, copies);
  }

  auto doc = fetch(env, ctx, p.URL);
  if (!doc) return fail(doc.error());
  const std::string& ct = doc->content_type;
  if (looksLikePDF(doc->body) || ct.find("application/pdf") != std::string::npos) {
    return printers.PrintPDF(ctx, printer, doc->body, copies);
  }
  if (ct.starts_with("text/plain") || ct.find("octet-stream") != std::string::npos) {
    return sendCopies(printers, ctx, printer, doc->body, copies);
  }
  return fail(badPayload("print: unsupported content type {} at {} (send a PDF or text/plain)",
                         quote(ct), p.URL));
}

Result<PrintResult> print(const PrintEnv& env, const Context& ctx, const PrintPayload& payload) {
  return printPayload(env, ctx, payload);
}

Result<PrintResult> printWithRetries(const PrintEnv& env, const Context& ctx,
                                     const PrintPayload& payload) {
  const Sleeper& sleep = env.sleep ? env.sleep : Sleeper(defaultSleep);
  for (int attempt = 1;; ++attempt) {
    // Each attempt re-runs the whole job from the unchanged payload, all copies included.
    const PrintPayload copy = payload;
    auto r = print(env, ctx, copy);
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

Result<PrintResult> cmdPrint(const PrintEnv& env, const Context& ctx, const json::Raw& payload) {
  PrintPayload p;
  if (auto st = protocol::PayloadInto(payload, p); !st) {
    return fail(Error("invalid payload: " + st.error().message(), st.error()));
  }
  return printWithRetries(env, ctx, p);
}

}  // namespace edge::printing
