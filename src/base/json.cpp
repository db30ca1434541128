#include "base/json.h"

#include "base/text.h"

#include <cmath>
#include <stdexcept>

namespace edge::json {
namespace {

void append_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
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

template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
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
      if (indent >= 0 && !c.empty() && (c.front() == '{' || c.front() == '[')) {
        // Re-indent to fit the surrounding document.
        auto parsed = J::parse(c, nullptr, false);
        if (!parsed.is_discarded()) {
          write(out, parsed, indent, depth);
          return;
        }
      }
      out += c;
      return;
    }
    case nlohmann::json::value_t::number_float:
      if (!std::isfinite(v.template get<double>())) {
        // JSON has no NaN or infinity; the platform's writers refuse them too.
        throw std::invalid_argument("json: unsupported value: " + std::to_string(v.template get<double>()));
      }
      out += v.dump();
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

OJson to_ordered(const Json& v) {
  // Json iterates objects in sorted order, so the ordered copy keeps that order.
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      OJson o = OJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_ordered(it.value());
      return o;
    }
    case nlohmann::json::value_t::array: {
      OJson a = OJson::array();
      for (const auto& item : v) a.push_back(to_ordered(item));
      return a;
    }
    default:
      return OJson::parse(v.dump());
  }
}

Json to_sorted(const OJson& v) { return Json::parse(v.dump()); }

Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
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
    std::string key;
    try {
      key = Json::parse(s.substr(kb, i - kb)).get<std::string>();
    } catch (const std::exception&) {
      return {};
    }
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

}  // namespace edge::json
