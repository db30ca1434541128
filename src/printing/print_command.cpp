#include "printing/print_command.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/build_info.h"
#include "base/text.h"
#include "net/http_client.h"
#include "printing/escpos.h"

namespace edge::printing {
namespace {

using protocol::PrintPayload;

// ---- Base64 ----

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Base64Encoding {
  std::array<uint8_t, 256> decode{};
  bool padded = true;

  constexpr Base64Encoding(std::string_view alphabet, bool pad) : padded(pad) {
    decode.fill(0xFF);
    for (size_t i = 0; i < alphabet.size(); ++i) {
      decode[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
    }
  }
};

constexpr Base64Encoding kStd(kStdAlphabet, true);
constexpr Base64Encoding kRawStd(kStdAlphabet, false);
constexpr Base64Encoding kURL(kURLAlphabet, true);
constexpr Base64Encoding kRawURL(kURLAlphabet, false);

Error corruptInput(size_t offset) {
  return errorf("illegal base64 data at input byte {}", offset);
}

// Decodes like the platform's own Base64 decoder (non-strict: unused trailing bits are
// ignored), including the byte offset its error names, since that text reaches the sender.
Result<std::string> decodeWith(const Base64Encoding& enc, std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  const auto skip_newlines = [&] {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
  };
  while (true) {
    std::array<uint8_t, 4> buf{};
    size_t dlen = 4;
    bool end = false;
    std::optional<Error> trailing;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || enc.padded) return fail(corruptInput(si - j));
        dlen = j;
        end = true;
        break;
      }
      const unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      if (const uint8_t v = enc.decode[in]; v != 0xFF) {
        buf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        --j;
        continue;
      }
      if (!enc.padded || in != '=') return fail(corruptInput(si - 1));
      // Padding: only after two or three characters of a quantum, and only at the end.
      if (j < 2) return fail(corruptInput(si - 1));
      if (j == 2) {
        skip_newlines();
        if (si == src.size()) return fail(corruptInput(src.size()));
        if (src[si] != '=') return fail(corruptInput(si - 1));
        ++si;
      }
      skip_newlines();
      if (si < src.size()) trailing = corruptInput(si);
      dlen = j;
      end = true;
      break;
    }
    const uint32_t val = uint32_t{buf[0]} << 18 | uint32_t{buf[1]} << 12 |
                         uint32_t{buf[2]} << 6 | uint32_t{buf[3]};
    if (dlen >= 2) out.push_back(static_cast<char>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<char>(val >> 8));
    if (dlen >= 4) out.push_back(static_cast<char>(val));
    if (trailing) return fail(*trailing);
    if (end) return out;
  }
}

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

  if (auto r = decodeWith(kStd, s)) return r;
  if (auto r = decodeWith(kRawStd, trimTrailingPadding(s))) return r;
  if (auto r = decodeWith(kURL, s)) return r;
  return decodeWith(kRawURL, trimTrailingPadding(s));
}

Result<std::string> decodeStdBase64(std::string_view text) { return decodeWith(kStd, text); }

std::string encodeStdBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kStdAlphabet[bits >> shift & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t bits = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kStdAlphabet[bits >> 18 & 63]);
    out.push_back(kStdAlphabet[bits >> 12 & 63]);
    out.push_back(rest == 2 ? kStdAlphabet[bits >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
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
