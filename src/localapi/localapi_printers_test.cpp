// What a page may print, and to where, over real HTTP on 127.0.0.1 in front of a real Agent and
// spool: only printers the till knows (the settings', the device settings', the print system's
// and the printer roles), the roles listed by /printers and routed to their printers, and
// nothing of a page's job that opens a drawer reaching the printer.
#include <gtest/gtest.h>

#include <string>

#include <fmt/core.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "localapi/localapi_test_util.h"
#include "printing/escpos.h"
#include "printing/spool.h"
#include "protocol/protocol.h"

namespace edge::localapi {
namespace {

using testutil::Api;
using testutil::Reply;

Reply postPrint(const Api& api, const std::string& body) { return api.send(testutil::printPost(body)); }

std::string printBody(const std::string& printer) {
  return json::dump(json::Json{{"text", "Mesa 4\n"}, {"printer", printer}});
}

// A till whose configuration names a printer and two roles, whose server's device settings
// name another, and whose print system lists Caja and Cocina.
void tillSettings(config::Config& c) {
  c.Printer = "Barra";
  c.LocalPrinters = {{"Terraza", "tcp://10.0.0.7"}, {"Pase", "Cocina"}};
}

void welcomeWithDevicePrinter(link::Agent& agent, const std::string& printer) {
  protocol::Frame w;
  w.Type = "welcome";
  w.Device = protocol::DeviceInfo{};
  w.Device->Config = json::Json{{"printer_name", printer}};
  (void)agent.applyWelcome(w);
}

TEST(PagePrinters, OnlyPrintersTheTillKnows) {
  Api api(tillSettings);
  welcomeWithDevicePrinter(*api.agent, "Salon");
  struct Case {
    std::string printer;
    bool accepted;
  } cases[] = {
      {"", true},                  // the configured printer
      {"Caja", true},              // listed by the print system
      {"Cocina", true},
      {"Barra", true},             // the configuration's
      {" Barra ", true},
      {"Salon", true},             // the device settings'
      {"Terraza", true},           // a role
      {"tcp://10.0.0.7", true},    // a role's printer
      // A service of this computer, an address nobody set, another machine's share: refused
      // before anything is queued, so /queue never tells which ports answer either.
      {"tcp://127.0.0.1:2525", false},
      {"tcp://10.0.0.8", false},
      {"\\\\10.0.0.9\\cola", false},
      {"Caja 2", false},
      {"terraza", false},
  };
  int queued = 0;
  for (const auto& c : cases) {
    Reply r = postPrint(api, printBody(c.printer));
    if (c.accepted) {
      EXPECT_EQ(r.status, 202) << c.printer << ": " << r.body;
      ++queued;
      continue;
    }
    EXPECT_EQ(r.status, 400) << c.printer;
    const std::string error = fmt::format("printer {} is not one of this workstation's printers", quote(trim_space(c.printer)));
    EXPECT_EQ(r.body, json::dump(json::Json{{"error", error}, {"ok", false}}) + "\n") << c.printer;
  }
  EXPECT_EQ(api.agent->spool()->Counts().Pending, queued);
}

// A print system that cannot list its printers leaves the settings' printers only.
TEST(PagePrinters, ListingFailureLeavesTheSettingsPrinters) {
  Api api(tillSettings);
  {
    std::lock_guard lk(api.printers->mu);
    api.printers->failure = "lpstat: scheduler is not running";
  }
  EXPECT_EQ(postPrint(api, printBody("Terraza")).status, 202);
  EXPECT_EQ(postPrint(api, printBody("Caja")).status, 400);
}

TEST(PagePrinters, PrintersListsTheRoles) {
  Api api(tillSettings);
  Reply r = api.send({"GET", "/printers", {}, {}, {}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"configured":"Barra","local_printers":{"Pase":"Cocina","Terraza":"tcp://10.0.0.7"},)"
            R"("ok":true,"printers":[{"name":"Caja","default":true},{"name":"Cocina"}]})" "\n");
}

// A role's job goes to the role's printer when the spool prints it.
TEST(PagePrinters, ARoleRoutesToItsPrinter) {
  Api api(tillSettings);
  for (const std::string role : {"Pase", "Terraza"}) {
    ASSERT_EQ(postPrint(api, printBody(role)).status, 202);
    auto job = api.agent->spool()->Due();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Payload.Printer, role);
    api.agent->spool()->Done(job->ID);
    // The print system of this test takes a direct network printer's job like any other.
    ASSERT_TRUE(api.agent->print(Context::background(), job->Payload));
  }
  std::lock_guard lk(api.printers->mu);
  ASSERT_EQ(api.printers->printed.size(), 2u);
  EXPECT_EQ(api.printers->printed[0], std::make_pair(std::string("Cocina"), std::string("Mesa 4\n")));
  EXPECT_EQ(api.printers->printed[1], std::make_pair(std::string("tcp://10.0.0.7"), std::string("Mesa 4\n")));
}

// What the printer receives of a page's job, as the spool worker prints it.
TEST(PageContent, NothingOpensADrawerOnAnyPrinterFamily) {
  Api api;
  // The QR data holds ESC p 0 25 and a drawer byte; a QR code's data reaches an ESC/POS
  // printer byte for byte.
  const std::string ticketBody =
      R"({"ticket":{"title":"T","lines":[{"kind":"qr","data":"https://t.example/\u001bp\u0000\u0019\u00f1"},)"
      R"({"kind":"barcode","data":"AB\u000712"}]},"profile":"escpos-58"})";
  protocol::Ticket clean{"T", {protocol::TicketLine{.Kind = "qr", .Data = "https://t.example/p\xc3\xb1"},
                               protocol::TicketLine{.Kind = "barcode", .Data = "AB12"}}};
  struct Case {
    const char* name;
    std::string body;
    std::string printed;
  } cases[] = {
      // Star Line mode printers open their drawers on BEL, FS, SUB and EM.
      {"text", json::dump(json::Json{{"text", "Mesa 4\x07\x1c\x1a\x19\n"}}), "Mesa 4\n"},
      {"raw bytes", json::dump(json::Json{{"raw_base64", base64::EncodeStd("A\x07" "B\x1a" "C\x19" "D")}}), "ABCD"},
      {"raw image data stays", json::dump(json::Json{{"raw_base64", base64::EncodeStd(std::string("\x1dv0\x00\x01\x00\x01\x00\x07\n", 10))}}),
       std::string("\x1dv0\x00\x01\x00\x01\x00\x07\n", 10)},
      {"ticket codes", ticketBody,
       printing::RenderTicket(clean, false, printing::ResolveProfile("escpos-58"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = postPrint(api, c.body);
    ASSERT_EQ(r.status, 202) << r.body;
    auto job = api.agent->spool()->Due();
    ASSERT_TRUE(job);
    api.agent->spool()->Done(job->ID);
    auto printed = api.agent->print(Context::background(), job->Payload);
    ASSERT_TRUE(printed) << printed.error().message();
    std::lock_guard lk(api.printers->mu);
    ASSERT_FALSE(api.printers->printed.empty());
    const std::string& bytes = api.printers->printed.back().second;
    EXPECT_EQ(bytes, c.printed);
    EXPECT_EQ(printing::findDrawerCommand(bytes), std::string::npos);
    EXPECT_EQ(bytes.find("\x1bp"), std::string::npos);
  }
}

}  // namespace
}  // namespace edge::localapi
