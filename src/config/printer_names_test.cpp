// Printer roles (local_printers) in config.json, their checks, and the one resolution of a
// printer name that every job, setting and command goes through.
#include "config/printer_names.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"
#include "config/config.h"

namespace edge::config {
namespace {

TEST(LocalPrinters, ReadAndWrittenInTheFile) {
  testkit::TempDir dir("printer-roles");
  const std::string path = dir.file("config.json", R"({"server_url":"https://t.example","Local_Printers":{"Cocina":"tcp://10.0.0.5","Caja":"EPSON TM-T20"}})");
  auto c = LoadConfig(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->LocalPrinters, (PrinterRoles{{"Caja", "EPSON TM-T20"}, {"Cocina", "tcp://10.0.0.5"}}));
  // Written last, its roles in alphabetical order; left out when there are none.
  EXPECT_TRUE(c->Serialize().ends_with(
      "  \"local_printers\": {\n    \"Caja\": \"EPSON TM-T20\",\n    \"Cocina\": \"tcp://10.0.0.5\"\n  }\n}"))
      << c->Serialize();
  c->LocalPrinters.clear();
  EXPECT_EQ(c->Serialize().find("local_printers"), std::string::npos);

  EXPECT_FALSE(LoadConfig(dir.file("config.json", R"({"local_printers":{"Cocina":5}})")));
}

TEST(LocalPrinters, CheckedBeforeTheAgentRuns) {
  struct Case {
    PrinterRoles roles;
    std::string err;  // empty: accepted
  } cases[] = {
      {{{"Cocina", "tcp://10.0.0.5"}, {"Caja", "EPSON TM-T20"}, {"Barra", " tcp://127.0.0.1:9100 "}}, ""},
      {{{"", "EPSON"}}, R"(local_printers "": a role needs a name without spaces around it)"},
      {{{" Cocina", "EPSON"}}, R"(local_printers " Cocina": a role needs a name without spaces around it)"},
      {{{"Cocina", " "}}, R"(local_printers "Cocina": no printer given)"},
      {{{"Cocina", "tcp://10.0.0.5/cola"}},
       R"(local_printers "Cocina": printer "tcp://10.0.0.5/cola": a path is not allowed (expected tcp://HOST[:PORT]))"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ServerURL = "https://tarvo.example";
    cfg.Token = "t";
    cfg.LocalPrinters = c.roles;
    auto st = cfg.ValidateForRun();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.err;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

TEST(PrinterNames, ResolveAndNames) {
  const PrinterNames names{" Barra ", "Salon", {{"Cocina", " tcp://10.0.0.5 "}, {"Caja", "EPSON"}}};
  struct Case {
    std::string name;
    std::string resolved;
    bool named;
  } cases[] = {
      {"Cocina", "tcp://10.0.0.5", true},  // a role: its printer
      {" Caja ", "EPSON", true},
      {"EPSON", "EPSON", true},            // a role's printer
      {"tcp://10.0.0.5", "tcp://10.0.0.5", true},
      {"Barra", "Barra", true},            // the configured printer
      {"Salon", "Salon", true},            // the device settings'
      {"cocina", "cocina", false},         // names are exact
      {"tcp://10.0.0.6", "tcp://10.0.0.6", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names.Resolve(c.name), c.resolved) << c.name;
    EXPECT_EQ(names.Names(c.name), c.named) << c.name;
  }
  EXPECT_FALSE(PrinterNames{}.Names(""));
}

TEST(PrinterNames, DevicePrinterIsTheOneEffectiveTakes) {
  const json::Json remote{{"printer", "tcp://10.0.0.5/x"}, {"printer_name", " Cocina "}};
  EXPECT_EQ(RemotePrinter(remote), "Cocina");
  EXPECT_EQ(Config().Effective(remote).Printer, "Cocina");
  EXPECT_EQ(RemotePrinter(json::Json{{"printer", 5}}), "");
  EXPECT_EQ(RemotePrinter(std::nullopt), "");
}

}  // namespace
}  // namespace edge::config
