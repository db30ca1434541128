// The setup wizard's page: one self-contained HTML document (styles, script and the logo inline,
// nothing fetched from elsewhere) compiled into the program, and the small template engine
// that fills it in.
//
// The engine works out where each {{.Field}} of the template lands (HTML text, a quoted
// attribute value, or an expression inside a <script>) when the template is parsed, and escapes
// every value for that place when it is rendered, so a server URL or any other value can never
// end the attribute, the string or the script it sits in. Places where no escaping can be safe
// (inside a JavaScript string or comment, an event-handler, URL or style attribute, an unquoted
// attribute, a comment, a <style>) are refused at parse time. Only a TrustedHTML value is
// inserted as it is, and only into HTML text.
//
// Plain values and pure functions; a parsed PageTemplate may be rendered from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace edge::enrol {

// Markup built into the program (the logo), inserted without escaping.
struct TrustedHTML {
  std::string html;
};

using PageValue = std::variant<std::string, TrustedHTML>;
using PageData = std::map<std::string, PageValue, std::less<>>;

// For HTML text and quoted attribute values: & < > " ' become character references, NUL
// becomes U+FFFD (browsers drop or replace it anyway).
std::string htmlEscape(std::string_view s);
// A complete JavaScript string literal, double quotes included, that is also safe inside an HTML
// <script> element: quotes, backslashes, < > & (so "</script>" and "<!--" cannot appear),
// control characters and the line separators U+2028/U+2029 are written as escapes.
std::string jsStringLiteral(std::string_view s);

class PageTemplate {
 public:
  // Parses `text`; `name` prefixes the error messages ("template: setup:12: ...").
  [[nodiscard]] static Result<PageTemplate> Parse(std::string_view name, std::string_view text);
  // Fills in every field from `data`; a field without a value, or trusted markup outside HTML
  // text, is an error.
  [[nodiscard]] Result<std::string> Render(const PageData& data) const;

  enum class Place { kText, kAttribute, kScript };
  struct Hole {
    std::string literal;  // template text before the field
    std::string field;    // "Token" for {{.Token}}
    Place place = Place::kText;
  };
  [[nodiscard]] const std::vector<Hole>& holes() const { return holes_; }

 private:
  std::string name_;
  std::vector<Hole> holes_;
  std::string tail_;
};

// The page's data, fields in the order the page shows them.
struct setupPageData {
  TrustedHTML LogoSVG;
  std::string AppName;
  std::string Version;
  std::string OS;
  std::string ServerURL;
  std::string Token;
};

// The built-in page template and logo, embedded at build time (setup_page.html, setup_logo.svg).
extern const std::string_view kSetupPageTemplate;
extern const std::string_view kSetupLogoSVG;
// The page a second load of the start URL gets (setup_link_used.html): fixed text, no fields.
extern const std::string_view kSetupLinkUsedPage;

// The built-in template, parsed under the name "setup".
[[nodiscard]] Result<PageTemplate> setupTemplate();
// The page for `data`.
[[nodiscard]] Result<std::string> renderSetupPage(const PageTemplate& tmpl, const setupPageData& data);

}  // namespace edge::enrol
