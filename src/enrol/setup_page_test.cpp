// The page template engine and its escaping: each value lands escaped for its place, places
// where no escaping is safe are refused when the template is parsed, and the built-in page
// parses, shows every text of the wizard and keeps a hostile server URL inert.
#include "enrol/setup_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_info.h"

namespace edge::enrol {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SetupEscaping, HtmlTextAndAttributes) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  // The explicit length 3 keeps the NUL inside the string. The expected text is split in two
  // because a hex escape takes every hex digit after it, so "\xBDb" would swallow the "b".
  EXPECT_EQ(htmlEscape(std::string("a\0b", 3)), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(htmlEscape("Café — ñandú"), "Café — ñandú");
}

TEST(SetupEscaping, JavaScriptStringLiterals) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"0123abcd", R"("0123abcd")"},
      {R"(a"b'c`d)", R"("a\u0022b\u0027c\u0060d")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"</script><!--", R"("\u003c/script\u003e\u003c!--")"},
      {"a&b", R"("a\u0026b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"ñ€😀", "\"ñ€😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsStringLiteral(c.in), c.out) << c.in;
}

TEST(SetupTemplate, EachFieldIsEscapedForItsPlace) {
  auto t = PageTemplate::Parse("t", R"(<!doctype html><p title="{{.V}}" data-x='{{ .V }}'>{{.V}}</p>)"
                                    R"(<script>const v = {{.V}}; // it's "quoted" here
/* {{.V}} */</script>)");
  // A field inside a JavaScript comment is refused; the same template without it parses.
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), HasSubstr("inside a JavaScript string or comment"));

  t = PageTemplate::Parse("t", R"(<!doctype html><p title="{{.V}}" data-x='{{ .V }}'>{{.V}}</p>)"
                               R"(<script>const s = "}"; const v = {{.V}}; // it's "quoted"
</script><b>{{.Logo}}</b>)");
  ASSERT_TRUE(t) << t.error().message();
  // ASSERT rather than EXPECT, since the lines below index the list. The apostrophe and the quotes
  // in the line comment must not open a string; if they did, the script would count as left open
  // and the parse above would fail.
  ASSERT_EQ(t->holes().size(), 5u);
  EXPECT_EQ(t->holes()[0].place, PageTemplate::Place::kAttribute);
  EXPECT_EQ(t->holes()[1].place, PageTemplate::Place::kAttribute);
  EXPECT_EQ(t->holes()[2].place, PageTemplate::Place::kText);
  EXPECT_EQ(t->holes()[3].place, PageTemplate::Place::kScript);
  EXPECT_EQ(t->holes()[4].place, PageTemplate::Place::kText);

  // Holds both quote kinds, a script end tag and a new script, so one value tries to break out of
  // each of the four places where V is used.
  const std::string hostile = R"(x"'</script><script>alert(1)</script>)";
  auto out = t->Render({{"V", hostile}, {"Logo", TrustedHTML{"<svg></svg>"}}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            R"(<!doctype html><p title="x&#34;&#39;&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;" )"
            R"(data-x='x&#34;&#39;&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;'>)"
            R"(x&#34;&#39;&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>)"
            R"(<script>const s = "}"; const v = "x\u0022\u0027\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e"; // it's "quoted")"
            "\n</script><b><svg></svg></b>");

  // Trusted markup only where HTML text goes; every field needs a value.
  auto trustedInAttr = t->Render({{"V", TrustedHTML{"<i>"}}, {"Logo", TrustedHTML{""}}});
  ASSERT_FALSE(trustedInAttr);
  // V's first place is the title attribute, so rendering fails there before it reaches Logo.
  EXPECT_EQ(trustedInAttr.error().message(), R"(template: t: trusted markup "V" outside HTML text)");
  // V fills the first four places without trouble; the error comes at the fifth, where Logo has no
  // entry.
  auto missing = t->Render({{"V", std::string("v")}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(template: t: no value for "Logo")");
}

TEST(SetupTemplate, PlacesWithoutASafeEscapingAreRefused) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Whole messages are compared, line number included: one newline before the field gives t:2 and
  // two give t:3. In the row with an escaped quote, the string must still count as open after \"
  // or the field would be accepted as code. The last rows cover templates that stop before
  // returning to HTML text.
  const std::vector<Case> cases = {
      {"<a href=\"{{.U}}\">x</a>", "template: t:1: {{.U}} in the href attribute, whose value is not plain text"},
      {"<b onclick=\"go({{.U}})\">x</b>", "template: t:1: {{.U}} in the onclick attribute, whose value is not plain text"},
      {"<b style='color: {{.U}}'>x</b>", "template: t:1: {{.U}} in the style attribute, whose value is not plain text"},
      {"<input value={{.U}}>", "template: t:1: {{.U}} inside an unquoted attribute value"},
      {"<input {{.U}}>", "template: t:1: {{.U}} inside a tag"},
      {"<!-- {{.U}} -->", "template: t:1: {{.U}} inside an HTML comment"},
      {"<style>\nb { color: {{.U}} }</style>", "template: t:2: {{.U}} inside a style element"},
      {"<script>const s = '{{.U}}';</script>", "template: t:1: {{.U}} inside a JavaScript string or comment"},
      {"<script>const s = `a ${ {{.U}} }`;</script>", "template: t:1: {{.U}} inside a JavaScript string or comment"},
      {"<script>\n\nconst s = \"\\\"{{.U}}\";</script>", "template: t:3: {{.U}} inside a JavaScript string or comment"},
      {"<p>{{.U}</p>", "template: t:1: unclosed action"},
      {"<p>{{U}}</p>", "template: t:1: unsupported action \"U\""},
      {"<p>{{.U | html}}</p>", "template: t:1: unsupported action \".U | html\""},
      {"<p title=\"x", "template: t:1: the template ends inside an attribute value"},
      {"<script>const s = \"</script>", "template: t:1: a script ends inside a JavaScript string or comment"},
      {"<script>let a = 1;", "template: t:1: the template ends inside a script"},
  };
  for (const auto& c : cases) {
    auto t = PageTemplate::Parse("t", c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message(), c.error) << c.text;
  }
}

// Filled by position, so the values must follow the member order of setupPageData: logo, name,
// version, system, server URL, token.
setupPageData sampleData(std::string serverUrl) {
  return {TrustedHTML{std::string(kSetupLogoSVG)}, "tarvo-edge-agent", "2026.11.14-9a6b6b18c6", "windows",
          std::move(serverUrl), "00112233445566778899aabbccddeeff"};
}

TEST(SetupPage, TheBuiltInPageHasEveryTextInOrder) {
  auto tmpl = setupTemplate();
  ASSERT_TRUE(tmpl) << tmpl.error().message();
  auto page = renderSetupPage(*tmpl, sampleData("https://tarvo.example.com"));
  ASSERT_TRUE(page) << page.error().message();
  const std::vector<std::string> inOrder = {
      "<html lang=\"es\">",
      "<title>Instalar tarvo-edge-agent</title>",
      "<svg",
      "<h1>Instalar tarvo-edge-agent</h1>",
      "Inicia sesión con tu cuenta Tarvo (windows). Más addons en la org = más habilidades en este equipo.",
      ">URL del servidor<",
      "name=\"server_url\" type=\"text\"",
      "value=\"https://tarvo.example.com\"",
      ">Email<",
      "name=\"email\" type=\"email\"",
      ">Contraseña<",
      "name=\"password\" type=\"password\"",
      ">Impresora (opcional)<",
      "placeholder=\"Dejar en blanco para usar la predeterminada\"",
      "<summary>Hardware dedicado: usar código de emparejamiento</summary>",
      ">Código (opcional; reemplaza email/password)<",
      "name=\"code\"",
      "placeholder=\"XXXX-XXXX\"",
      "Solo para EdgeDevices de hardware (CashDro, etc.). Si pegas un código, se ignora el login.",
      ">Instalar y conectar<",
      "id=\"msg\"",
      "<footer>tarvo-edge-agent 2026.11.14-9a6b6b18c6 — puedes cerrar esta pestaña cuando termine.</footer>",
      "const token = \"00112233445566778899aabbccddeeff\";",
  };
  // Each search starts behind the previous match, so the pieces must appear in this order and
  // without overlap. A text that merely exists earlier in the page does not count.
  size_t at = 0;
  for (const auto& piece : inOrder) {
    size_t found = page->find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found + piece.size();
  }
  // Self-contained: nothing is fetched from anywhere else.
  for (const char* external : {"<link", "src=", "@import", "url(http", "//fonts."}) {
    // These are the ways a page usually pulls in styles, scripts, images or fonts; finding one
    // means the page would load something besides itself.
    EXPECT_THAT(*page, Not(HasSubstr(external))) << external;
  }
}

TEST(SetupPage, AHostileServerUrlStaysInert) {
  auto tmpl = setupTemplate();
  ASSERT_TRUE(tmpl);
  const std::string hostile = R"(https://x"</script><script>window.pwned=1</script><b x=")";
  auto page = renderSetupPage(*tmpl, sampleData(hostile));
  ASSERT_TRUE(page);
  EXPECT_THAT(*page, HasSubstr(
                         R"(value="https://x&#34;&lt;/script&gt;&lt;script&gt;window.pwned=1&lt;/script&gt;&lt;b x=&#34;")"));
  // This text could appear only if the value had been inserted unescaped, as the escaped form has
  // &lt; in place of the '<'.
  EXPECT_THAT(*page, Not(HasSubstr("window.pwned=1</script>")));
  // Counts opening script tags. The page has one of its own; an unescaped server URL would add a
  // second.
  size_t scripts = 0;
  for (size_t p = page->find("<script"); p != std::string::npos; p = page->find("<script", p + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);
}

}  // namespace
}  // namespace edge::enrol
