// The cash-drawer filter of locally submitted bytes. Properties: no drawer command (ESC p,
// ESC BEL, DLE DC4) is left; nothing is left open at the end for a following copy to finish;
// filtering again changes nothing; only bytes of the input remain, in their order.
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "printing/escpos.h"

using namespace edge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  const std::string out = printing::stripDrawerKick(in);
  FUZZ_CHECK(fuzz::FindDrawerCommand(out) == std::string::npos, "no drawer command survives");
  FUZZ_CHECK(out.empty() || (out.back() != 0x1B && out.back() != 0x10 && out.back() != 0x1D),
             "no command left open at the end");
  // Copies are sent one after another: two of them hold no drawer command either.
  FUZZ_CHECK(fuzz::FindDrawerCommand(out + out) == std::string::npos,
             "no drawer command across copies");
  FUZZ_CHECK(printing::stripDrawerKick(out) == out, "filtering twice changes nothing");
  size_t j = 0;
  for (char c : in) {
    if (j < out.size() && out[j] == c) ++j;
  }
  FUZZ_CHECK(j == out.size(), "the output is the input with bytes taken out");
  return 0;
}
