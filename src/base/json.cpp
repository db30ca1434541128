#include "base/json.h"

#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace edge::json {
namespace {

// Printable ASCII that goes into a string literal as it is.
bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Bytes that a string literal's scanners pass over: printable ASCII but the quote and the
// backslash; with kMarkup also without the three characters the writer escapes for HTML.
template <bool kMarkup>
bool plain_byte(unsigned char c) {
  return kMarkup ? plain_ascii(c) : c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The first index from `i` on whose byte is not plain_byte<kMarkup>, or s.size(). Receipts and
// Base64 documents are long runs of plain bytes: they are passed over sixteen bytes at a time
// with SSE2 (every x86-64 processor has it), else eight at a time in a word (no byte below
// 0x20, none from 0x80, none equal to a stop character), and only the block holding a stop is
// looked at byte by byte.
template <bool kMarkup>
size_t skip_plain(std::string_view s, size_t i) {
  const char* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed compare below 0x20 also catches every byte from 0x80.
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, below),
                                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
    if constexpr (kMarkup) {
      stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    if (_mm_movemask_epi8(stop) != 0) break;
    i += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto has_byte = [&](uint64_t v, unsigned char b) { return has_zero(v ^ (kOnes * b)); };
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    uint64_t stop = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | has_byte(w, '"') | has_byte(w, '\\');
    if constexpr (kMarkup) stop |= has_byte(w, '<') | has_byte(w, '>') | has_byte(w, '&');
    if (stop != 0) break;
    i += 8;
  }
  while (i < n && plain_byte<kMarkup>(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

void append_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs that need no escape go in one append: a Base64 document is one such run.
    size_t run = skip_plain<true>(s, i);
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: copy valid sequences, replace invalid bytes with U+FFFD.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size() || !valid_utf8(s.substr(i, len))) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, len);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += len;
  }
  out += '"';
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// A number the way the platform's writer spells a float64: the shortest text that reads back
// as the same value, in plain decimals (3, 0.1, 100000), or with an exponent below 1e-6 and
// from 1e21 up (1e-7, 1e+21).
void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no NaN or infinity; the platform's writers refuse them too.
    throw std::invalid_argument(std::string("json: unsupported value: ") +
                                (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
  }
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // "1e-07" -> "1e-7": one exponent digit is enough.
  size_t n = text.size();
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
}

// Indents compact JSON text the way the writer indents a whole document, starting at `depth`;
// numbers, key order and escapes stay exactly as written.
void append_indented(std::string& out, std::string_view c, int indent, int depth) {
  bool need_indent = false;
  for (size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    if (need_indent && ch != '}' && ch != ']') {
      need_indent = false;
      ++depth;
      newline(out, indent, depth);
    }
    switch (ch) {
      case '"': {
        size_t b = i++;
        while (i < c.size() && c[i] != '"') i += c[i] == '\\' ? 2 : 1;
        out.append(c.substr(b, i - b + 1));
        break;
      }
      case '{':
      case '[':
        need_indent = true;
        out += ch;
        break;
      case ',':
        out += ch;
        newline(out, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // an empty object or array stays "{}" / "[]"
        } else {
          --depth;
          newline(out, indent, depth);
        }
        out += ch;
        break;
      default:
        out += ch;
    }
  }
}

[[noreturn]] void too_deep() {
  throw std::invalid_argument("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
}

template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
  // A container at `depth` opens level depth + 1. Values from outside never get here deeper
  // (the reader refuses them); the check keeps a value built in code from recursing unbounded.
  if (depth >= kMaxDepth && (v.is_object() || v.is_array())) too_deep();
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        append_escaped(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        write(out, item, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      append_escaped(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary: {
      // A raw member: its text is written as the JSON value it holds.
      const auto& bytes = v.get_binary();
      std::string text(bytes.begin(), bytes.end());
      std::string c = compact(text);
      if (indent >= 0) {
        // Indented to fit the surrounding document, without re-reading it: the value keeps its
        // own number spelling and key order.
        append_indented(out, c, indent, depth);
      } else {
        out += c;
      }
      return;
    }
    case nlohmann::json::value_t::number_float:
      append_float(out, v.template get<double>());
      return;
    default:
      out += v.dump();
      return;
  }
}

}  // namespace

std::string dump(const OJson& v, int indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

std::string dump(const Json& v, int indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

OJson raw_value(const Raw& raw) {
  return OJson::binary(std::vector<std::uint8_t>(raw.text.begin(), raw.text.end()));
}

std::string quote_string(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

void append_quoted(std::string& out, std::string_view s) { append_escaped(out, s); }

void Pieces::append_quoted(std::string_view s) {
  // Short values are cheaper copied than referred to.
  constexpr size_t kReferAbove = 4096;
  const bool plain = s.size() > kReferAbove && skip_plain<true>(s, 0) == s.size();
  if (!plain) {
    append_escaped(text(), s);
    return;
  }
  text() += '"';
  chunks_.back().ref = s;
  chunks_.emplace_back();
  text() += '"';
}

std::vector<std::string_view> Pieces::views() const {
  std::vector<std::string_view> out;
  for (const auto& c : chunks_) {
    if (!c.text.empty()) out.emplace_back(c.text);
    if (!c.ref.empty()) out.push_back(c.ref);
  }
  return out;
}

std::string Pieces::joined() const {
  const auto parts = views();
  size_t n = 0;
  for (auto v : parts) n += v.size();
  std::string out;
  out.reserve(n);
  for (auto v : parts) out.append(v);
  return out;
}

std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c != '"') {
      out += c;
      continue;
    }
    // A string literal: copy it, escaping the HTML-sensitive characters and the two line
    // separators exactly like the writer does, keeping existing escapes untouched.
    out += '"';
    ++i;
    while (i < raw.size()) {
      char d = raw[i];
      if (d == '\\' && i + 1 < raw.size()) {
        out += d;
        out += raw[i + 1];
        i += 2;
        continue;
      }
      if (d == '"') {
        out += '"';
        break;
      }
      if (d == '<') {
        out += "\\u003c";
      } else if (d == '>') {
        out += "\\u003e";
      } else if (d == '&') {
        out += "\\u0026";
      } else if (raw.substr(i, 3) == "\xE2\x80\xA8") {
        out += "\\u2028";
        i += 2;
      } else if (raw.substr(i, 3) == "\xE2\x80\xA9") {
        out += "\\u2029";
        i += 2;
      } else {
        out += d;
      }
      ++i;
    }
  }
  return out;
}

namespace {
// Copies a value between the two object flavours member by member. Scalars are copied as they
// are (no text round trip, which would throw on a string holding bytes that are not UTF-8).
template <class To, class From>
To convert(const From& v, int depth = 0) {
  if (depth >= kMaxDepth && (v.is_object() || v.is_array())) too_deep();
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      To o = To::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = convert<To>(it.value(), depth + 1);
      return o;
    }
    case nlohmann::json::value_t::array: {
      To a = To::array();
      for (const auto& item : v) a.push_back(convert<To>(item, depth + 1));
      return a;
    }
    case nlohmann::json::value_t::string: return To(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return To(v.template get<bool>());
    case nlohmann::json::value_t::number_integer: return To(v.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return To(v.template get<uint64_t>());
    case nlohmann::json::value_t::number_float: return To(v.template get<double>());
    case nlohmann::json::value_t::binary: return To::binary(v.get_binary());
    default: return To();
  }
}
}  // namespace

// Json iterates objects in sorted order, so the ordered copy keeps that order.
OJson to_ordered(const Json& v) { return convert<OJson>(v); }
Json to_sorted(const OJson& v) { return convert<Json>(v); }

namespace {
// Bytes that are not UTF-8 become U+FFFD, as the platform's reader takes them: a file saved in
// a legacy code page still loads, with the odd character replaced.
// Appends the character starting at s[i], or U+FFFD when s[i] does not start a valid UTF-8
// sequence; returns the number of bytes read.
size_t append_char_or_replacement(std::string& out, std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size() || !valid_utf8(s.substr(i, len))) {
    out += "\xEF\xBF\xBD";
    return 1;
  }
  out.append(s.substr(i, len));
  return len;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) i += append_char_or_replacement(out, text, i);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of the "\uXXXX" escape at s[i], or -1 when there is none.
int escaped_unit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int u = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hex_digit(s[k]);
    if (d < 0) return -1;
    u = u * 16 + d;
  }
  return u;
}

// One pass over the text before the parser sees it: refuses nesting deeper than kMaxDepth
// (the parser would build every level first, and the values made from it recurse), and
// rewrites the escape of a lone surrogate to \ufffd, which the platform's reader decodes it to
// while the parser here would refuse the whole document. A high surrogate followed by the
// escape of a low one is a pair and stays. `fixed` is only filled when something was rewritten.
Status prepare(std::string_view s, std::string& fixed) {
  int depth = 0;
  size_t copied = 0;  // s[0, copied) is already in `fixed`
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        if (++depth > kMaxDepth) {
          return fail(fmt::format("nesting deeper than {} levels at byte {}", kMaxDepth, i));
        }
      } else if ((c == '}' || c == ']') && depth > 0) {
        --depth;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    int u = escaped_unit(s, i);
    if (u < 0xD800 || u > 0xDFFF) {
      ++i;  // an ordinary escape: skip the escaped character
      continue;
    }
    if (u <= 0xDBFF) {
      int low = escaped_unit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
    }
    fixed.append(s.substr(copied, i - copied));
    fixed += "\\ufffd";
    copied = i + 6;
    i += 5;
  }
  if (copied > 0) fixed.append(s.substr(copied));
  return {};
}

}  // namespace

Result<Json> parse(std::string_view text) {
  std::string fixed;
  if (auto st = prepare(text, fixed); !st) return std::unexpected(st.error());
  if (!fixed.empty()) text = fixed;
  try {
    if (!valid_utf8(text)) {
      std::string utf8 = replace_invalid_utf8(text);
      return Json::parse(utf8.begin(), utf8.end());
    }
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    if (auto pos = msg.find("] "); pos != std::string::npos && msg.starts_with("[json")) {
      msg = msg.substr(pos + 2);
    }
    return fail(msg);
  }
}

namespace {
void skip_ws(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}
// Moves i past the string literal starting at s[i] == '"'.
void skip_string(std::string_view s, size_t& i) {
  ++i;
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s[i] == '"') {
      ++i;
      return;
    }
    ++i;
  }
}
void skip_value(std::string_view s, size_t& i) {
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      skip_string(s, i);
      if (depth == 0) return;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return;  // end of the enclosing object
      --depth;
      if (depth == 0) {
        ++i;
        return;
      }
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return;
    }
    ++i;
  }
}
}  // namespace

std::vector<std::pair<std::string, std::string>> top_level_members(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  skip_ws(s, i);
  if (i >= s.size() || s[i] != '{') return out;
  ++i;
  while (true) {
    skip_ws(s, i);
    if (i >= s.size() || s[i] != '"') return out;
    size_t kb = i;
    skip_string(s, i);
    auto parsed_key = parse(s.substr(kb, i - kb));
    if (!parsed_key || !parsed_key->is_string()) return {};
    std::string key = parsed_key->get<std::string>();
    skip_ws(s, i);
    if (i >= s.size() || s[i] != ':') return {};
    ++i;
    skip_ws(s, i);
    size_t vb = i;
    skip_value(s, i);
    out.emplace_back(std::move(key), std::string(s.substr(vb, i - vb)));
    skip_ws(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    return out;
  }
}

std::string kind_name(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

Result<Reader> Reader::object(const Json& v, std::string_view what) {
  if (!v.is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into {}", kind_name(v), what));
  }
  return Reader(&v);
}

Result<Reader> Reader::object(const Json& v, std::string_view what, std::string_view source) {
  auto r = object(v, what);
  if (r) r->raw_ = top_level_members(source);
  return r;
}

std::string Reader::field_what(std::string_view key) const {
  return fmt::format("field {}", key);
}

Status Reader::type_error(const Json& v, std::string_view key, std::string_view want) const {
  std::string kind = kind_name(v);
  if (v.is_number()) kind = "number " + v.dump();
  return fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, key, want));
}

bool Reader::has_exact(std::string_view key) const {
  return obj_->find(std::string(key)) != obj_->end();
}

const Json* Reader::find(std::string_view key) const {
  auto it = obj_->find(std::string(key));
  if (it == obj_->end()) {
    for (auto j = obj_->begin(); j != obj_->end(); ++j) {
      if (equal_fold_ascii(j.key(), key)) {
        it = j;
        break;
      }
    }
  }
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

Status Reader::get(std::string_view key, std::string& out) const {
  const Json* v = find(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return type_error(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

Status Reader::get(std::string_view key, bool& out) const {
  const Json* v = find(key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return type_error(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Status Reader::get(std::string_view key, std::optional<bool>& out) const {
  const Json* v = find(key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return type_error(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Status Reader::get(std::string_view key, int64_t& out) const {
  const Json* v = find(key);
  if (v == nullptr) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return type_error(*v, key, "int64");
    }
    out = v->get<int64_t>();
    return {};
  }
  return type_error(*v, key, "int64");
}

Status Reader::get(std::string_view key, int& out) const {
  const Json* v = find(key);
  if (v == nullptr) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) {
      return type_error(*v, key, "int");
    }
    auto n = v->get<int64_t>();
    if (n >= INT32_MIN && n <= INT32_MAX) {
      out = static_cast<int>(n);
      return {};
    }
  }
  return type_error(*v, key, "int");
}

Status Reader::get(std::string_view key, std::vector<std::string>& out) const {
  const Json* v = find(key);
  if (v == nullptr) return {};
  if (!v->is_array()) return type_error(*v, key, "[]string");
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return type_error(item, key, "string");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Status Reader::get(std::string_view key, std::map<std::string, std::string>& out) const {
  const Json* v = find(key);
  if (v == nullptr) return {};
  if (!v->is_object()) return type_error(*v, key, "map[string]string");
  std::map<std::string, std::string> items;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      items[it.key()] = "";
      continue;
    }
    if (!it->is_string()) return type_error(*it, key, "string");
    items[it.key()] = it->get<std::string>();
  }
  out = std::move(items);
  return {};
}

Status Reader::get_object(std::string_view key, std::optional<Json>& out) const {
  const Json* v = find(key);
  if (v == nullptr) return {};
  if (!v->is_object()) return type_error(*v, key, "map[string]any");
  out = *v;
  return {};
}

Status Reader::get_raw(std::string_view key, Raw& out) const {
  // Raw members keep even an explicit null (its four characters).
  auto it = obj_->find(std::string(key));
  if (it == obj_->end()) {
    for (auto j = obj_->begin(); j != obj_->end(); ++j) {
      if (equal_fold_ascii(j.key(), key)) {
        it = j;
        break;
      }
    }
  }
  if (it == obj_->end()) return {};
  for (auto m = raw_.rbegin(); m != raw_.rend(); ++m) {
    if (m->first == it.key()) {
      out.text = m->second;
      return {};
    }
  }
  out.text = dump(*it);
  return {};
}

// ---- large members without a tree ----

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A strict reader of JSON text that builds nothing: it accepts no more than parse() does, so a
// document it passes parses too. Whatever it refuses goes to parse() for the verdict.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void skip_space() {
    while (i_ < s_.size() && json_space(s_[i_])) ++i_;
  }
  [[nodiscard]] size_t pos() const { return i_; }
  [[nodiscard]] bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  [[nodiscard]] bool at_end() const { return i_ == s_.size(); }
  void advance() { ++i_; }

  // One value at nesting `depth` (the levels already open around it).
  bool value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"': return string();
      case '{': return container(depth, '}');
      case '[': return container(depth, ']');
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool string() {
    if (!at('"')) return false;
    ++i_;
    while (i_ < s_.size()) {
      i_ = skip_plain<false>(s_, i_);
      if (i_ >= s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) return false;
      const char e = s_[i_ + 1];
      if (e == 'u') {
        if (i_ + 6 > s_.size()) return false;
        for (size_t k = i_ + 2; k < i_ + 6; ++k) {
          if (hex_digit(s_[k]) < 0) return false;
        }
        i_ += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
      i_ += 2;
    }
    return false;
  }

 private:
  bool container(int depth, char close) {
    if (depth + 1 > kMaxDepth) return false;
    ++i_;
    skip_space();
    if (at(close)) {
      ++i_;
      return true;
    }
    while (true) {
      if (close == '}') {
        if (!string()) return false;
        skip_space();
        if (!at(':')) return false;
        ++i_;
        skip_space();
      }
      if (!value(depth + 1)) return false;
      skip_space();
      if (at(close)) {
        ++i_;
        return true;
      }
      if (!at(',')) return false;
      ++i_;
      skip_space();
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool number() {
    const size_t b = i_;
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      return false;
    }
    bool plain = true;
    if (at('.')) {
      plain = false;
      ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (at('e') || at('E')) {
      plain = false;
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    // The parser reads fractions, exponents and integers beyond 64 bits as doubles and
    // refuses one that overflows. Out of range either way (an underflow the parser would take
    // as 0 included) is left to the parser's verdict.
    if (!plain || i_ - b > 18) {
      double d = 0;
      const auto [end, ec] = std::from_chars(s_.data() + b, s_.data() + i_, d);
      if (ec != std::errc{} || end != s_.data() + i_ || !std::isfinite(d)) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Members of one asked key seen so far: the one a Reader would pick.
struct Pick {
  std::string key;  // the decoded key of the picked member
  size_t member_begin = 0, member_end = 0;  // the whole member ("key":value) in the source
  std::string_view value;
  bool found = false;
};

bool better_key(const std::string& candidate, const Pick& p, std::string_view asked) {
  if (!p.found) return true;
  const bool cand_exact = candidate == asked;
  const bool pick_exact = p.key == asked;
  if (cand_exact != pick_exact) return cand_exact;
  // Same key: the later duplicate wins, as in the parsed object. Otherwise the object's key
  // order (byte order) decides which case-insensitive match comes first.
  return candidate <= p.key;
}

}  // namespace

bool unquote(std::string_view lit, std::string& out) {
  Scanner check(lit);
  if (!check.string() || !check.at_end()) return false;
  std::string_view s = lit.substr(1, lit.size() - 2);
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII runs go in one append: Base64 is nothing else.
    size_t run = skip_plain<false>(s, i);
    out.append(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) break;
    if (s[i] != '\\') {
      i += append_char_or_replacement(out, s, i);
      continue;
    }
    const char e = s[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += e;  // '"', '\\', '/'
      }
      i += 2;
      continue;
    }
    const int u = escaped_unit(s, i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int low = escaped_unit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                             (static_cast<uint32_t>(low) - 0xDC00));
        i += 12;
        continue;
      }
    }
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : static_cast<uint32_t>(u));
    i += 6;
  }
  return true;
}

bool plain_string(std::string_view lit) {
  if (lit.size() < 2) return false;
  std::string_view s = lit.substr(1, lit.size() - 2);
  return s.find('\\') == std::string_view::npos && valid_utf8(s);
}

std::optional<SplitObject> split_object(std::string_view text,
                                        const std::vector<std::string_view>& keys,
                                        bool strings_only) {
  Scanner sc(text);
  sc.skip_space();
  if (!sc.at('{')) return std::nullopt;
  sc.advance();
  sc.skip_space();
  std::vector<Pick> picks(keys.size());
  // Members kept in `rest`, as [begin, end) spans of the source.
  std::vector<std::pair<size_t, size_t>> kept;
  if (sc.at('}')) {
    sc.advance();
  } else {
    std::string key;
    while (true) {
      const size_t mb = sc.pos();
      if (!sc.string()) return std::nullopt;
      const std::string_view key_text = text.substr(mb, sc.pos() - mb);
      sc.skip_space();
      if (!sc.at(':')) return std::nullopt;
      sc.advance();
      sc.skip_space();
      const size_t vb = sc.pos();
      if (!sc.value(1)) return std::nullopt;
      const size_t me = sc.pos();
      const std::string_view value = text.substr(vb, me - vb);
      bool is_asked = false;
      if (!unquote(key_text, key)) return std::nullopt;
      for (size_t k = 0; k < keys.size(); ++k) {
        if (!equal_fold_ascii(key, keys[k])) continue;
        is_asked = true;
        if (better_key(key, picks[k], keys[k])) {
          picks[k] = Pick{key, mb, me, value, true};
        }
        break;
      }
      if (!is_asked) kept.emplace_back(mb, me);
      sc.skip_space();
      if (sc.at('}')) {
        sc.advance();
        break;
      }
      if (!sc.at(',')) return std::nullopt;
      sc.advance();
      sc.skip_space();
    }
  }
  sc.skip_space();
  if (!sc.at_end()) return std::nullopt;

  SplitObject out;
  out.taken.resize(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    const Pick& p = picks[k];
    if (!p.found) continue;
    if (strings_only && p.value.front() != '"' && p.value != "null") {
      kept.emplace_back(p.member_begin, p.member_end);  // the Reader names its type
      continue;
    }
    out.taken[k] = p.value;
  }
  std::sort(kept.begin(), kept.end());
  size_t size = 2;
  for (const auto& [b, e] : kept) size += e - b + 1;
  out.rest.reserve(size);
  out.rest += '{';
  for (size_t m = 0; m < kept.size(); ++m) {
    if (m > 0) out.rest += ',';
    out.rest.append(text.substr(kept[m].first, kept[m].second - kept[m].first));
  }
  out.rest += '}';
  return out;
}

}  // namespace edge::json
