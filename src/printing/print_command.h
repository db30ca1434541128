// The print command: turns one PrintPayload (a ticket, raw Base64 bytes, plain text, a Base64
// PDF or a URL to download) into printed output through the print system, and the server's
// `print` command handler with its short retry loop.
//
// The agent owns the inputs and hands them over in a PrintEnv (its effective settings, TLS
// choice, logger, print system, HTTP client and the pause between retries), so this module
// does not depend on the agent. The same `print` runs the server's jobs and the spooled ones.
//
// Threads: every function is re-entrant; several print commands and the spool worker may print
// at the same time. A PrintEnv is read-only while in use; the objects it points to must be
// usable from several threads (the print system and the HTTP client are).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "config/config.h"
#include "printing/printers.h"
#include "protocol/protocol.h"

namespace edge::net {
class HttpClient;
}

namespace edge::printing {

// At most this many attempts per server print command, with these pauses between them.
inline constexpr int kPrintAttempts = 4;
inline constexpr std::array<std::chrono::seconds, 3> kPrintRetryDelays{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};

// A downloaded document: the whole request within 30 seconds, at most 32 MB of body.
inline constexpr std::chrono::seconds kFetchTimeout{30};
inline constexpr int64_t kMaxDocumentMB = 32;
inline constexpr int64_t kMaxDocumentBytes = kMaxDocumentMB * 1048576;

// Most copies one job may ask for. A receipt or a document is printed a handful of times; a
// count in the millions would keep the printer, and the spool worker with it, busy for days.
inline constexpr int kMaxCopies = 99;

// "copies 100 is above the limit of 99": the refusal of a count above kMaxCopies, shared by the
// print command and the loopback API.
std::string copiesLimitText(int64_t copies);
// True when `copies` is above kMaxCopies (any integer type the payload carries).
template <class Int>
constexpr bool copiesAboveLimit(Int copies) {
  return std::cmp_greater(copies, kMaxCopies);
}

// "bad print payload": marks a job that can never print. The retry loop stops at once on it and
// the spool fails such a job; recognised with is(), also when wrapped.
const Error& errBadPrintPayload();

// "bad print payload: <message>", wrapping errBadPrintPayload.
Error badPayloadText(std::string message);
template <class... Args>
Error badPayload(fmt::format_string<Args...> f, Args&&... args) {
  return badPayloadText(fmt::format(f, std::forward<Args>(args)...));
}

// True for an error that is (or wraps) errBadPrintPayload: retrying cannot help.
bool isPermanentPrintError(const Error& err);

// Base64 as senders write it: surrounding white space and line breaks ignored, an optional
// "data:...;base64," prefix, standard or URL-safe alphabet, padded or not. The error is the
// last decoder's ("illegal base64 data at input byte 3").
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);
// decodeBase64 in the text's own buffer: `text` becomes the bytes, with no second buffer for a
// document of tens of megabytes. After an error it holds the text with white space removed.
[[nodiscard]] Status decodeBase64InPlace(std::string& text);
// The strict standard form (alphabet with "+/", padding required; line breaks skipped), as the
// loopback API takes raw bytes from the platform's pages and stores them for the spool.
[[nodiscard]] Result<std::string> decodeStdBase64(std::string_view text);
[[nodiscard]] std::string encodeStdBase64(std::string_view bytes);
// The loopback API's raw_base64 without cash-drawer commands, in its own buffer: decoded
// strictly (decodeStdBase64), filtered (stripDrawerCommandsInPlace) and encoded back, all in
// place.
// False, and `b64` unchanged, when it is not strict standard Base64.
[[nodiscard]] bool stripDrawerCommandsBase64(std::string& b64);

// A job whose payload text is at least this large hands the memory it used back to the system
// when it ends: the allocator would otherwise keep tens of megabytes for the next one.
inline constexpr size_t kLargeJobBytes = size_t{1} << 20;

// True when the bytes start with "%PDF" after leading spaces, tabs and line breaks.
bool looksLikePDF(std::string_view data);

// Pauses for `d` or until `ctx` ends; true when the whole time passed.
using Sleeper = std::function<bool(const Context& ctx, std::chrono::steady_clock::duration d)>;

struct PrintEnv {
  // The agent's effective settings (its Printer and PrinterProfile are used); read once per job.
  std::function<config::Effective()> effective;
  // The configuration's allow_insecure_http: documents may then come over plain http from any
  // host, not only from this machine. (The certificate of a document's server is always
  // checked: insecure_server_tls is for the platform server alone.)
  bool allow_insecure_http = false;
  // The printers the settings name and the printer roles; read once per job. Empty: none.
  std::function<config::PrinterNames()> printer_names;
  LoggerPtr log;
  PrintSystem* printers = nullptr;
  // The HTTP client for URL documents.
  net::HttpClient* http = nullptr;
  // Pause between attempts of cmdPrint; empty: Context::wait_for.
  Sleeper sleep;
};

struct Document {
  std::string body;
  std::string content_type;  // lower-cased; "" when the response had none
};

// Downloads a document to print: https, or plain http only where net::CheckCleartext lets it
// (a refused URL is a bad payload: it can never print); 30-second limit, at most 32 MB.
[[nodiscard]] Result<Document> fetch(const PrintEnv& env, const Context& ctx,
                                     std::string_view url);

// Validates the payload, picks printer and profile, renders or decodes the job and sends it
// (raw jobs once per copy, PDFs once with the copy count).
[[nodiscard]] Result<PrintResult> printPayload(const PrintEnv& env, const Context& ctx,
                                               const protocol::PrintPayload& payload);

// One attempt, no retries: the entry point of the server's print command and the spool.
[[nodiscard]] Result<PrintResult> print(const PrintEnv& env, const Context& ctx,
                                        const protocol::PrintPayload& payload);
// The same with a payload the caller gives up: its Base64 document is decoded in its own buffer.
[[nodiscard]] Result<PrintResult> print(const PrintEnv& env, const Context& ctx,
                                        protocol::PrintPayload&& payload);

// The retry loop of the server's print command over an already decoded payload: up to four
// attempts with pauses of 1, 2 and 4 s; a bad payload is never retried; a context that ends
// during a pause gives "<last error> (after N attempts)".
[[nodiscard]] Result<PrintResult> printWithRetries(const PrintEnv& env, const Context& ctx,
                                                   const protocol::PrintPayload& payload);
// The same with a payload the caller gives up: its Base64 document is decoded in its own buffer
// once, and every attempt sends those bytes.
[[nodiscard]] Result<PrintResult> printWithRetries(const PrintEnv& env, const Context& ctx,
                                                   protocol::PrintPayload&& payload);

// The `print` command handler: decodes the raw payload ("invalid payload: %w", as every
// command payload) and runs printWithRetries.
[[nodiscard]] Result<PrintResult> cmdPrint(const PrintEnv& env, const Context& ctx,
                                           const json::Raw& payload);
// The same with a payload the caller gives up: the document is read out of the payload's own
// buffer (no copy of it is made), and after a large job the freed memory goes back to the
// system.
[[nodiscard]] Result<PrintResult> cmdPrint(const PrintEnv& env, const Context& ctx,
                                           json::Raw&& payload);

}  // namespace edge::printing
