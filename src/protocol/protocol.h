// The frame protocol between the agent and the platform server: one JSON object per websocket
// text message. Records here are also the payloads of the print spool and the loopback API.
// Pure values and free functions; any thread may use them at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace edge::protocol {

inline constexpr int Version = 1;

struct DeviceInfo {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string AddonKey;
  std::string DeviceKey;
  std::string BranchID;                // omitted when empty
  std::optional<json::Json> Config;    // a JSON object; omitted when absent or empty
  int64_t HeartbeatIntervalSeconds = 0;
  bool operator==(const DeviceInfo&) const = default;
};

struct Printer {
  std::string Name;
  bool Default = false;  // omitted when false
  bool operator==(const Printer&) const = default;
};

struct TicketLine {
  std::string Kind;
  std::string Text;
  std::string Left;
  std::string Right;
  std::string Data;
  std::string Align;
  bool Bold = false;
  // Integers from the wire are 64-bit; the renderer keeps a size within what a printer does.
  int64_t Size = 0;
  bool operator==(const TicketLine&) const = default;
};

struct Ticket {
  std::string Title;
  std::vector<TicketLine> Lines;  // written as null when empty
  bool operator==(const Ticket&) const = default;
};

struct PrintPayload {
  std::string PDFBase64;
  std::string URL;
  std::string Text;
  std::string Printer;
  // 64-bit as on the wire; the print paths refuse more copies than they allow.
  int64_t Copies = 0;
  std::string Title;
  std::optional<protocol::Ticket> Ticket;
  std::string RawBase64;
  std::string Profile;
  bool OpenDrawer = false;
  bool operator==(const PrintPayload&) const = default;
};

struct CashdroPayload {
  std::string Operation;
  std::map<std::string, std::string> Params;
  int64_t TimeoutMS = 0;
};

struct TerminalPayload {
  std::string Operation;
  std::optional<json::Json> Params;  // an object, values of any JSON type
};

struct OpenURLPayload {
  std::string URL;
  bool Kiosk = false;
};

struct Frame {
  std::string Type;
  std::string ID;
  std::string AgentVersion;
  std::vector<std::string> Capabilities;
  std::vector<protocol::Printer> Printers;
  std::string Hostname;
  std::string Platform;
  int64_t Protocol = 0;
  std::optional<DeviceInfo> Device;
  std::string ServerTime;
  std::string Kind;
  json::Raw Payload;
  int64_t TimeoutMS = 0;
  std::optional<bool> OK;
  json::Raw Data;
  std::string Error;
  std::string Nonce;
  std::string TS;
  std::string Message;

  // True only for a "result" whose ok is present and true.
  [[nodiscard]] bool Succeeded() const;
  // Decodes Payload into `target` (see the free PayloadInto below).
  template <class T>
  [[nodiscard]] Status PayloadInto(T& target) const;
};

// ---- JSON of each record: writers keep the declared key order and omissions; readers follow
// the shared JSON rules (unknown keys ignored, case-insensitive keys, wrong types refused). ----
json::OJson ToJSON(const DeviceInfo& v);
json::OJson ToJSON(const Printer& v);
json::OJson ToJSON(const TicketLine& v);
json::OJson ToJSON(const Ticket& v);
json::OJson ToJSON(const PrintPayload& v);
// Appends json::dump(ToJSON(v)) to `out`, byte for byte, without building the tree: a print
// payload can hold documents of tens of megabytes, which `out` refers to rather than copies.
void AppendJSON(json::Pieces& out, const PrintPayload& v);
json::OJson ToJSON(const CashdroPayload& v);
json::OJson ToJSON(const TerminalPayload& v);
json::OJson ToJSON(const OpenURLPayload& v);
json::OJson ToJSON(const Frame& v);

[[nodiscard]] Status FromJSON(const json::Reader& r, DeviceInfo& out);
[[nodiscard]] Status FromJSON(const json::Reader& r, Printer& out);
[[nodiscard]] Status FromJSON(const json::Reader& r, TicketLine& out);
[[nodiscard]] Status FromJSON(const json::Reader& r, Ticket& out);
[[nodiscard]] Status FromJSON(const json::Reader& r, PrintPayload& out);
[[nodiscard]] Status FromJSON(const json::Reader& r, CashdroPayload& out);
[[nodiscard]] Status FromJSON(const json::Reader& r, TerminalPayload& out);
[[nodiscard]] Status FromJSON(const json::Reader& r, OpenURLPayload& out);
[[nodiscard]] Status FromJSON(const json::Reader& r, Frame& out);

// A print payload from its JSON text. Same rules and errors as the generic Unmarshal below,
// but its large members (pdf_base64, text, raw_base64: documents of up to tens of megabytes)
// are read straight from the text instead of through a tree.
[[nodiscard]] Status Unmarshal(std::string_view text, PrintPayload& out);
// The same from a text the caller gives up: its largest document takes over the text's buffer.
[[nodiscard]] Status Unmarshal(std::string&& text, PrintPayload& out);
// (A string literal would otherwise fit both overloads above.)
[[nodiscard]] inline Status Unmarshal(const char* text, PrintPayload& out) {
  return Unmarshal(std::string_view(text), out);
}

// Parses `text` (one JSON document) into a record; the error is the parser's message.
template <class T>
[[nodiscard]] Status Unmarshal(std::string_view text, T& out) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_null()) return {};  // null leaves a record as it was
  auto r = json::Reader::object(*doc, "record", text);
  if (!r) return std::unexpected(r.error());
  return FromJSON(*r, out);
}

// Compact JSON text of a record.
template <class T>
std::string Marshal(const T& v) {
  return json::dump(ToJSON(v));
}

// Compact JSON of the frame; refuses a frame without a type.
[[nodiscard]] Result<std::string> Encode(const Frame& f);
// One frame from one message; "protocol: malformed frame: %w" / "protocol: frame without type".
[[nodiscard]] Result<Frame> Decode(std::string_view bytes);
// The same from a message the caller gives up: the largest raw member (a print's payload) keeps
// the message's buffer instead of a copy of it.
[[nodiscard]] Result<Frame> Decode(std::string&& bytes);
// (A string literal would otherwise fit both overloads above.)
[[nodiscard]] inline Result<Frame> Decode(const char* bytes) {
  return Decode(std::string_view(bytes));
}

// A success result carrying `data` (written as JSON) or no data.
Frame NewResult(const std::string& id, const std::optional<json::OJson>& data);
Frame NewResult(const std::string& id);
// A failure result carrying the error's message ("unknown error" without one).
Frame NewErrorResult(const std::string& id, const std::optional<Error>& err);

// Decodes a raw payload into a record: empty payload -> success, target untouched; otherwise
// the parser's error unchanged.
template <class T>
[[nodiscard]] Status PayloadInto(const json::Raw& payload, T& target) {
  if (payload.empty()) return {};
  return Unmarshal(payload.text, target);
}

// The same for a print payload the caller gives up: its largest string member takes over the
// payload's buffer instead of being copied out of it.
[[nodiscard]] Status PayloadInto(json::Raw&& payload, PrintPayload& target);

template <class T>
Status Frame::PayloadInto(T& target) const {
  return protocol::PayloadInto(Payload, target);
}

const Error& ErrFrameWithoutType();

}  // namespace edge::protocol
