/*
 * Turns a template text into a list of pieces that can be filled in many times, with each value
 * escaped for the spot it lands in. Parse walks the text once: a small scanner follows the literal
 * markup, and where a field appears its current state decides whether the field is accepted and
 * which Place is stored with it. Render then needs no scanner; it joins literal and value pairs in
 * order, picks the escaping from the stored Place and appends the tail. The scanner's state lives
 * for one Parse call, and a finished template is not changed by rendering.
 */
#include "enrol/setup_page.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "base/text.h"

namespace edge::enrol {

// Works byte by byte, so multi-byte UTF-8 passes through the default branch unchanged. Both quote
// kinds are replaced, which lets the same result serve in double-quoted and single-quoted
// attributes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;  // U+FFFD
      default: out += c;
    }
  }
  return out;
}

// Returns the quotes as part of the result, so a template writes const v = {{.V}}; with no quotes
// of its own. An empty value gives two quotes, which is still a valid expression.
std::string jsStringLiteral(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast matters: with a signed char, the bytes of "ñ" (0xC3 0xB1) would be negative, match
    // c < 0x20 below and be escaped as control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    // U+2028 and U+2029 end a line in older JavaScript engines, which would end the string.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips two of the sequence's three bytes; the loop's own increment skips the third.
      i += 2;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Quotes of either kind, and the characters that could start "</script>", "<!--" or an
      // entity, never appear as themselves.
      case '"': case '\'': case '<': case '>': case '&': case '`':
        out += fmt::format("\\u{:04x}", c);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Where the scanner stands in the HTML. Parse accepts a field in kText, the two quoted attribute
// states and kScript, and refuses it in the others.
enum class State {
  kText,
  kTagName,
  kTag,
  kAttrName,
  kAfterAttrName,
  kBeforeValue,
  kAttrDoubleQuoted,
  kAttrSingleQuoted,
  kAttrUnquoted,
  kDeclaration,
  kComment,
  kScript,
  kStyle,
};

// Where the scanner stands inside a script; it has meaning only while the HTML state is kScript. A
// field is accepted in kCode alone.
enum class Js { kCode, kDoubleQuoted, kSingleQuoted, kTemplate, kLineComment, kBlockComment };

// Needs i <= s.size(): the subtraction is unsigned and would wrap around for a larger i. The
// scanner calls it with i inside the text.
bool startsWithFold(std::string_view s, size_t i, std::string_view prefix) {
  return s.size() - i >= prefix.size() && equal_fold_ascii(s.substr(i, prefix.size()), prefix);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Attributes whose values the browser reads as URLs, script or style: an escaped value is still
// not harmless there, so the template may not put a field in them.
bool unsafeAttribute(std::string_view name) {
  static constexpr std::string_view kUnsafe[] = {"href",   "src",    "srcset",     "action",
                                                 "formaction", "style", "poster", "background",
                                                 "cite",   "data",   "xlink:href", "ping"};
  // Expects a lower-case name, which the scanner provides. The prefix test covers onclick and the
  // other event handlers without listing them, and also refuses any other name that begins with
  // "on".
  if (name.starts_with("on")) return true;
  return std::find(std::begin(kUnsafe), std::end(kUnsafe), name) != std::end(kUnsafe);
}

// Follows the template through the HTML (and the JavaScript of its <script> elements) far
// enough to know the kind of place each field lands in. The page is our own, written in plain
// HTML; what this scanner does not know (regular-expression literals in scripts, for one) the
// page does not use.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Consumes at least one character at `i`.
  void step(size_t& i) {
    // Needs i < s_.size(), which the loop in Parse checks before each call.
    const char c = s_[i];
    const char next = i + 1 < s_.size() ? s_[i + 1] : '\0';
    switch (state_) {
      case State::kText:
        // Tested before the "<!" branch, because a declaration ends at the first '>' while a
        // comment may contain '>' and runs to "-->".
        if (startsWithFold(s_, i, "<!--")) {
          state_ = State::kComment;
          i += 4;
        } else if (c == '<' && (next == '!' || next == '?')) {
          state_ = State::kDeclaration;
          i += 2;
        } else if (c == '<' && isAlpha(next)) {
          tag_.clear();
          state_ = State::kTagName;
          i += 1;
        } else if (c == '<' && next == '/' && i + 2 < s_.size() && isAlpha(s_[i + 2])) {
          // The leading slash keeps an end tag apart from its start tag: endOfTag sees "/script",
          // matches neither special name and returns to text.
          tag_ = "/";
          state_ = State::kTagName;
          i += 2;
        } else {
          i += 1;
        }
        return;
      case State::kTagName:
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') {
          tag_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          i += 1;
        } else {
          // Leaves i where it is, so the same character is read again in the new state. For "<p>"
          // the '>' ends the name here and then closes the tag in kTag. Other branches that only
          // change the state rely on the same second look.
          state_ = State::kTag;
        }
        return;
      case State::kTag:
        if (c == '>') {
          endOfTag();
          i += 1;
        } else if (isSpace(c) || c == '/') {
          i += 1;
        } else {
          attr_.clear();
          state_ = State::kAttrName;
        }
        return;
      case State::kAttrName:
        if (isSpace(c) || c == '/' || c == '>' || c == '=') {
          state_ = State::kAfterAttrName;
        } else {
          attr_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          i += 1;
        }
        return;
      case State::kAfterAttrName:
        if (isSpace(c)) {
          i += 1;
        } else if (c == '=') {
          state_ = State::kBeforeValue;
          i += 1;
        } else {
          state_ = State::kTag;
        }
        return;
      case State::kBeforeValue:
        if (isSpace(c)) {
          i += 1;
        } else if (c == '"') {
          state_ = State::kAttrDoubleQuoted;
          i += 1;
        } else if (c == '\'') {
          state_ = State::kAttrSingleQuoted;
          i += 1;
        } else if (c == '>') {
          state_ = State::kTag;
        } else {
          state_ = State::kAttrUnquoted;
        }
        return;
      case State::kAttrDoubleQuoted:
      case State::kAttrSingleQuoted:
        if (c == (state_ == State::kAttrDoubleQuoted ? '"' : '\'')) state_ = State::kTag;
        i += 1;
        return;
      case State::kAttrUnquoted:
        if (isSpace(c) || c == '>') {
          state_ = State::kTag;
        } else {
          i += 1;
        }
        return;
      case State::kDeclaration:
        if (c == '>') state_ = State::kText;
        i += 1;
        return;
      case State::kComment:
        if (s_.substr(i).starts_with("-->")) {
          state_ = State::kText;
          i += 3;
        } else {
          i += 1;
        }
        return;
      case State::kStyle:
        if (startsWithFold(s_, i, "</style")) {
          // Continues in kTag rather than kText, so whatever stands before the closing '>' is read
          // as part of the end tag.
          tag_ = "/style";
          state_ = State::kTag;
          i += 7;
        } else {
          i += 1;
        }
        return;
      case State::kScript:
        // The HTML parser ends the script at "</script" whatever the JavaScript around it.
        if (startsWithFold(s_, i, "</script")) {
          // Has to be remembered, since the scanner goes on into ordinary HTML and the final state
          // would no longer show it. A line comment is left out because the end of the script may
          // end it too.
          if (js_ != Js::kCode && js_ != Js::kLineComment) openScriptEnd_ = true;
          tag_ = "/script";
          state_ = State::kTag;
          i += 8;
        } else {
          stepScript(i, c, next);
        }
        return;
    }
  }

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] Js js() const { return js_; }
  [[nodiscard]] const std::string& attribute() const { return attr_; }
  // A script ended inside a JavaScript string or block comment.
  [[nodiscard]] bool openScriptEnd() const { return openScriptEnd_; }

 private:
  void endOfTag() {
    if (tag_ == "script") {
      state_ = State::kScript;
      js_ = Js::kCode;
    } else if (tag_ == "style") {
      state_ = State::kStyle;
    } else {
      state_ = State::kText;
    }
  }

  // Each call moves on by one character through the last line; the two-character tokens and
  // escapes add one more themselves.
  void stepScript(size_t& i, char c, char next) {
    switch (js_) {
      case Js::kCode:
        if (c == '"') {
          js_ = Js::kDoubleQuoted;
        } else if (c == '\'') {
          js_ = Js::kSingleQuoted;
        } else if (c == '`') {
          js_ = Js::kTemplate;
        } else if (c == '/' && next == '/') {
          js_ = Js::kLineComment;
          i += 1;
        } else if (c == '/' && next == '*') {
          js_ = Js::kBlockComment;
          i += 1;
        }
        break;
      case Js::kDoubleQuoted:
      case Js::kSingleQuoted:
      case Js::kTemplate: {
        // A template literal is treated as one string up to its closing backtick, ${...} parts
        // included, so a field inside such a part is refused.
        const char quote = js_ == Js::kDoubleQuoted ? '"' : js_ == Js::kSingleQuoted ? '\'' : '`';
        if (c == '\\') {
          i += 1;  // the escaped character
        } else if (c == quote) {
          js_ = Js::kCode;
        }
        break;
      }
      case Js::kLineComment:
        if (c == '\n') js_ = Js::kCode;
        break;
      case Js::kBlockComment:
        if (c == '*' && next == '/') {
          js_ = Js::kCode;
          i += 1;
        }
        break;
    }
    i += 1;
  }

  std::string_view s_;
  State state_ = State::kText;
  Js js_ = Js::kCode;
  std::string tag_;   // lower case; "/name" for an end tag
  std::string attr_;  // lower case
  bool openScriptEnd_ = false;
};

// Words for the error messages of Parse; several states share one text where the difference would
// not help the template's author.
std::string_view stateName(State s) {
  switch (s) {
    case State::kText: return "text";
    case State::kTagName:
    case State::kTag:
    case State::kAttrName:
    case State::kAfterAttrName: return "a tag";
    case State::kAttrDoubleQuoted:
    case State::kAttrSingleQuoted: return "an attribute value";
    case State::kBeforeValue:  // a value without quotes starts here
    case State::kAttrUnquoted: return "an unquoted attribute value";
    case State::kDeclaration: return "a declaration";
    case State::kComment: return "an HTML comment";
    case State::kScript: return "a script";
    case State::kStyle: return "a style element";
  }
  return "?";
}

bool validField(std::string_view f) {
  if (f.empty() || !isAlpha(f[0])) return false;
  return std::all_of(f.begin(), f.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
}

}  // namespace

// Cuts the text at its actions: each Hole holds the literal before a field, and tail_ what follows
// the last one. The scanner is fed the literal text only, so its state is the same before and
// after a field. The first problem found ends the parse with an error.
Result<PageTemplate> PageTemplate::Parse(std::string_view name, std::string_view text) {
  PageTemplate t;
  t.name_ = std::string(name);
  Scanner scan(text);
  auto error = [&](size_t at, std::string_view what) {
    size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    return fail(fmt::format("template: {}:{}: {}", name, line, what));
  };
  size_t literalStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (!text.substr(i).starts_with("{{")) {
      scan.step(i);
      continue;
    }
    size_t close = text.find("}}", i + 2);
    if (close == std::string_view::npos) return error(i, "unclosed action");
    std::string action = trim_space(text.substr(i + 2, close - i - 2));
    // The length test comes first so that action[0] exists and a name follows the dot. After
    // trimming, "{{ .V }}" passes as ".V", while "{{U}}" and "{{.U | html}}" are refused.
    if (action.size() < 2 || action[0] != '.' || !validField(std::string_view(action).substr(1))) {
      return error(i, fmt::format("unsupported action {}", quote(action)));
    }
    Hole hole;
    hole.literal = std::string(text.substr(literalStart, i - literalStart));
    hole.field = action.substr(1);
    switch (scan.state()) {
      case State::kText:
        hole.place = Place::kText;
        break;
      case State::kAttrDoubleQuoted:
      case State::kAttrSingleQuoted:
        if (unsafeAttribute(scan.attribute())) {
          // In fmt a doubled brace stands for one, so this format prints ".U" as {{.U}}.
          return error(i, fmt::format("{{{{{}}}}} in the {} attribute, whose value is not plain text",
                                      action, scan.attribute()));
        }
        hole.place = Place::kAttribute;
        break;
      case State::kScript:
        if (scan.js() != Js::kCode) {
          return error(i, fmt::format("{{{{{}}}}} inside a JavaScript string or comment", action));
        }
        hole.place = Place::kScript;
        break;
      default:
        return error(i, fmt::format("{{{{{}}}}} inside {}", action, stateName(scan.state())));
    }
    t.holes_.push_back(std::move(hole));
    i = close + 2;
    literalStart = i;
  }
  // Must be checked apart from the state: <script>const s = "</script> finishes in kText and would
  // pass the next test.
  if (scan.openScriptEnd()) return error(text.size(), "a script ends inside a JavaScript string or comment");
  if (scan.state() != State::kText) {
    return error(text.size(), fmt::format("the template ends inside {}", stateName(scan.state())));
  }
  t.tail_ = std::string(text.substr(literalStart));
  return t;
}

// Stops at the first field that cannot be filled and returns the error, so a half-filled page
// never gets out. Entries in `data` that the template does not use are ignored.
Result<std::string> PageTemplate::Render(const PageData& data) const {
  std::string out;
  for (const auto& h : holes_) {
    out += h.literal;
    auto it = data.find(h.field);
    if (it == data.end()) return fail(fmt::format("template: {}: no value for {}", name_, quote(h.field)));
    if (const auto* trusted = std::get_if<TrustedHTML>(&it->second)) {
      if (h.place != Place::kText) {
        return fail(fmt::format("template: {}: trusted markup {} outside HTML text", name_, quote(h.field)));
      }
      out += trusted->html;
      continue;
    }
    const auto& value = std::get<std::string>(it->second);
    out += h.place == Place::kScript ? jsStringLiteral(value) : htmlEscape(value);
  }
  out += tail_;
  return out;
}

Result<PageTemplate> setupTemplate() { return PageTemplate::Parse("setup", kSetupPageTemplate); }

// The keys must match the field names of the template exactly; a field in the template without an
// entry here makes Render fail.
Result<std::string> renderSetupPage(const PageTemplate& tmpl, const setupPageData& d) {
  return tmpl.Render({{"LogoSVG", d.LogoSVG},
                      {"AppName", d.AppName},
                      {"Version", d.Version},
                      {"OS", d.OS},
                      {"ServerURL", d.ServerURL},
                      {"Token", d.Token}});
}

}  // namespace edge::enrol
