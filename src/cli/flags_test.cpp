/*
 * Checks flag parsing from argument list to typed values, leftover arguments and printed text. The
 * table cases each run on a new Flags fixture, since a parse changes the values and may add to the
 * output stream. Successful cases must print nothing, while failures are compared with the full
 * text, the message followed by the shared flag list; a help request prints the list alone.
 */
#include "cli/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace edge::cli {
namespace {

// One command's flags, as the commands define them.
struct Flags {
  // Declaration order matters: the FlagSet keeps a reference to this stream, and the references
  // below are initialised by calls on the set.
  std::ostringstream out;
  FlagSet set{"install", out};
  std::string& config = set.String("config", "", "ruta del config.json");
  std::string& printer = set.String("printer", "EPSON", "impresora");
  bool& check = set.Bool("check", false, "solo comprobar");
  bool& v = set.Bool("v", true, "detallado");
  // The line break in the usage text shows whether continuation lines are indented in the flag
  // list.
  int64_t& n = set.Int("n", 3, "copias\nsegunda línea");
};

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string config, printer;
    bool check;
    int64_t n;
    std::vector<std::string> rest;
  };
  // Among the numbers, 0x1F is read as 31 and 010 as octal 8, and INT64_MIN has a magnitude of
  // 2^63, one more than a positive value may have. A lone dash stays among the leftovers, while
  // the first -- is dropped and a second one is kept.
  const Case cases[] = {
      {{}, "", "EPSON", false, 3, {}},
      {{"-config", "a"}, "a", "EPSON", false, 3, {}},
      {{"--config", "a"}, "a", "EPSON", false, 3, {}},
      {{"-config=a=b"}, "a=b", "EPSON", false, 3, {}},
      {{"--config=a", "--printer", ""}, "a", "", false, 3, {}},
      {{"--config="}, "", "EPSON", false, 3, {}},
      {{"--config", "--check"}, "--check", "EPSON", false, 3, {}},  // a value may start with a dash
      {{"--check"}, "", "EPSON", true, 3, {}},
      {{"-check", "x"}, "", "EPSON", true, 3, {"x"}},  // booleans take no separate value
      {{"--check=true", "--check=0"}, "", "EPSON", false, 3, {}},
      {{"-check=T"}, "", "EPSON", true, 3, {}},
      {{"--n", "42"}, "", "EPSON", false, 42, {}},
      {{"-n=-7"}, "", "EPSON", false, -7, {}},
      {{"-n", "0x1F"}, "", "EPSON", false, 31, {}},
      {{"-n", "010"}, "", "EPSON", false, 8, {}},
      {{"-n", "-9223372036854775808"}, "", "EPSON", false, INT64_MIN, {}},
      {{"--check", "run", "--config", "x"}, "", "EPSON", true, 3, {"run", "--config", "x"}},
      {{"--", "--check"}, "", "EPSON", false, 3, {"--check"}},
      {{"-", "--check"}, "", "EPSON", false, 3, {"-", "--check"}},
      {{"--config", "c", "--", "--", "x"}, "c", "EPSON", false, 3, {"--", "x"}},
  };
  for (const auto& c : cases) {
    Flags f;
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    auto st = f.set.Parse(c.args);
    ASSERT_TRUE(st) << what << ": " << st.error().message();
    EXPECT_EQ(f.config, c.config) << what;
    EXPECT_EQ(f.printer, c.printer) << what;
    EXPECT_EQ(f.check, c.check) << what;
    EXPECT_EQ(f.n, c.n) << what;
    EXPECT_EQ(f.set.Args(), c.rest) << what;
    EXPECT_EQ(f.out.str(), "") << what;
  }
  Flags f;
  // An explicit empty value equals the default, so only WasSet can show that the flag was given.
  ASSERT_TRUE(f.set.Parse({"--config=", "x"}));
  EXPECT_TRUE(f.set.WasSet("config"));
  EXPECT_FALSE(f.set.WasSet("printer"));
}

// The flags appear by name, not in registration order, because the set keeps them in a sorted map.
// Empty and false defaults get no default note.
const char* kUsage =
    "Usage of install:\n"
    "  -check\n"
    "    \tsolo comprobar\n"
    "  -config string\n"
    "    \truta del config.json\n"
    "  -n int\n"
    "    \tcopias\n"
    "    \tsegunda l\xc3\xadnea (default 3)\n"
    "  -printer string\n"
    "    \timpresora (default \"EPSON\")\n"
    "  -v\tdetallado (default true)\n";

TEST(Flags, ErrorsArePrintedWithTheFlagList) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The last two overflow at different points: 9223372036854775808 is 2^63, which fits the
  // unsigned magnitude but passes the positive limit, while twenty nines do not fit 64 bits at
  // all.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--config", "a", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"--check=maybe"}, "invalid boolean value \"maybe\" for -check: parse error"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n", "+-1"}, "invalid value \"+-1\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
  };
  for (const auto& c : cases) {
    Flags f;
    auto st = f.set.Parse(c.args);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_FALSE(st.error().is(FlagSet::ErrHelp()));
    EXPECT_EQ(f.out.str(), c.message + "\n" + kUsage);
  }
}

TEST(Flags, HelpRequested) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    Flags f;
    auto st = f.set.Parse({h, "--config", "x"});
    ASSERT_FALSE(st) << h;
    EXPECT_TRUE(st.error().is(FlagSet::ErrHelp())) << h;
    EXPECT_EQ(st.error().message(), "flag: help requested");
    EXPECT_EQ(f.out.str(), kUsage) << h;
    EXPECT_EQ(f.config, "") << "parsing stops at the help flag";
  }
  // A command that defines -h itself gets its flag.
  std::ostringstream out;
  FlagSet own("x", out);
  // Registered flags are looked up before the help names, so this -h sets the value instead of
  // returning ErrHelp.
  bool& h = own.Bool("h", false, "host");
  ASSERT_TRUE(own.Parse({"-h"}));
  EXPECT_TRUE(h);
}

}  // namespace
}  // namespace edge::cli
