/*
 * Converts protocol records to and from JSON, and builds, checks and decodes the frames that carry
 * them. Writers build an ordered tree key by key; readers fill a record through a Reader and stop
 * at the first member that fails. Decoding first tries a split reading, in which large members
 * stay spans of the input text and the rest goes through a small tree. When the split or that
 * smaller tree fails, the whole text is read again through one tree, and that reading's result or
 * error is returned. If the caller gives up its string, the largest suitable member keeps that
 * buffer.
 */
#include "protocol/protocol.h"

#include "base/text.h"

namespace edge::protocol {

using json::OJson;
using json::Reader;

namespace {

// With omit_empty set, an empty value leaves the key out altogether, so a reader cannot tell an
// empty string from an absent one.
void put_str(OJson& j, const char* key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  j[key] = v;
}

// Reads an array of records under `key`. The list is built aside and moved into `out` only after
// the whole array has been read, so an absent key or a failing member leaves `out` as it was.
template <class T>
Status read_list(const Reader& r, const char* key, std::vector<T>& out) {
  bool present = false;
  std::vector<T> items;
  auto st = r.get_records(key, present, [&](const Reader& item, size_t) -> Status {
    T v;
    if (auto s = FromJSON(item, v); !s) return s;
    items.push_back(std::move(v));
    return {};
  });
  if (!st) return st;
  if (present) {
    // A list given with null members keeps their slots as empty records.
    const json::Json* raw = r.find(key);
    // Null members never reach the callback, so a differing count means there were some. For
    // [{"kind":"sep"},null,{"text":"x"}] the array has 3 members and items has 2; the rebuilt list
    // is sep, an empty record, x.
    if (raw != nullptr && raw->size() != items.size()) {
      std::vector<T> full;
      size_t k = 0;
      for (const auto& item : *raw) {
        if (item.is_null()) {
          full.emplace_back();
        } else {
          // k moves on only for members that are not null, which keeps items in step with the
          // array.
          full.push_back(std::move(items[k++]));
        }
      }
      items = std::move(full);
    }
    out = std::move(items);
  }
  return {};
}

}  // namespace

// A function-local static is built once, on first use and safely across threads, so callers get
// the same object to compare against with is().
const Error& ErrFrameWithoutType() {
  static const Error e = Error::sentinel("protocol: frame without type");
  return e;
}

// ---- DeviceInfo ----
OJson ToJSON(const DeviceInfo& v) {
  // Keys come out in the order they are inserted, so the order of these statements is the order on
  // the wire.
  OJson j = OJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["kind"] = v.Kind;
  j["addon_key"] = v.AddonKey;
  j["device_key"] = v.DeviceKey;
  put_str(j, "branch_id", v.BranchID, true);
  // An empty object is dropped like a missing one, so an empty Config does not survive a round
  // trip: it comes back absent.
  if (v.Config && !v.Config->empty()) j["config"] = json::to_ordered(*v.Config);
  j["heartbeat_interval_seconds"] = v.HeartbeatIntervalSeconds;
  return j;
}

Status FromJSON(const Reader& r, DeviceInfo& out) {
  EDGE_TRY(r.get("id", out.ID));
  EDGE_TRY(r.get("name", out.Name));
  EDGE_TRY(r.get("kind", out.Kind));
  EDGE_TRY(r.get("addon_key", out.AddonKey));
  EDGE_TRY(r.get("device_key", out.DeviceKey));
  EDGE_TRY(r.get("branch_id", out.BranchID));
  EDGE_TRY(r.get_object("config", out.Config));
  EDGE_TRY(r.get("heartbeat_interval_seconds", out.HeartbeatIntervalSeconds));
  return {};
}

// ---- Printer ----
OJson ToJSON(const Printer& v) {
  OJson j = OJson::object();
  j["name"] = v.Name;
  if (v.Default) j["default"] = true;
  return j;
}

Status FromJSON(const Reader& r, Printer& out) {
  EDGE_TRY(r.get("name", out.Name));
  EDGE_TRY(r.get("default", out.Default));
  return {};
}

// ---- TicketLine / Ticket ----
OJson ToJSON(const TicketLine& v) {
  OJson j = OJson::object();
  put_str(j, "kind", v.Kind, true);
  put_str(j, "text", v.Text, true);
  put_str(j, "left", v.Left, true);
  put_str(j, "right", v.Right, true);
  put_str(j, "data", v.Data, true);
  put_str(j, "align", v.Align, true);
  if (v.Bold) j["bold"] = true;
  if (v.Size != 0) j["size"] = v.Size;
  return j;
}

Status FromJSON(const Reader& r, TicketLine& out) {
  EDGE_TRY(r.get("kind", out.Kind));
  EDGE_TRY(r.get("text", out.Text));
  EDGE_TRY(r.get("left", out.Left));
  EDGE_TRY(r.get("right", out.Right));
  EDGE_TRY(r.get("data", out.Data));
  EDGE_TRY(r.get("align", out.Align));
  EDGE_TRY(r.get("bold", out.Bold));
  EDGE_TRY(r.get("size", out.Size));
  return {};
}

OJson ToJSON(const Ticket& v) {
  OJson j = OJson::object();
  put_str(j, "title", v.Title, true);
  if (v.Lines.empty()) {
    // The key is always written. An empty list becomes null, not [], and reading null back gives
    // an empty list again.
    j["lines"] = nullptr;
  } else {
    OJson lines = OJson::array();
    for (const auto& l : v.Lines) lines.push_back(ToJSON(l));
    j["lines"] = std::move(lines);
  }
  return j;
}

Status FromJSON(const Reader& r, Ticket& out) {
  EDGE_TRY(r.get("title", out.Title));
  EDGE_TRY(read_list(r, "lines", out.Lines));
  return {};
}

// ---- PrintPayload ----
OJson ToJSON(const PrintPayload& v) {
  OJson j = OJson::object();
  put_str(j, "pdf_base64", v.PDFBase64, true);
  put_str(j, "url", v.URL, true);
  put_str(j, "text", v.Text, true);
  put_str(j, "printer", v.Printer, true);
  if (v.Copies != 0) j["copies"] = v.Copies;
  put_str(j, "title", v.Title, true);
  if (v.Ticket) j["ticket"] = ToJSON(*v.Ticket);
  put_str(j, "raw_base64", v.RawBase64, true);
  put_str(j, "profile", v.Profile, true);
  if (v.OpenDrawer) j["open_drawer"] = true;
  return j;
}

// Long strings are referred to, so `v` must stay alive and unchanged until `out` has been used. A
// member added to the tree writer must be added here at the same place, or the two outputs differ.
void AppendJSON(json::Pieces& out, const PrintPayload& v) {
  // The members of ToJSON above, in its order and with its omissions.
  bool first = true;
  // `first` picks the opening brace or a comma. Keys are written without escaping, so they must be
  // plain text. With only Copies = 2 the result is {"copies":2}.
  auto key = [&](std::string_view k) {
    out.text() += first ? "{\"" : ",\"";
    first = false;
    out.text() += k;
    out.text() += "\":";
  };
  auto str = [&](std::string_view k, const std::string& value) {
    if (value.empty()) return;
    key(k);
    out.append_quoted(value);
  };
  str("pdf_base64", v.PDFBase64);
  str("url", v.URL);
  str("text", v.Text);
  str("printer", v.Printer);
  if (v.Copies != 0) {
    key("copies");
    out.text() += std::to_string(v.Copies);
  }
  str("title", v.Title);
  if (v.Ticket) {
    key("ticket");
    // The ticket still goes through a tree; its text is copied into `out`.
    out.text() += json::dump(ToJSON(*v.Ticket));
  }
  str("raw_base64", v.RawBase64);
  str("profile", v.Profile);
  if (v.OpenDrawer) {
    key("open_drawer");
    out.text() += "true";
  }
  // With no member written, the opening brace is still missing, so both braces are added here.
  out.text() += first ? "{}" : "}";
}

Status FromJSON(const Reader& r, PrintPayload& out) {
  EDGE_TRY(r.get("pdf_base64", out.PDFBase64));
  EDGE_TRY(r.get("url", out.URL));
  EDGE_TRY(r.get("text", out.Text));
  EDGE_TRY(r.get("printer", out.Printer));
  EDGE_TRY(r.get("copies", out.Copies));
  EDGE_TRY(r.get("title", out.Title));
  EDGE_TRY(r.get_record("ticket", [&](const Reader& t) -> Status {
    // A ticket already in the record is kept and read over, so members the text leaves out keep
    // their old values. A new one is created only when there was none.
    if (!out.Ticket) out.Ticket.emplace();
    return FromJSON(t, *out.Ticket);
  }));
  EDGE_TRY(r.get("raw_base64", out.RawBase64));
  EDGE_TRY(r.get("profile", out.Profile));
  EDGE_TRY(r.get("open_drawer", out.OpenDrawer));
  return {};
}

// ---- CashdroPayload / TerminalPayload / OpenURLPayload ----
OJson ToJSON(const CashdroPayload& v) {
  OJson j = OJson::object();
  j["operation"] = v.Operation;
  if (!v.Params.empty()) {
    OJson p = OJson::object();
    // Params is a std::map, so the keys are written in sorted order, whatever order they arrived
    // in.
    for (const auto& [k, val] : v.Params) p[k] = val;
    j["params"] = std::move(p);
  }
  if (v.TimeoutMS != 0) j["timeout_ms"] = v.TimeoutMS;
  return j;
}

Status FromJSON(const Reader& r, CashdroPayload& out) {
  EDGE_TRY(r.get("operation", out.Operation));
  EDGE_TRY(r.get("params", out.Params));
  EDGE_TRY(r.get("timeout_ms", out.TimeoutMS));
  return {};
}

OJson ToJSON(const TerminalPayload& v) {
  OJson j = OJson::object();
  j["operation"] = v.Operation;
  if (v.Params && !v.Params->empty()) j["params"] = json::to_ordered(*v.Params);
  return j;
}

Status FromJSON(const Reader& r, TerminalPayload& out) {
  EDGE_TRY(r.get("operation", out.Operation));
  EDGE_TRY(r.get_object("params", out.Params));
  return {};
}

OJson ToJSON(const OpenURLPayload& v) {
  OJson j = OJson::object();
  j["url"] = v.URL;
  if (v.Kiosk) j["kiosk"] = true;
  return j;
}

Status FromJSON(const Reader& r, OpenURLPayload& out) {
  EDGE_TRY(r.get("url", out.URL));
  EDGE_TRY(r.get("kiosk", out.Kiosk));
  return {};
}

// ---- Frame ----
OJson ToJSON(const Frame& v) {
  OJson j = OJson::object();
  j["type"] = v.Type;
  put_str(j, "id", v.ID, true);
  put_str(j, "agent_version", v.AgentVersion, true);
  if (!v.Capabilities.empty()) j["capabilities"] = v.Capabilities;
  if (!v.Printers.empty()) {
    OJson list = OJson::array();
    for (const auto& p : v.Printers) list.push_back(ToJSON(p));
    j["printers"] = std::move(list);
  }
  put_str(j, "hostname", v.Hostname, true);
  put_str(j, "platform", v.Platform, true);
  if (v.Protocol != 0) j["protocol"] = v.Protocol;
  if (v.Device) j["device"] = ToJSON(*v.Device);
  put_str(j, "server_time", v.ServerTime, true);
  put_str(j, "kind", v.Kind, true);
  // The stored text goes in as JSON, not as a quoted string. The writer drops blanks between
  // tokens and escapes characters such as <, but keeps the digits of numbers: 1.50 stays 1.50.
  if (!v.Payload.empty()) j["payload"] = json::raw_value(v.Payload);
  if (v.TimeoutMS != 0) j["timeout_ms"] = v.TimeoutMS;
  // An explicit false is written; only an unset value leaves the key out.
  if (v.OK) j["ok"] = *v.OK;
  if (!v.Data.empty()) j["data"] = json::raw_value(v.Data);
  put_str(j, "error", v.Error, true);
  put_str(j, "nonce", v.Nonce, true);
  put_str(j, "ts", v.TS, true);
  put_str(j, "message", v.Message, true);
  return j;
}

Status FromJSON(const Reader& r, Frame& out) {
  EDGE_TRY(r.get("type", out.Type));
  EDGE_TRY(r.get("id", out.ID));
  EDGE_TRY(r.get("agent_version", out.AgentVersion));
  EDGE_TRY(r.get("capabilities", out.Capabilities));
  EDGE_TRY(read_list(r, "printers", out.Printers));
  EDGE_TRY(r.get("hostname", out.Hostname));
  EDGE_TRY(r.get("platform", out.Platform));
  EDGE_TRY(r.get("protocol", out.Protocol));
  EDGE_TRY(r.get_record("device", [&](const Reader& d) -> Status {
    if (!out.Device) out.Device.emplace();
    return FromJSON(d, *out.Device);
  }));
  EDGE_TRY(r.get("server_time", out.ServerTime));
  EDGE_TRY(r.get("kind", out.Kind));
  EDGE_TRY(r.get_raw("payload", out.Payload));
  EDGE_TRY(r.get("timeout_ms", out.TimeoutMS));
  EDGE_TRY(r.get("ok", out.OK));
  EDGE_TRY(r.get_raw("data", out.Data));
  EDGE_TRY(r.get("error", out.Error));
  EDGE_TRY(r.get("nonce", out.Nonce));
  EDGE_TRY(r.get("ts", out.TS));
  EDGE_TRY(r.get("message", out.Message));
  return {};
}

// The comparison is exact, so "Result" with a capital does not count.
bool Frame::Succeeded() const { return Type == "result" && OK.has_value() && *OK; }

Result<std::string> Encode(const Frame& f) {
  // Blanks are trimmed only for this check; the type itself is written as it stands.
  if (trim_space(f.Type).empty()) return fail(ErrFrameWithoutType());
  return json::dump(ToJSON(f));
}

namespace {

// The frame through one tree of the whole text: the reference reading, and the one that
// words the error of a frame the split reading does not take.
Result<Frame> decodeWhole(std::string_view bytes) {
  Frame f;
  auto st = Unmarshal(bytes, f);
  if (!st) return fail(Error("protocol: malformed frame: " + st.error().message(), st.error()));
  // The document null parses and leaves the frame at its defaults, so it is refused here for its
  // type, not as malformed.
  if (trim_space(f.Type).empty()) return fail(ErrFrameWithoutType());
  return f;
}

// Puts the string at [begin, end) of `buf` into `out` without copying it: the buffer itself
// is cut down to it (its tail dropped, the rest moved to the front).
void takeSpan(std::string& buf, size_t begin, size_t end, std::string& out) {
  // The tail must go first: both offsets refer to the uncut buffer, and erasing the front would
  // shift `end`. Views into `buf` no longer point at their text after this call.
  buf.resize(end);
  buf.erase(0, begin);
  out = std::move(buf);
}

// Offset of `part` (a view into `whole`) within it.
size_t offsetIn(std::string_view whole, std::string_view part) {
  // The subtraction is valid only when both views lie in the same buffer.
  return static_cast<size_t>(part.data() - whole.data());
}

// The frame with its raw members (payload, data) kept as text spans instead of tree nodes.
// `owned` is the buffer behind `bytes` when the caller gives it up.
Result<Frame> decodeFrame(std::string_view bytes, std::string* owned) {
  // The order must match raws[] below, since taken[k] is stored through raws[k].
  static const std::vector<std::string_view> kRawKeys{"payload", "data"};
  auto split = json::split_object(bytes, kRawKeys, false);
  if (!split) return decodeWhole(bytes);
  Frame f;
  // On failure the partly filled frame is dropped and the full text is read afresh, so the error
  // describes the text the caller passed.
  if (auto st = Unmarshal(split->rest, f); !st) return decodeWhole(bytes);
  if (trim_space(f.Type).empty()) return fail(ErrFrameWithoutType());
  json::Raw* raws[] = {&f.Payload, &f.Data};
  // The larger raw member takes the buffer when there is one to take; the other is copied.
  size_t steal = 2;
  if (owned != nullptr) {
    size_t best = 0;
    for (size_t k = 0; k < 2; ++k) {
      if (split->taken[k] && split->taken[k]->size() > best) {
        best = split->taken[k]->size();
        steal = k;
      }
    }
  }
  // Copies come before the buffer is cut, because the spans point into it.
  for (size_t k = 0; k < 2; ++k) {
    if (split->taken[k] && k != steal) raws[k]->text = std::string(*split->taken[k]);
  }
  if (steal < 2) {
    const size_t begin = offsetIn(bytes, *split->taken[steal]);
    const size_t end = begin + split->taken[steal]->size();
    takeSpan(*owned, begin, end, raws[steal]->text);
  }
  return f;
}

// The order must match fields[] in unmarshalPrint.
const std::vector<std::string_view>& printBlobKeys() {
  static const std::vector<std::string_view> keys{"pdf_base64", "text", "raw_base64"};
  return keys;
}

// A print payload with its documents read from spans of the text; `owned` as for frames.
Status unmarshalPrint(std::string_view text, std::string* owned, PrintPayload& out) {
  auto split = json::split_object(text, printBlobKeys(), true);
  // The explicit template argument selects the generic reader. A plain call would pick the
  // PrintPayload overload, which leads straight back here.
  if (!split) return Unmarshal<PrintPayload>(text, out);
  PrintPayload& p = out;
  if (auto st = Unmarshal<PrintPayload>(split->rest, p); !st) {
    return Unmarshal<PrintPayload>(text, out);  // the parser's own words for the whole text
  }
  std::string* fields[] = {&p.PDFBase64, &p.Text, &p.RawBase64};
  // The largest member that reads as its own bytes can take the buffer as it is.
  size_t steal = 3;
  if (owned != nullptr) {
    size_t best = 0;
    for (size_t k = 0; k < 3; ++k) {
      const auto& v = split->taken[k];
      // A string with escapes cannot be used, since its bytes in the text differ from its value.
      // Neither can null, which has no string to take.
      if (v && *v != "null" && v->size() > best && json::plain_string(*v)) {
        best = v->size();
        steal = k;
      }
    }
  }
  // This loop can still fall back to the full text, so the buffer is cut only after it.
  for (size_t k = 0; k < 3; ++k) {
    const auto& v = split->taken[k];
    if (!v || *v == "null" || k == steal) continue;  // null keeps what the record held
    if (!json::unquote(*v, *fields[k])) return Unmarshal<PrintPayload>(text, out);
  }
  if (steal < 3) {
    // For {"text":"abc"} the span with its quotes starts at offset 8 and has 5 bytes, so begin is
    // 9 and end is 9 + 5 - 2 = 12, which leaves abc.
    const size_t begin = offsetIn(text, *split->taken[steal]) + 1;  // inside the quotes
    const size_t end = begin + split->taken[steal]->size() - 2;
    takeSpan(*owned, begin, end, *fields[steal]);
  }
  return {};
}

}  // namespace

Result<Frame> Decode(std::string_view bytes) { return decodeFrame(bytes, nullptr); }

// The view and the pointer name the same string. It is consumed only if a raw member takes it; the
// view must not be used after that.
Result<Frame> Decode(std::string&& bytes) { return decodeFrame(bytes, &bytes); }

Status Unmarshal(std::string_view text, PrintPayload& out) {
  return unmarshalPrint(text, nullptr, out);
}

Status Unmarshal(std::string&& text, PrintPayload& out) {
  return unmarshalPrint(text, &text, out);
}

Status PayloadInto(json::Raw&& payload, PrintPayload& target) {
  // An absent payload is not an error here; the text null is not empty and goes on to the reader.
  if (payload.empty()) return {};
  return unmarshalPrint(payload.text, &payload.text, target);
}

Frame NewResult(const std::string& id, const std::optional<json::OJson>& data) {
  Frame f;
  f.Type = "result";
  f.ID = id;
  f.OK = true;
  // An unset optional gives no data key, while a JSON null is written as "data":null.
  if (data) {
    try {
      f.Data.text = json::dump(*data);
    } catch (const std::exception&) {
      // A value the writer refuses leaves the result without data; it still reports success.
      f.Data.text.clear();
    }
  }
  return f;
}

Frame NewResult(const std::string& id) { return NewResult(id, std::nullopt); }

Frame NewErrorResult(const std::string& id, const std::optional<Error>& err) {
  Frame f;
  f.Type = "result";
  f.ID = id;
  f.OK = false;
  // The writer omits an empty error, so an Error with an empty message yields a failure frame
  // without that key.
  f.Error = err ? err->message() : "unknown error";
  return f;
}

}  // namespace edge::protocol
