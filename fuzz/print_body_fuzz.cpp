// The body of a loopback API print request. Properties: a queued job holds one of the printable
// forms, no drawer opening, no URL, at most 99 copies, raw bytes in standard Base64, and no
// cash-drawer command in its raw bytes or its text; a refusal is a 400 or a 403 with a message.
#include <cstdint>

#include "fuzz_util.h"
#include "localapi/localapi.h"
#include "printing/escpos.h"
#include "printing/print_command.h"

using namespace edge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto job = localapi::printJobFromBody(std::string(fuzz::AsText(data, size)));
  if (!job) {
    FUZZ_CHECK(job.error().status == 400 || job.error().status == 403, "refused with 400 or 403");
    FUZZ_CHECK(!job.error().error.empty(), "a refusal says why");
    return 0;
  }
  const protocol::PrintPayload& p = *job;
  FUZZ_CHECK(!p.OpenDrawer, "no drawer opening is queued");
  FUZZ_CHECK(p.URL.empty(), "no URL is queued");
  FUZZ_CHECK(!printing::copiesAboveLimit(p.Copies), "copies within the limit");
  FUZZ_CHECK(fuzz::FindDrawerCommand(p.Text) == std::string::npos, "no drawer command in text");
  if (!p.RawBase64.empty()) {
    auto raw = printing::decodeStdBase64(p.RawBase64);
    FUZZ_CHECK(raw.has_value(), "queued raw bytes are standard Base64");
    FUZZ_CHECK(fuzz::FindDrawerCommand(*raw) == std::string::npos, "no drawer command in bytes");
  }
  (void)protocol::Marshal(p);
  return 0;
}
