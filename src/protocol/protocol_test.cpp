/*
 * Checks the protocol records against exact JSON text, both ways, and checks the wording of
 * errors. The first tests pin the bytes of frames, the rules for missing, null and wrongly typed
 * members, and the limits on nesting and integers. The SplitReading tests then compare the fast
 * paths with the plain one: the same input goes through the generic reader or the tree writer, and
 * both outcomes are reduced to strings that must be equal. Buffer addresses are compared as well,
 * to show that a given-up string is reused and not copied.
 */
#include "protocol/protocol.h"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

#include "base/text.h"

namespace edge::protocol {
namespace {

// Encodes a frame that is expected to be valid. A refusal is recorded as a failure and gives an
// empty string, so the test goes on and its comparison fails too.
std::string encode(const Frame& f) {
  auto bytes = Encode(f);
  // The streamed part is evaluated only when the check fails, so error() is never called on a
  // result that holds a value.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes.value_or("");
}

// Decodes from a view, so the text is copied, not taken over. On failure it records the error and
// returns an empty frame, which lets the remaining checks run.
Frame decode(std::string_view text) {
  auto f = Decode(text);
  EXPECT_TRUE(f.has_value()) << text << ": " << f.error().message();
  return f.value_or(Frame{});
}

// Compares whole strings, so a change in key order, in omission or in escaping shows up here.
TEST(Encode, ExactBytesOfTheAgentsFrames) {
  Frame hello;
  hello.Type = "hello";
  hello.AgentVersion = "2026.11.14-9a6b6b18c6";
  hello.Capabilities = {"print", "cashdro"};
  // The second printer's false flag must vanish from the output, while the first one's true is
  // written.
  hello.Printers = {{"EPSON TM-T20", true}, {"PDF", false}};
  hello.Hostname = "CAJA-01";
  hello.Platform = "windows/amd64";
  hello.Protocol = Version;
  EXPECT_EQ(encode(hello),
            R"({"type":"hello","agent_version":"2026.11.14-9a6b6b18c6","capabilities":["print","cashdro"],)"
            R"("printers":[{"name":"EPSON TM-T20","default":true},{"name":"PDF"}],"hostname":"CAJA-01",)"
            R"("platform":"windows/amd64","protocol":1})");

  Frame hb;
  hb.Type = "heartbeat";
  // 1794684500 seconds are 20771 days and 70100 seconds; the remainder is 19:28:20.
  hb.TS = rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(1794684500)));
  EXPECT_EQ(encode(hb), R"({"type":"heartbeat","ts":"2026-11-14T19:28:20Z"})");

  json::OJson data = {{"printer", "EPSON <80>"}, {"copies", 2}, {"ok", true}};
  EXPECT_EQ(encode(NewResult("c-1", data)),
            R"({"type":"result","id":"c-1","ok":true,"data":{"printer":"EPSON \u003c80\u003e","copies":2,"ok":true}})");
  EXPECT_EQ(encode(NewErrorResult("c-2", Error("print: printer \"X\" & co"))),
            R"({"type":"result","id":"c-2","ok":false,"error":"print: printer \"X\" \u0026 co"})");
  EXPECT_EQ(encode(NewErrorResult("c-3", std::nullopt)),
            R"({"type":"result","id":"c-3","ok":false,"error":"unknown error"})");

  Frame empty_type;
  EXPECT_EQ(Marshal(empty_type), R"({"type":""})") << "Marshal writes what Encode refuses";
}

// An empty device still shows its keys, apart from branch_id and config, which are left out when
// empty.
TEST(Encode, DeviceInfoAlwaysWritesItsKeys) {
  Frame welcome;
  welcome.Type = "welcome";
  welcome.Device = DeviceInfo{};
  EXPECT_EQ(encode(welcome),
            R"({"type":"welcome","device":{"id":"","name":"","kind":"","addon_key":"","device_key":"",)"
            R"("heartbeat_interval_seconds":0}})");

  // The values are positional, so they depend on the order of the fields in DeviceInfo.
  DeviceInfo d{"d1", "Caja 1", "workstation", "pos", "dk", "b7", json::Json::object(), 25};
  EXPECT_EQ(Marshal(d),
            R"({"id":"d1","name":"Caja 1","kind":"workstation","addon_key":"pos","device_key":"dk",)"
            R"("branch_id":"b7","heartbeat_interval_seconds":25})")
      << "an empty config is left out";
  // The config's own keys come out sorted, not in the order given here, and the floating 1.0 is
  // written as 1.
  d.Config = json::Json{{"printer", "EPSON"}, {"insecure_tls", false}, {"copies", 1.0}};
  EXPECT_EQ(Marshal(d),
            R"({"id":"d1","name":"Caja 1","kind":"workstation","addon_key":"pos","device_key":"dk",)"
            R"("branch_id":"b7","config":{"copies":1,"insecure_tls":false,"printer":"EPSON"},)"
            R"("heartbeat_interval_seconds":25})");
}

// Both directions must refuse the type, and with the same message.
TEST(Frames, TypeOfOnlyWhiteSpaceIsRefused) {
  // The last entry is a UTF-8 no-break space, so trimming has to know more than ASCII blanks.
  const char* types[] = {"", "  ", "\t\n", "\xc2\xa0"};
  for (const char* t : types) {
    Frame f;
    f.Type = t;
    auto enc = Encode(f);
    ASSERT_FALSE(enc.has_value()) << quote(t);
    EXPECT_EQ(enc.error().message(), "protocol: frame without type");
    EXPECT_TRUE(enc.error().is(ErrFrameWithoutType()));

    auto dec = Decode(json::dump(json::OJson{{"type", t}, {"id", "1"}}));
    ASSERT_FALSE(dec.has_value()) << quote(t);
    EXPECT_EQ(dec.error().message(), "protocol: frame without type");
  }
  // These three parse without trouble and yield no type: no key at all, a null document, and a
  // null member. They must not be reported as malformed.
  for (const char* text : {"{}", "null", R"({"id":"x","type":null})"}) {
    auto dec = Decode(text);
    ASSERT_FALSE(dec.has_value()) << text;
    EXPECT_EQ(dec.error().message(), "protocol: frame without type") << text;
  }
  // The type is kept as received, blanks included.
  EXPECT_EQ(decode(R"({"type":" hello "})").Type, " hello ");
}

// Covers text that does not parse, documents that are not objects, and members of the wrong type.
// All must carry the malformed prefix with some detail after it.
TEST(Frames, MalformedFrames) {
  const char* cases[] = {"", "{", "not json", R"({"type":"command",})", "[1,2]", "\"command\"",
                         R"({"type":5})", R"({"type":"command","timeout_ms":"10"})",
                         R"({"type":"result","ok":"true"})", R"({"type":"hello","protocol":1.5})",
                         R"({"type":"welcome","device":[]})", R"({"type":"hello","printers":{}})"};
  for (const char* text : cases) {
    auto dec = Decode(text);
    ASSERT_FALSE(dec.has_value()) << text;
    EXPECT_TRUE(dec.error().message().starts_with("protocol: malformed frame: ")) << dec.error().message();
    EXPECT_GT(dec.error().message().size(), std::string("protocol: malformed frame: ").size());
    // A caller has to be able to tell a malformed frame from one that only lacks its type.
    EXPECT_FALSE(dec.error().is(ErrFrameWithoutType()));
  }
}

// The target starts with values of its own, so an unwanted reset or overwrite is visible.
TEST(Frames, PayloadAbsentOrNullLeavesTheTargetAlone) {
  PrintPayload target;
  target.Copies = 3;
  target.Printer = "kept";

  Frame none = decode(R"({"type":"command","id":"1","kind":"print"})");
  EXPECT_TRUE(none.Payload.empty());
  ASSERT_TRUE(none.PayloadInto(target));
  EXPECT_EQ(target.Copies, 3);

  // The text null is not an empty payload. It is parsed, and it is the reader's null rule that
  // leaves the target alone; the frame also writes it back as null.
  Frame null_payload = decode(R"({"type":"command","id":"1","kind":"print","payload":null})");
  EXPECT_EQ(null_payload.Payload.text, "null");
  ASSERT_TRUE(null_payload.PayloadInto(target));
  EXPECT_EQ(target.Copies, 3);
  EXPECT_EQ(target.Printer, "kept");
  EXPECT_EQ(encode(null_payload), R"({"type":"command","id":"1","kind":"print","payload":null})");

  // The frame itself decodes, because the payload is kept as text. The wrong type surfaces only
  // when the payload is read into a record, and without the frame prefix.
  Frame bad = decode(R"({"type":"command","payload":{"copies":"two"}})");
  auto st = bad.PayloadInto(target);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("json: cannot unmarshal string")) << st.error().message();
  Frame array = decode(R"({"type":"command","payload":[1]})");
  EXPECT_FALSE(array.PayloadInto(target).has_value());
}

// Decoding must keep the payload's bytes exactly, while encoding may compact them.
TEST(Frames, RawPayloadIsKeptVerbatim) {
  // Double blanks, a line break, a trailing zero, a 23-digit integer and both spellings of < would
  // each change if the text went through a tree of numbers and strings.
  const std::string payload =
      "{\"amount\": 1.50,  \"copies\": 2, \"big\": 12345678901234567890123,\n \"text\":\"a\\u003cb <c>\"}";
  // The blanks around the payload lie outside its span and must not appear in the kept text.
  const std::string text = R"({"type":"command","id":"c9","kind":"print","payload": )" + payload +
                           R"( ,"timeout_ms":5000})";
  Frame f = decode(text);
  EXPECT_EQ(f.Type, "command");
  EXPECT_EQ(f.ID, "c9");
  EXPECT_EQ(f.Kind, "print");
  EXPECT_EQ(f.TimeoutMS, 5000);
  EXPECT_EQ(f.Payload.text, payload);
  // Compacting drops the blanks and escapes the bare angle brackets, yet 1.50 and the long integer
  // keep their digits.
  EXPECT_EQ(encode(f),
            R"({"type":"command","id":"c9","kind":"print","payload":{"amount":1.50,"copies":2,)"
            R"("big":12345678901234567890123,"text":"a\u003cb \u003cc\u003e"},"timeout_ms":5000})");

  // A raw member may be any JSON value, not only an object.
  for (const char* v : {"\"just text\"", "[1, 2 ,3]", "-0.10", "true", "{}"}) {
    Frame g = decode(std::string(R"({"type":"result","data":)") + v + "}");
    EXPECT_EQ(g.Data.text, v);
  }
}

// An absent or null ok stays unset, which differs from false, though neither counts as success.
TEST(Frames, OkIsTriState) {
  struct Case {
    const char* text;
    std::optional<bool> ok;
    bool succeeded;
  };
  // The last two rows have ok set to true and still do not succeed: one is a command, the other
  // spells the type with a capital.
  const Case cases[] = {
      {R"({"type":"result","id":"1"})", std::nullopt, false},
      {R"({"type":"result","id":"1","ok":null})", std::nullopt, false},
      {R"({"type":"result","id":"1","ok":true})", true, true},
      {R"({"type":"result","id":"1","ok":false})", false, false},
      {R"({"type":"command","id":"1","ok":true})", true, false},
      {R"({"type":"Result","id":"1","ok":true})", true, false},
  };
  for (const auto& c : cases) {
    Frame f = decode(c.text);
    EXPECT_EQ(f.OK, c.ok) << c.text;
    EXPECT_EQ(f.Succeeded(), c.succeeded) << c.text;
  }
  EXPECT_TRUE(NewResult("x").Succeeded());
  EXPECT_FALSE(NewErrorResult("x", Error("boom")).Succeeded());
  EXPECT_EQ(NewErrorResult("x", Error("boom")).OK, false);
}

TEST(Frames, NewResultData) {
  EXPECT_EQ(encode(NewResult("a")), R"({"type":"result","id":"a","ok":true})");
  EXPECT_EQ(encode(NewResult("a", std::nullopt)), R"({"type":"result","id":"a","ok":true})");
  // The writer refuses NaN, so the result loses its data but keeps ok.
  Frame nan = NewResult("b", json::OJson{{"v", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_TRUE(nan.Data.empty());
  EXPECT_TRUE(nan.Succeeded());
  EXPECT_EQ(encode(nan), R"({"type":"result","id":"b","ok":true})");
  EXPECT_EQ(encode(NewResult("c", json::OJson("pong"))), R"({"type":"result","id":"c","ok":true,"data":"pong"})");
  // A JSON null is data like any other value, unlike the unset optional above, which writes no
  // key.
  EXPECT_EQ(encode(NewResult("d", json::OJson(nullptr))), R"({"type":"result","id":"d","ok":true,"data":null})");
}

// Key matching ignores case for raw members too, but the payload's own key "A" stays as received.
// The unknown key is skipped without an error.
TEST(Frames, UnknownAndCapitalisedKeys) {
  Frame f = decode(
      R"({"Type":"command","ID":"7","KIND":"ping","Timeout_MS":100,"Payload":{"A": 1},)"
      R"("future_field":{"x":[1,2]},"nonce":"n"})");
  EXPECT_EQ(f.Type, "command");
  EXPECT_EQ(f.ID, "7");
  EXPECT_EQ(f.Kind, "ping");
  EXPECT_EQ(f.TimeoutMS, 100);
  EXPECT_EQ(f.Payload.text, R"({"A": 1})");
  EXPECT_EQ(f.Nonce, "n");

  // The exact spelling wins over another case of the same key.
  EXPECT_EQ(decode(R"({"TYPE":"upper","type":"exact"})").Type, "exact");
}

// Null counts as absent, while an empty object creates a device with default values.
TEST(Frames, WelcomeDevice) {
  EXPECT_FALSE(decode(R"({"type":"welcome"})").Device.has_value());
  EXPECT_FALSE(decode(R"({"type":"welcome","device":null})").Device.has_value());
  Frame empty = decode(R"({"type":"welcome","device":{}})");
  ASSERT_TRUE(empty.Device.has_value()) << "present but empty differs from absent";
  EXPECT_EQ(*empty.Device, DeviceInfo{});

  Frame w = decode(
      R"({"type":"welcome","server_time":"2026-11-14T19:28:20Z","device":{"id":"d1","name":"Caja",)"
      R"("kind":"workstation","addon_key":"pos","device_key":"k","branch_id":"b1",)"
      R"("config":{"printer":"EPSON","insecure_tls":false,"n":{"x":1}},"heartbeat_interval_seconds":15,)"
      R"("extra":true}})");
  ASSERT_TRUE(w.Device.has_value());
  EXPECT_EQ(w.ServerTime, "2026-11-14T19:28:20Z");
  EXPECT_EQ(w.Device->ID, "d1");
  EXPECT_EQ(w.Device->BranchID, "b1");
  EXPECT_EQ(w.Device->HeartbeatIntervalSeconds, 15);
  ASSERT_TRUE(w.Device->Config.has_value());
  EXPECT_EQ((*w.Device->Config)["printer"], "EPSON");
  EXPECT_EQ((*w.Device->Config)["n"]["x"], 1);
}

// Sets all the members to values other than their defaults, so one that a writer or reader forgets
// breaks the round trip. The three lines use different sets of fields, which exercises the
// omissions inside a ticket.
PrintPayload full_payload() {
  PrintPayload p;
  p.PDFBase64 = "JVBERi0=";
  p.URL = "https://x/t.pdf?a=1&b=2";
  p.Text = "hola";
  p.Printer = "EPSON";
  p.Copies = 2;
  // The angle brackets make the title depend on escaping when written and on unescaping when read.
  p.Title = "Ticket <1>";
  p.Ticket = Ticket{"Mesa 4",
                    {{"text", "Caf\xc3\xa9", "", "", "", "center", true, 2},
                     {"pair", "", "Total", "12,50 \xe2\x82\xac", "", "", false, 0},
                     {"qr", "", "", "", "https://x", "", false, 0}}};
  p.RawBase64 = "G0A=";
  p.Profile = "epson-80";
  p.OpenDrawer = true;
  return p;
}

// The text is checked first and then read back; the defaulted == compares the records member by
// member, ticket lines included.
TEST(Records, PrintPayloadRoundTrip) {
  PrintPayload p = full_payload();
  const std::string want =
      R"({"pdf_base64":"JVBERi0=","url":"https://x/t.pdf?a=1\u0026b=2","text":"hola","printer":"EPSON",)"
      R"("copies":2,"title":"Ticket \u003c1\u003e","ticket":{"title":"Mesa 4","lines":[)"
      "{\"kind\":\"text\",\"text\":\"Caf\xc3\xa9\",\"align\":\"center\",\"bold\":true,\"size\":2},"
      "{\"kind\":\"pair\",\"left\":\"Total\",\"right\":\"12,50 \xe2\x82\xac\"},"
      R"({"kind":"qr","data":"https://x"}]},"raw_base64":"G0A=","profile":"epson-80","open_drawer":true})";
  EXPECT_EQ(Marshal(p), want);
  PrintPayload back;
  ASSERT_TRUE(Unmarshal(want, back));
  EXPECT_EQ(back, p);

  EXPECT_EQ(Marshal(PrintPayload{}), "{}");
  PrintPayload empty_back;
  // Reading {} must not reset what the record already held, so the 9 has to survive.
  empty_back.Copies = 9;
  ASSERT_TRUE(Unmarshal("{}", empty_back));
  EXPECT_EQ(empty_back.Copies, 9);
}

// Also checks that a ticket's keys match whatever their case, as with "Title" and "TEXT".
TEST(Records, TicketRoundTrip) {
  EXPECT_EQ(Marshal(Ticket{}), R"({"lines":null})");
  Ticket t;
  ASSERT_TRUE(Unmarshal(R"({"Title":"T","lines":null})", t));
  EXPECT_EQ(t.Title, "T");
  EXPECT_TRUE(t.Lines.empty());

  Ticket with_lines;
  // The null in the middle must keep its slot. If it were dropped, the line with x would move to
  // index 1.
  ASSERT_TRUE(Unmarshal(R"({"lines":[{"kind":"sep"},null,{"TEXT":"x","size":3}]})", with_lines));
  ASSERT_EQ(with_lines.Lines.size(), 3u);
  EXPECT_EQ(with_lines.Lines[0].Kind, "sep");
  EXPECT_EQ(with_lines.Lines[1], TicketLine{});
  EXPECT_EQ(with_lines.Lines[2].Text, "x");
  EXPECT_EQ(with_lines.Lines[2].Size, 3);

  PrintPayload p;
  ASSERT_TRUE(Unmarshal(R"({"ticket":{"title":"T","lines":[{"text":"a"}]}})", p));
  ASSERT_TRUE(p.Ticket.has_value());
  EXPECT_EQ(Marshal(*p.Ticket), R"({"title":"T","lines":[{"text":"a"}]})");
  PrintPayload no_ticket;
  ASSERT_TRUE(Unmarshal(R"({"ticket":null})", no_ticket));
  EXPECT_FALSE(no_ticket.Ticket.has_value());

  TicketLine bad;
  EXPECT_FALSE(Unmarshal(R"({"bold":"yes"})", bad).has_value());
  // A fraction is refused, not rounded, for an integer member.
  EXPECT_FALSE(Unmarshal(R"({"size":2.5})", bad).has_value());
}

TEST(Records, OtherPayloads) {
  CashdroPayload c;
  ASSERT_TRUE(Unmarshal(R"({"operation":"pay","params":{"amount":"1250","b":"x"},"timeout_ms":30000})", c));
  EXPECT_EQ(c.Operation, "pay");
  EXPECT_EQ(c.Params.at("amount"), "1250");
  EXPECT_EQ(c.TimeoutMS, 30000);
  EXPECT_EQ(Marshal(c), R"({"operation":"pay","params":{"amount":"1250","b":"x"},"timeout_ms":30000})");
  EXPECT_EQ(Marshal(CashdroPayload{}), R"({"operation":""})");
  CashdroPayload bad;
  // Params maps strings to strings, so a bare number is an error and is not converted.
  EXPECT_FALSE(Unmarshal(R"({"params":{"amount":1250}})", bad).has_value());

  TerminalPayload t;
  ASSERT_TRUE(Unmarshal(R"({"operation":"sale","params":{"z":1,"a":[true]}})", t));
  // Terminal params take values of any type and come back with sorted keys, so z and a change
  // places.
  EXPECT_EQ(Marshal(t), R"({"operation":"sale","params":{"a":[true],"z":1}})");
  EXPECT_EQ(Marshal(TerminalPayload{}), R"({"operation":""})");

  OpenURLPayload o;
  ASSERT_TRUE(Unmarshal(R"({"url":"https://pos/?a=1&b=<2>","kiosk":true})", o));
  EXPECT_EQ(Marshal(o), R"({"url":"https://pos/?a=1\u0026b=\u003c2\u003e","kiosk":true})");
  EXPECT_EQ(Marshal(OpenURLPayload{}), R"({"url":""})");
}

// Nesting no real frame has is refused like any other malformed frame: the session logs it and
// reads on, the loopback API answers its bad-request reply.
TEST(Frames, DeepNestingIsAMalformedFrame) {
  // 5000 levels are far past the limit of 128. One frame puts them in the device and the other
  // inside the raw payload, so text that is only kept as a span has to obey the same limit.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  const std::string frames[] = {
      R"({"type":"welcome","device":{"id":"d","config":{"x":)" + deep + "}}}",
      R"({"type":"command","id":"c1","kind":"terminal","payload":{"params":{"p":)" + deep + "}}}",
  };
  for (const auto& text : frames) {
    auto dec = Decode(text);
    ASSERT_FALSE(dec.has_value());
    EXPECT_TRUE(dec.error().message().starts_with("protocol: malformed frame: nesting deeper than 128 levels"))
        << dec.error().message();
  }
  PrintPayload p;
  // About four million opening brackets. The limit must stop the parser at the 129th, which sits
  // at byte 128 counted from zero, before the depth can exhaust the stack.
  auto st = Unmarshal(std::string(4 << 20, '['), p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nesting deeper than 128 levels at byte 128");
  TerminalPayload t;
  // The payload reader applies the limit on its own, also when no frame was decoded before it.
  EXPECT_FALSE(PayloadInto(json::Raw{R"({"params":{"p":)" + deep + "}}"}, t));
}

TEST(Frames, LoneSurrogateEscapesDecodeToTheReplacementCharacter) {
  // Each escape is half of a surrogate pair without its partner. The id is decoded at once and
  // gets U+FFFD, while the payload keeps its escape until it is read into a record.
  Frame f = decode(R"({"type":"command","id":"c-\ud800","kind":"terminal","payload":{"operation":"x\udc00"}})");
  EXPECT_EQ(f.ID, "c-\xEF\xBF\xBD");
  EXPECT_EQ(f.Payload.text, R"({"operation":"x\udc00"})") << "the raw payload stays verbatim";
  TerminalPayload t;
  ASSERT_TRUE(f.PayloadInto(t));
  EXPECT_EQ(t.Operation, "x\xEF\xBF\xBD");
}

// Integers from the wire are 64-bit; the places that have a limit check it after decoding.
TEST(Records, WireIntegersAre64Bit) {
  PrintPayload p;
  // 2147483648 is 2^31, one more than a 32-bit int holds, and 4294967298 is 2^32 + 2, which would
  // shrink to 2 if cut to 32 bits.
  ASSERT_TRUE(Unmarshal(R"({"copies":2147483648,"ticket":{"lines":[{"kind":"feed","size":4294967298}]}})", p));
  EXPECT_EQ(p.Copies, 2147483648);
  ASSERT_TRUE(p.Ticket);
  EXPECT_EQ(p.Ticket->Lines.at(0).Size, 4294967298);
  EXPECT_EQ(Marshal(p), R"({"copies":2147483648,"ticket":{"lines":[{"kind":"feed","size":4294967298}]}})");
  PrintPayload negative;
  ASSERT_TRUE(Unmarshal(R"({"copies":-9223372036854775808})", negative));
  EXPECT_EQ(negative.Copies, std::numeric_limits<int64_t>::min());

  Frame f = decode(R"({"type":"hello","protocol":1099511627776,"timeout_ms":9223372036854775807})");
  EXPECT_EQ(f.Protocol, int64_t{1} << 40);
  EXPECT_EQ(f.TimeoutMS, std::numeric_limits<int64_t>::max());

  PrintPayload over;
  // 9223372036854775808 is 2^63, one past the largest int64_t, so it must be refused, not wrapped
  // or clamped.
  auto st = Unmarshal(R"({"copies":9223372036854775808})", over);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number 9223372036854775808 into field copies of type int64");
}

// ---- the split reading: large members read as spans of the text ----

// The reading through one tree of the whole text, which Decode must match in every outcome.
Result<Frame> referenceDecode(std::string_view text) {
  // The explicit or deduced record type leads to the generic reader, which never splits the text.
  // The prefix is added by hand to match what Decode returns.
  Frame f;
  if (auto st = Unmarshal<Frame>(text, f); !st) {
    return fail(Error("protocol: malformed frame: " + st.error().message()));
  }
  if (trim_space(f.Type).empty()) return fail(ErrFrameWithoutType());
  return f;
}

// Turns a result into one string for comparison. The raw texts are added because Encode compacts
// them and would hide a difference in blanks; "?" stands in if encoding fails.
std::string outcome(const Result<Frame>& f) {
  if (!f) return "error: " + f.error().message();
  return Encode(*f).value_or("?") + " payload=" + f->Payload.text + " data=" + f->Data.text;
}

// The record is compared only after a success; after an error the message alone counts.
std::string outcome(const Status& st, const PrintPayload& p) {
  if (!st) return "error: " + st.error().message();
  return Marshal(p);
}

// Mixes valid frames with broken ones, since the split reading must agree on errors as well as on
// values.
TEST(SplitReading, FramesReadAsThroughOneTree) {
  // 200 levels go just beyond the nesting limit of 128 inside a payload.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const std::string frames[] = {
      R"({"type":"command","id":"1","kind":"print","payload":{"raw_base64":"QUJD","copies":2}})",
      R"( { "type" : "command" , "payload" : { "a" : [ 1 , 2.50 , -0e3 ] } , "id" : "x" } )",
      R"({"type":"command","payload":null})",
      R"({"type":"result","ok":true,"data":{"b":"<&>"},"id":"r"})",
      R"({"type":"command","PAYLOAD":"upper","Payload":"mixed"})",   // first in key order
      R"({"type":"command","Payload":"mixed","payload":"exact"})",   // exact key wins
      R"({"type":"command","payload":1,"payload":2})",               // the later duplicate
      R"({"type":"command","p\u0061yload":{"k":"escaped key"}})",
      R"({"type":"command","payload":{"t":"\ud800 lone","u":"\u00e9\n"}})",
      "{\"type\":\"command\",\"payload\":{\"t\":\"bad \xff utf-8\"}}",
      "{\"type\":\"comm\xc3\xa9nd\",\"id\":\"\xfe\"}",
      R"({"type":"command","data":[1,{"x":null}],"payload":"both"})",
      R"({"id":"no type","payload":{}})",
      R"({"type":5})",
      R"({"type":"command","payload":{"a":}})",
      R"({"type":"command","payload":{"n":1e999}})",
      R"({"type":"command","payload":{"n":1e-400,"m":-0.5E+2}})",
      R"({"type":"command","payload":{"n":01}})",
      R"({"type":"command","payload":{"s":"ctl )" "\x01" R"("}})",
      R"({"type":"command","payload":{"s":"\x"}})",
      R"({"type":"command","payload":"unterminated})",
      R"({"type":"command"} trailing)",
      R"({"type":"command",})",
      R"({"type":"command","payload":)" + deep + "}",
      "[1,2]",
      "null",
      "",
      "\xEF\xBB\xBF{\"type\":\"bom\"}",
      R"({"type":"command","payload":{"big":1234567890123456789012345}})",
  };
  for (const auto& text : frames) {
    const std::string want = outcome(referenceDecode(text));
    // The view forces copies of the raw members. The temporary string on the next line lets one of
    // them take the buffer, and both must give the same outcome.
    EXPECT_EQ(outcome(Decode(std::string_view(text))), want) << text;
    EXPECT_EQ(outcome(Decode(std::string(text))), want) << text;
  }
}

// The payload holds 65536 letters and data only a few bytes, so the payload is the larger raw
// member. The size also keeps the string on the heap, where a move preserves the address.
TEST(SplitReading, OwnedMessageGivesItsBufferToThePayload) {
  std::string doc = R"({"type":"command","id":"7","kind":"print","payload":{"raw_base64":")" +
                    std::string(1 << 16, 'A') + R"("},"data":"small"})";
  // Taken before the move, because the reference reading needs the text after `doc` has been given
  // up.
  const std::string copy = doc;
  const char* buffer = doc.data();
  auto f = Decode(std::move(doc));
  ASSERT_TRUE(f) << f.error().message();
  // The address is that of the whole message although the payload began further in, because its
  // bytes were shifted to the front of the same buffer.
  EXPECT_EQ(f->Payload.text.data(), buffer) << "the payload took the message's buffer";
  EXPECT_EQ(outcome(f), outcome(referenceDecode(copy)));

  // And the print payload takes that buffer over from the frame in turn.
  PrintPayload p;
  // The letters need no unescaping, so they can be used as they lie and the address stays the same
  // a second time.
  ASSERT_TRUE(PayloadInto(std::move(f->Payload), p));
  EXPECT_EQ(p.RawBase64.data(), buffer);
  EXPECT_EQ(p.RawBase64, std::string(1 << 16, 'A'));
}

// The cases aim at the three members read from spans: escapes, invalid UTF-8, keys that differ
// only in case, duplicates, nulls and wrong types, along with errors elsewhere in the record.
TEST(SplitReading, PrintPayloadsReadAsThroughOneTree) {
  const std::string docs[] = {
      R"({"raw_base64":"QUJD","copies":2,"printer":"Caja"})",
      R"({"text":"a\u00e9\n\"<>\\\/ \ud83d\ude00 \ud800 \udc00x","title":"t"})",
      "{\"text\":\"a\xff\xfe" "b\xc3\xa9\"}",
      R"({"RAW_BASE64":"QQ==","Raw_Base64":"Qg=="})",
      R"({"Raw_base64":"QQ==","raw_base64":"Qg=="})",
      R"({"text":"a","text":"b","pdf_base64":"JVBERg==","PDF_BASE64":"x"})",
      R"({"text":null,"raw_base64":null})",
      R"({"text":5})",
      R"({"TEXT":5,"text":"exact"})",
      R"({"TEXT":5,"Text":"mixed"})",
      R"({"text":["a"]})",
      R"({"raw_base64":{"x":1}})",
      R"({"t\u0065xt":"escaped key"})",
      R"( { "text" : "spaced" , "copies" : 3 , "open_drawer" : true } )",
      R"({"ticket":{"title":"T","lines":[{"kind":"text","text":"<b>"},null]},"text":"x"})",
      R"({"copies":1.5,"text":"x"})",
      R"({"copies":9223372036854775808,"text":"x"})",
      R"({"text":"abc})",
      R"({"text":"x","ticket":{"lines":[{"size":1e999}]}})",
      R"({"text":"x"} {"text":"y"})",
      "{}",
      "null",
      "[]",
      "\"text\"",
      "",
  };
  for (const auto& text : docs) {
    PrintPayload ref;
    // The template argument is needed: without it the overload under test would also supply the
    // expected outcome. The record is passed by reference, so it is already filled when outcome
    // reads it.
    const std::string want = outcome(Unmarshal<PrintPayload>(text, ref), ref);
    PrintPayload viewed;
    EXPECT_EQ(outcome(Unmarshal(text, viewed), viewed), want) << text;
    // A temporary string selects the overload that may cut its text, which is why a copy is passed
    // and `text` stays intact for the next check.
    PrintPayload given_up;
    EXPECT_EQ(outcome(Unmarshal(std::string(text), given_up), given_up), want) << text;
    PrintPayload owned;
    // An empty payload is "absent" and leaves the record as it was.
    EXPECT_EQ(outcome(PayloadInto(json::Raw{text}, owned), owned), text.empty() ? "{}" : want) << text;
  }
}

// Guards the two payload writers against drifting apart when a member is added, moved or omitted
// in only one of them.
TEST(SplitReading, PayloadWriterMatchesTheTreeWriter) {
  PrintPayload full;
  full.PDFBase64 = "JVBERi0xLjc=";
  full.URL = "https://pos/?a=1&b=<2>";
  // Collects what escaping has to handle: an accented letter, a line break, a tab, quotes, a
  // backslash, a control character, U+2028 and a byte that is not valid UTF-8.
  full.Text = "l\u00edne\n\t\"q\" \\ \x01 \xE2\x80\xA8 \xff end";
  full.Printer = "EPSON TM-T20";
  // Copies is omitted only at zero, so a negative count must be written by both writers.
  full.Copies = -3;
  full.Title = "T";
  full.Ticket = Ticket{"Caja", {TicketLine{"row", "", "a", "b", "", "", true, 2}}};
  // Long enough to exercise the path for large strings, and it ends in the non-letter characters
  // of base64.
  full.RawBase64 = std::string(100000, 'Q') + "+/==";
  full.Profile = "escpos80";
  full.OpenDrawer = true;
  // A ticket that is present but empty is still written, as {"lines":null}.
  PrintPayload empty_ticket;
  empty_ticket.Ticket = Ticket{};
  // Here the first key written belongs to a number, so the opening brace has to come from that
  // branch.
  PrintPayload copies_only;
  copies_only.Copies = 2;
  // A long document that needs escaping is copied, escaped, instead of referred to.
  PrintPayload long_text;
  long_text.Text = std::string(10000, 'a') + "<b>";
  long_text.RawBase64 = std::string(10000, 'B');
  for (const PrintPayload& p : {full, PrintPayload{}, empty_ticket, copies_only, long_text}) {
    json::Pieces out;
    // Text already in `out` must stay in front, since the writer appends and does not start
    // afresh.
    out.text() = "prefix:";
    AppendJSON(out, p);
    EXPECT_EQ(out.joined(), "prefix:" + json::dump(ToJSON(p)));
  }
}

}  // namespace
}  // namespace edge::protocol
