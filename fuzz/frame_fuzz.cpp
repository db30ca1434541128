// Server frames as the session reads them, and the command payloads inside them as the
// dispatcher decodes them. Properties: a frame that decodes encodes again, and that encoding
// reads back to the same encoding; a print payload survives writing and reading unchanged.
#include <cstdint>

#include "fuzz_util.h"
#include "protocol/protocol.h"

using namespace edge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = protocol::Decode(fuzz::AsText(data, size));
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
