// Server frames as the session reads them, and the command payloads inside them as the
// dispatcher decodes them. Properties: a frame that decodes encodes again, and that encoding
// reads back to the same encoding; a print payload survives writing and reading unchanged.
#include <cstdint>

#include "fuzz_util.h"
#include "base/text.h"
#include "protocol/protocol.h"

using namespace edge;

namespace {

std::string outcome(const Result<protocol::Frame>& f) {
  if (!f) return "error: " + f.error().message();
  return protocol::Encode(*f).value_or("?") + "|" + f->Payload.text + "|" + f->Data.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto frame = protocol::Decode(text);

  // The split reading (raw members as spans of the text) agrees with one tree of it all.
  protocol::Frame tree;
  Result<protocol::Frame> whole = tree;
  if (auto st = protocol::Unmarshal<protocol::Frame>(text, tree); !st) {
    whole = std::unexpected(st.error());
  } else if (trim_space(tree.Type).empty()) {
    whole = fail(protocol::ErrFrameWithoutType());
  } else {
    whole = tree;
  }
  FUZZ_CHECK(frame.has_value() == whole.has_value(), "split and tree readings accept the same frames");
  if (frame) FUZZ_CHECK(outcome(frame) == outcome(whole), "split and tree readings agree");
  FUZZ_CHECK(outcome(protocol::Decode(std::string(text))) == outcome(frame),
             "a given-up message reads the same");
  protocol::PrintPayload split_print, tree_print;
  const auto split_st = protocol::Unmarshal(text, split_print);
  const auto tree_st = protocol::Unmarshal<protocol::PrintPayload>(text, tree_print);
  FUZZ_CHECK(split_st.has_value() == tree_st.has_value(), "print payloads: same verdict");
  if (split_st) FUZZ_CHECK(split_print == tree_print, "print payloads: same record");
  if (!split_st) FUZZ_CHECK(split_st.error().message() == tree_st.error().message(), "print payloads: same error");
  if (!frame) return 0;

  auto encoded = protocol::Encode(*frame);
  FUZZ_CHECK(encoded.has_value(), "a frame that decodes encodes again");
  auto again = protocol::Decode(*encoded);
  FUZZ_CHECK(again.has_value(), "an encoded frame decodes");
  auto encoded2 = protocol::Encode(*again);
  FUZZ_CHECK(encoded2.has_value() && *encoded2 == *encoded, "encoding a frame is stable");
  (void)frame->Succeeded();

  protocol::PrintPayload print;
  if (frame->PayloadInto(print)) {
    protocol::PrintPayload back;
    FUZZ_CHECK(protocol::Unmarshal(protocol::Marshal(print), back).has_value(),
               "a print payload written by the agent reads again");
    FUZZ_CHECK(back == print, "a print payload survives writing and reading");
  }
  protocol::CashdroPayload cashdro;
  if (frame->PayloadInto(cashdro)) (void)protocol::Marshal(cashdro);
  protocol::TerminalPayload terminal;
  if (frame->PayloadInto(terminal)) (void)protocol::Marshal(terminal);
  protocol::OpenURLPayload open_url;
  if (frame->PayloadInto(open_url)) (void)protocol::Marshal(open_url);

  // The answers to a command echo its id.
  (void)protocol::Encode(protocol::NewErrorResult(frame->ID, Error("x")));
  (void)protocol::Encode(protocol::NewResult(frame->ID));
  return 0;
}
