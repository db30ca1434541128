// JSON rules of the agent, in one place, for every record it reads or writes.
//
// Writing: records keep their declared key order (OJson, insertion-ordered); objects built from
// maps have sorted keys (Json); '<', '>' and '&' inside strings become \u003c, \u003e, \u0026
// (and U+2028/U+2029 are escaped), the way the platform's peers write them; indentation, when
// asked for, is two spaces per level with no newline after the closing brace.
// Reading: unknown keys are ignored; a key is matched exactly first, then without regard to
// ASCII letter case; an absent or null key keeps the default; a value of the wrong type is an
// error. Raw members (a command's payload, a result's data) keep the JSON text of the value.
// Nesting: no document is read, copied between key orders or written deeper than kMaxDepth
// levels, so a hostile peer cannot exhaust the stack (or the memory) with "[[[[...".
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace edge::json {

using Json = nlohmann::json;           // sorted keys
using OJson = nlohmann::ordered_json;  // declared order

// The deepest nesting of objects and arrays accepted anywhere. No real document of the platform
// comes near it (a frame with a ticket is five levels deep); a deeper one is refused as malformed
// before anything is built from it.
inline constexpr int kMaxDepth = 128;

// A JSON value kept as text (compact). Empty text means "absent".
struct Raw {
  std::string text;
  [[nodiscard]] bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

// ---- writing ----

// Serialises with the rules above; indent < 0 writes compact JSON. Floats are spelled like the
// platform's writer (3, 0.5, 1e-7, 1e+21). Throws std::invalid_argument ("json: unsupported
// value: NaN") for a NaN or infinite number, which JSON cannot carry, and for a value nested
// deeper than kMaxDepth. Raw members are compacted (and indented with the document) without
// being re-read, so their numbers keep their spelling.
std::string dump(const OJson& v, int indent = -1);
std::string dump(const Json& v, int indent = -1);
// A value that dump() writes as this raw JSON text (compacted), not as a string.
OJson raw_value(const Raw& raw);
// Strips insignificant white space and applies the string escaping rules. `raw` must be valid
// JSON (it comes from the parser or from our own writer).
std::string compact(std::string_view raw);
// A JSON string literal with the escaping rules: "\"a\\u003cb\"".
std::string quote_string(std::string_view s);

// A document written as a list of pieces for a scattered write: the text written here, and
// long string values that need no escaping (a Base64 document of tens of megabytes) referred to
// where they lie instead of copied. The values referred to must outlive the pieces.
class Pieces {
 public:
  // The text being written; appends go after everything written so far.
  std::string& text() { return chunks_.back().text; }
  // A string literal with the escaping rules, like quote_string.
  void append_quoted(std::string_view s);
  // The document, in order.
  [[nodiscard]] std::vector<std::string_view> views() const;
  [[nodiscard]] std::string joined() const;

 private:
  struct Chunk {
    std::string text;
    std::string_view ref;  // written after `text`
  };
  std::deque<Chunk> chunks_ = std::deque<Chunk>(1);
};
// The same literal appended to `out` (a writer that builds a document without a tree).
void append_quoted(std::string& out, std::string_view s);

// Converts a sorted-key value into an ordered one without changing its (sorted) key order.
// Throws std::invalid_argument for a value nested deeper than kMaxDepth.
OJson to_ordered(const Json& v);
Json to_sorted(const OJson& v);

// ---- reading ----

// Parses one JSON document. The error carries the parser's own description. Bytes that are not
// UTF-8 inside strings, and escapes of lone UTF-16 surrogates ("\ud800" without its pair), are
// read as U+FFFD, as the platform's reader does. A document nested deeper than kMaxDepth is
// refused before it is parsed.
Result<Json> parse(std::string_view text);

// The text of the value stored under each top-level key of an object document, verbatim.
// Empty when `text` is not an object. Used to keep raw members exactly as received.
std::vector<std::pair<std::string, std::string>> top_level_members(std::string_view text);

// ---- large members without a tree ----
// A print job's Base64 or a command's payload can be tens of megabytes; building a tree of them
// (and copying the text of each member again for raw members) multiplies that several times.
// split_object reads such members as spans of the source text and leaves the rest to parse().

// An object document split in two: the members asked for (as the text of their values) and
// the others, as the text of an object that parse() reads the usual way.
struct SplitObject {
  // "{...}" with every member except the ones set aside, verbatim and in their order.
  std::string rest;
  // Per asked key: the verbatim text of the value a Reader would pick for it (exact key first,
  // then the first ASCII case-insensitive match in key order; the last of duplicate keys),
  // pointing into the source; nullopt when the object has no such member.
  std::vector<std::optional<std::string_view>> taken;
};

// Splits an object document whose text is strictly valid JSON, no deeper than kMaxDepth.
// With `strings_only`, a picked value that is neither a string nor null stays in `rest` (so
// a Reader reports its type as usual) and its `taken` is nullopt. Members whose key matches
// an asked key but are not the picked one are dropped: a Reader never looks at them. nullopt
// when the text is anything else (not an object, not valid, too deep, a number parse() would
// refuse): the caller then parses the whole text to get the parser's own verdict.
std::optional<SplitObject> split_object(std::string_view text,
                                        const std::vector<std::string_view>& keys,
                                        bool strings_only);

// The value of a JSON string literal ("\"...\"", quotes included) exactly as parse() reads it
// (escapes decoded, bytes that are not UTF-8 and lone surrogate escapes read as U+FFFD),
// replacing `out`. False when `literal` is not a valid string literal.
bool unquote(std::string_view literal, std::string& out);
// True when a valid string literal reads as its inner bytes unchanged (no escapes, UTF-8):
// its value can then be taken from the source buffer as it is.
bool plain_string(std::string_view literal);

// A read view over one JSON object. Cheap; it points into the Json it was made from, which must
// outlive it.
class Reader {
 public:
  // Fails with "json: cannot unmarshal <kind> into <what>" when `v` is not an object.
  static Result<Reader> object(const Json& v, std::string_view what);
  // Like object() but also keeps the verbatim text of each top-level member for get_raw().
  static Result<Reader> object(const Json& v, std::string_view what, std::string_view source);

  // The value under `key` (exact match first, then ASCII case-insensitive), or nullptr.
  // A null value is returned as nullptr too: null means "keep the default".
  [[nodiscard]] const Json* find(std::string_view key) const;
  [[nodiscard]] bool has_exact(std::string_view key) const;

  [[nodiscard]] Status get(std::string_view key, std::string& out) const;
  [[nodiscard]] Status get(std::string_view key, bool& out) const;
  [[nodiscard]] Status get(std::string_view key, std::optional<bool>& out) const;
  [[nodiscard]] Status get(std::string_view key, int64_t& out) const;
  [[nodiscard]] Status get(std::string_view key, int& out) const;
  [[nodiscard]] Status get(std::string_view key, std::vector<std::string>& out) const;
  [[nodiscard]] Status get(std::string_view key, std::map<std::string, std::string>& out) const;
  // Any JSON value; `out` must be an object: other values fail.
  [[nodiscard]] Status get_object(std::string_view key, std::optional<Json>& out) const;
  // Any JSON value at all, kept as raw text (verbatim when the reader knows the source).
  [[nodiscard]] Status get_raw(std::string_view key, Raw& out) const;

  // A nested record: calls `read(Reader)` when the key holds an object (absent/null: nothing).
  template <class F>
  [[nodiscard]] Status get_record(std::string_view key, F&& read) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    auto r = Reader::object(*v, field_what(key));
    if (!r) return std::unexpected(r.error());
    return read(*r);
  }
  // A list of records: calls `read(Reader, index)` for each element.
  template <class F>
  [[nodiscard]] Status get_records(std::string_view key, bool& present, F&& read) const {
    const Json* v = find(key);
    present = v != nullptr;
    if (v == nullptr) return {};
    if (!v->is_array()) return type_error(*v, key, "array");
    size_t i = 0;
    for (const auto& item : *v) {
      if (item.is_null()) {
        ++i;
        continue;
      }
      auto r = Reader::object(item, field_what(key));
      if (!r) return std::unexpected(r.error());
      if (auto st = read(*r, i); !st) return st;
      ++i;
    }
    return {};
  }

  [[nodiscard]] const Json& value() const { return *obj_; }

 private:
  explicit Reader(const Json* obj) : obj_(obj) {}
  [[nodiscard]] std::string field_what(std::string_view key) const;
  [[nodiscard]] Status type_error(const Json& v, std::string_view key,
                                  std::string_view want) const;
  const Json* obj_;
  std::vector<std::pair<std::string, std::string>> raw_;
};

// "string", "number", "object", ... as a JSON reader names the kind of a value.
std::string kind_name(const Json& v);

}  // namespace edge::json
