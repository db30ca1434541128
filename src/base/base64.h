// Base64 as the platform's peers write it (RFC 4648): the standard ("+/") and URL-safe ("-_")
// alphabets, with or without "=" padding. Decoding follows the platform's own decoder byte for
// byte: line breaks (\r, \n) are skipped, unused trailing bits are ignored, and an error names
// the offset of the first bad byte ("illegal base64 data at input byte 3"), since that text
// reaches whoever sent the data. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace edge::base64 {

enum class Alphabet { kStd, kURL };

// Decodes `text`; with `padded`, the final quantum must be padded to four characters.
[[nodiscard]] Result<std::string> Decode(std::string_view text, Alphabet alphabet = Alphabet::kStd,
                                         bool padded = true);

// Decodes `text` into `out` and returns the number of bytes written (at most
// text.size() / 4 * 3 + 3). `out` may be nullptr, which only checks the text, or text.data()
// itself: each byte is written where the input has been read already, so a document decodes in
// its own buffer. After an error `out` holds an unspecified part of the bytes.
[[nodiscard]] Result<size_t> DecodeTo(std::string_view text, char* out,
                                      Alphabet alphabet = Alphabet::kStd, bool padded = true);

// The standard alphabet with padding.
std::string EncodeStd(std::string_view bytes);
// Encodes the first `n` bytes of `buf` in place: `buf` becomes their standard padded Base64.
void EncodeStdInPlace(std::string& buf, size_t n);

}  // namespace edge::base64
