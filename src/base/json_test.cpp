#include "base/json.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace edge::json {
namespace {

TEST(JsonDump, EscapesLikeThePlatformWriter) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"q\"\\/", R"("q\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xff" "a\xc3", R"("\ufffda\ufffd")"},  // bytes that are not UTF-8
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(OJson(c.in)), c.want) << c.in;
    EXPECT_EQ(quote_string(c.in), c.want) << c.in;
  }
}

// The string scanners pass over plain text a word at a time: a character that needs a look of
// its own must be found wherever it falls in a word, in the writer, the reader and the
// large-string writer alike.
TEST(JsonStrings, SpecialCharactersAreFoundAtEveryOffset) {
  struct Special {
    std::string raw;      // as it stands in the value
    std::string escaped;  // as the writer puts it in a literal
    std::string literal;  // as a literal may carry it to the reader
  };
  const Special specials[] = {
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)", R"(\u0000)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"},
      {"<", R"(\u003c)", "<"},
      {">", R"(\u003e)", ">"},
      {"&", R"(\u0026)", "&"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", R"(\u2028)", "\xe2\x80\xa8"},
      {"\x7f", "\x7f", "\x7f"},  // DEL is plain
  };
  for (size_t len : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{23}, size_t{5000}}) {
    for (size_t at = 0; at < len; at += (at < 24 || at + 24 >= len) ? 1 : 97) {
      for (const auto& sp : specials) {
        SCOPED_TRACE(::testing::Message() << "length " << len << ", at " << at << ", char 0x" << std::hex
                                          << static_cast<int>(static_cast<unsigned char>(sp.raw[0])));
        const std::string before(at, 'a'), after(len - at - 1, 'b');
        const std::string value = before + sp.raw + after;
        const std::string want = "\"" + before + sp.escaped + after + "\"";
        EXPECT_EQ(quote_string(value), want);
        Pieces pieces;
        pieces.append_quoted(value);
        EXPECT_EQ(pieces.joined(), want);
        std::string back;
        ASSERT_TRUE(unquote("\"" + before + sp.literal + after + "\"", back));
        EXPECT_EQ(back, value);
        // A raw control character or a lone quote inside a literal is refused.
        if (sp.raw[0] == '\n' || sp.raw[0] == '\0' || sp.raw[0] == '\x1f' || sp.raw[0] == '"') {
          EXPECT_FALSE(unquote("\"" + value + "\"", back));
        }
      }
    }
  }
}

TEST(JsonDump, NumbersLikeThePlatformWriter) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {3.0, "3"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {0.0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(OJson(c.in)), c.want) << c.in;
  EXPECT_EQ(dump(OJson(int64_t{-42})), "-42");
  EXPECT_EQ(dump(OJson(uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(JsonDump, RefusesNaNAndInfinity) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    OJson doc = {{"ok", true}, {"v", c.in}};
    try {
      (void)dump(doc);
      ADD_FAILURE() << "no error for " << c.want;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(JsonDump, IndentLikeMarshalIndent) {
  OJson doc = OJson::object();
  doc["z"] = "first";
  doc["a"] = 1;
  doc["list"] = OJson::array({1, "two", OJson::object()});
  doc["empty_obj"] = OJson::object();
  doc["empty_list"] = OJson::array();
  doc["nested"] = OJson{{"k", nullptr}, {"b", false}};
  const char* want =
      "{\n"
      "  \"z\": \"first\",\n"
      "  \"a\": 1,\n"
      "  \"list\": [\n"
      "    1,\n"
      "    \"two\",\n"
      "    {}\n"
      "  ],\n"
      "  \"empty_obj\": {},\n"
      "  \"empty_list\": [],\n"
      "  \"nested\": {\n"
      "    \"k\": null,\n"
      "    \"b\": false\n"
      "  }\n"
      "}";
  EXPECT_EQ(dump(doc, 2), want);
  EXPECT_EQ(dump(doc),
            R"({"z":"first","a":1,"list":[1,"two",{}],"empty_obj":{},"empty_list":[],)"
            R"("nested":{"k":null,"b":false}})");
  EXPECT_EQ(dump(OJson::object(), 2), "{}");
  EXPECT_EQ(dump(OJson::array(), 2), "[]");
  // Objects built from maps come out sorted.
  Json sorted = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(dump(sorted), R"({"a":2,"b":1})");
  EXPECT_EQ(dump(to_ordered(sorted)), R"({"a":2,"b":1})");
}

TEST(JsonDump, RawMembersAreCompactedVerbatim) {
  const std::string raw = " { \"b\" : 1.50 ,\n \"a\":[ ] , \"s\":\"x < y } \\\" ,\"}\t";
  OJson doc = OJson::object();
  doc["data"] = raw_value(Raw{raw});
  doc["n"] = raw_value(Raw{"1e3"});
  EXPECT_EQ(dump(doc), R"({"data":{"b":1.50,"a":[],"s":"x \u003c y } \" ,"},"n":1e3})");
  EXPECT_EQ(dump(doc, 2),
            "{\n"
            "  \"data\": {\n"
            "    \"b\": 1.50,\n"
            "    \"a\": [],\n"
            "    \"s\": \"x \\u003c y } \\\" ,\"\n"
            "  },\n"
            "  \"n\": 1e3\n"
            "}");
  EXPECT_EQ(compact(" [ \"\xe2\x80\xa8\" , 12345678901234567890123 ] "),
            R"(["\u2028",12345678901234567890123])");
  EXPECT_EQ(compact(R"({"k":"\u003c already"})"), R"({"k":"\u003c already"})");
}

TEST(JsonDump, ConvertingBetweenKeyOrders) {
  // Values made in code may hold any bytes; converting never throws and keeps raw members.
  Json sorted = {{"z", "caf\xe9"}, {"a", {1.5, nullptr, true, -3, 18446744073709551615u}}};
  OJson ordered = to_ordered(sorted);
  EXPECT_EQ(dump(ordered), R"({"a":[1.5,null,true,-3,18446744073709551615],"z":"caf\ufffd"})");
  OJson with_raw = OJson::object();
  with_raw["b"] = raw_value(Raw{"1.50"});
  with_raw["a"] = 1;
  EXPECT_EQ(dump(to_sorted(with_raw)), R"({"a":1,"b":1.50})");
}

TEST(JsonParse, ReportsTheParserError) {
  EXPECT_FALSE(parse("").has_value());
  EXPECT_FALSE(parse("{").has_value());
  auto bad = parse("{\"a\":}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().message().empty());
  EXPECT_EQ(bad.error().message().find("[json.exception"), std::string::npos);
  // Bytes that are not UTF-8 are read as U+FFFD instead of failing the document.
  auto latin1 = parse("{\"p\":\"Caja \xf1\"}");
  ASSERT_TRUE(latin1.has_value()) << latin1.error().message();
  EXPECT_EQ((*latin1)["p"], "Caja \xef\xbf\xbd");
}

TEST(JsonReader, KeysExactThenCaseInsensitive) {
  auto doc = parse(R"({"Name":"upper","name":"exact","KIND":"k","other":1,"Nil":null})");
  ASSERT_TRUE(doc);
  auto r = Reader::object(*doc, "record");
  ASSERT_TRUE(r);
  std::string name, kind, missing = "default", nil = "default";
  ASSERT_TRUE(r->get("name", name));
  ASSERT_TRUE(r->get("kind", kind));
  ASSERT_TRUE(r->get("missing", missing));
  ASSERT_TRUE(r->get("nil", nil));
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(kind, "k");
  EXPECT_EQ(missing, "default") << "absent keys keep the default";
  EXPECT_EQ(nil, "default") << "null keeps the default";
  EXPECT_TRUE(r->has_exact("KIND"));
  EXPECT_FALSE(r->has_exact("kind"));
}

TEST(JsonReader, WrongTypesAreRefused) {
  auto doc = parse(
      R"({"s":5,"b":"true","i":"1","f":1.5,"big":3000000000,"neg":-1,"list":["a",2],)"
      R"("map":{"k":1},"obj":[1],"ok_i":-7,"ok_big":9007199254740993,"ok_list":["a",null],)"
      R"("ok_map":{"k":"v"},"ok_b":true})");
  ASSERT_TRUE(doc);
  auto r = Reader::object(*doc, "record");
  ASSERT_TRUE(r);
  std::string s;
  bool b = false;
  int i = 0;
  int64_t i64 = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::optional<Json> obj;
  std::optional<bool> ob;

  struct Case {
    Status st;
    const char* what;
  };
  const Case refused[] = {
      {r->get("s", s), "string from number"},
      {r->get("b", b), "bool from string"},
      {r->get("b", ob), "optional bool from string"},
      {r->get("i", i), "int from string"},
      {r->get("f", i), "int from float"},
      {r->get("f", i64), "int64 from float"},
      {r->get("big", i), "int out of range"},
      {r->get("list", list), "list with a number"},
      {r->get("map", map), "map with a number"},
      {r->get_object("obj", obj), "object from array"},
  };
  for (const auto& c : refused) {
    ASSERT_FALSE(c.st.has_value()) << c.what;
    EXPECT_TRUE(c.st.error().message().starts_with("json: cannot unmarshal ")) << c.st.error().message();
  }
  EXPECT_EQ(r->get("s", s).error().message(),
            "json: cannot unmarshal number 5 into field s of type string");
  EXPECT_EQ(r->get("b", b).error().message(),
            "json: cannot unmarshal string into field b of type bool");

  ASSERT_TRUE(r->get("ok_i", i));
  EXPECT_EQ(i, -7);
  ASSERT_TRUE(r->get("ok_big", i64));
  EXPECT_EQ(i64, 9007199254740993);
  ASSERT_TRUE(r->get("ok_list", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  ASSERT_TRUE(r->get("ok_map", map));
  EXPECT_EQ(map.at("k"), "v");
  ASSERT_TRUE(r->get("ok_b", ob));
  EXPECT_EQ(ob, true);

  auto arr = parse("[1]");
  ASSERT_TRUE(arr);
  auto not_obj = Reader::object(*arr, "Go value of type main.Config");
  ASSERT_FALSE(not_obj);
  EXPECT_EQ(not_obj.error().message(), "json: cannot unmarshal array into Go value of type main.Config");
}

TEST(JsonReader, TopLevelMembersAreVerbatimSpans) {
  const std::string text =
      " { \"a\" : {\"x\": [1, {\"y\": \"}\"}]} , \"b\":\"q\\\"}{\" ,\"c\":1.50,\"d\":null,"
      "\"e\":[ ],\"f\":true ,\"k\\u0041\":-0.0}";
  auto members = top_level_members(text);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", R"({"x": [1, {"y": "}"}]})"}, {"b", R"("q\"}{")"}, {"c", "1.50"},
      {"d", "null"}, {"e", "[ ]"}, {"f", "true"}, {"kA", "-0.0"},
  };
  EXPECT_EQ(members, want);
  EXPECT_TRUE(top_level_members("[1,2]").empty());
  EXPECT_TRUE(top_level_members("").empty());
  EXPECT_TRUE(top_level_members("{}").empty());

  auto doc = parse(text);
  ASSERT_TRUE(doc);
  auto r = Reader::object(*doc, "record", text);
  ASSERT_TRUE(r);
  Raw a, c, d, missing;
  ASSERT_TRUE(r->get_raw("A", a));  // case-insensitive like every key
  ASSERT_TRUE(r->get_raw("c", c));
  ASSERT_TRUE(r->get_raw("d", d));
  ASSERT_TRUE(r->get_raw("zz", missing));
  EXPECT_EQ(a.text, R"({"x": [1, {"y": "}"}]})");
  EXPECT_EQ(c.text, "1.50");
  EXPECT_EQ(d.text, "null") << "a raw member keeps an explicit null";
  EXPECT_TRUE(missing.empty());
}

}  // namespace
}  // namespace edge::json

namespace edge::json {
namespace {
// A number too large for a double must be an ordinary parse error, never an escaping throw: a
// frame from the server or a local page could otherwise take the agent down.
TEST(JsonParse, HugeNumberIsAnErrorNotACrash) {
  auto r = parse(R"({"a":1e999})");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}
}  // namespace
}  // namespace edge::json

namespace edge::json {
namespace {

std::string nested(int levels, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// A peer that nests thousands of levels must get an ordinary parse error: building and then
// copying or writing such a value recursed until the stack ran out.
TEST(JsonParse, NestingIsBoundedBeforeAnythingIsBuilt) {
  EXPECT_TRUE(parse(nested(kMaxDepth))) << "the deepest document accepted";
  auto deep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "nesting deeper than 128 levels at byte 128");

  std::string objects;
  for (int i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  EXPECT_FALSE(parse(objects + "1" + std::string(kMaxDepth + 1, '}')));

  // A frame like the one that crashed the agent, and 4 MiB of brackets like the page body.
  std::string frame = R"({"type":"command","id":"c1","kind":"terminal","payload":{"params":)" +
                      nested(5000) + "}}";
  EXPECT_FALSE(parse(frame));
  auto huge = parse(std::string(4 << 20, '['));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "nesting deeper than 128 levels at byte 128");

  // Brackets inside strings (escaped quotes included) are text, not nesting.
  std::string text = R"({"t":"\")" + std::string(300, '[') + R"(","u":")" + std::string(300, '{') + R"("})";
  auto ok = parse(text);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["t"].get<std::string>().size(), 301u);
  // Closing brackets give their levels back: many shallow members are fine.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += nested(100) + ",";
  wide += "1]";
  EXPECT_TRUE(parse(wide));
}

TEST(JsonDump, NestingIsBoundedWhenWritingOrConverting) {
  auto build = [](int levels) {
    Json v = 1;
    for (int i = 0; i < levels; ++i) {
      Json a = Json::array();
      a.push_back(std::move(v));
      v = std::move(a);
    }
    return v;
  };
  Json ok = build(kMaxDepth);
  EXPECT_EQ(dump(ok), nested(kMaxDepth).insert(kMaxDepth, "1"));
  EXPECT_EQ(dump(to_ordered(ok)), dump(ok));
  Json deep = build(kMaxDepth + 1);
  EXPECT_THROW((void)dump(deep), std::invalid_argument);
  EXPECT_THROW((void)dump(deep, 2), std::invalid_argument);
  EXPECT_THROW((void)to_ordered(deep), std::invalid_argument);
}

// JSON allows the escape of half a surrogate pair; the platform's reader turns it into U+FFFD
// instead of refusing the document, so a command holding one still gets its answer.
TEST(JsonParse, LoneSurrogatesReadAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud800")", fffd},
      {R"("\uDBFF")", fffd},
      {R"("\udc00")", fffd},
      {R"("a\ud800b")", "a" + fffd + "b"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a proper pair stays as it is
      {R"("\\ud800")", "\\ud800"},                // an escaped backslash, then plain text
      {R"("\"\ud800")", "\"" + fffd},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  auto key = parse(R"({"k\udfff":1,"n":"\ud800"})");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)["k" + fffd], 1);
  auto members = top_level_members(R"({"k\udfff":1})");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].first, "k" + fffd);
}

}  // namespace
}  // namespace edge::json
