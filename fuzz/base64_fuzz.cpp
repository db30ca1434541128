// Base64 of print jobs: the lenient decoder of server payloads and the strict one of the
// loopback API. Properties: any bytes survive encoding and either decoding; where the strict
// decoder accepts a text, the lenient one reads the same bytes from it.
#include <cstdint>

#include "fuzz_util.h"
#include "printing/print_command.h"

using namespace edge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsText(data, size);

  const std::string encoded = printing::encodeStdBase64(in);
  auto strict_back = printing::decodeStdBase64(encoded);
  FUZZ_CHECK(strict_back.has_value() && *strict_back == in, "strict decoding undoes encoding");
  auto lenient_back = printing::decodeBase64(encoded);
  FUZZ_CHECK(lenient_back.has_value() && *lenient_back == in, "lenient decoding undoes encoding");

  auto strict = printing::decodeStdBase64(in);
  auto lenient = printing::decodeBase64(in);
  if (strict) {
    FUZZ_CHECK(lenient.has_value() && *lenient == *strict,
               "the lenient decoder agrees with the strict one");
  }
  return 0;
}
