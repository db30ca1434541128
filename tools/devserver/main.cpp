// tarvo-devserver: the development platform server on loopback.
//
//   tarvo-devserver [-port N] [-port-file F] [-heartbeat S] [-demo] [-cashdro] [-updates DIR]
//
// Agents log in with -email/-password (defaults below) or pair with -code, then connect.
// Send a command to the connected agent with:
//   curl -s -X POST http://127.0.0.1:PORT/dev/command -d '{"kind":"ping"}'
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/context.h"
#include "cli/flags.h"
#include "net/self_signed_cert.h"
#include "cli/run.h"
#include "devserver/devserver.h"
#include "peripherals/fake_cashdro.h"

using namespace edge;

int main(int argc, char** argv) {
  // First, before any thread exists: every thread then leaves SIGINT, SIGTERM and SIGHUP to
  // it, whatever dispositions the process inherited (started in the background of a script,
  // SIGINT comes ignored; a server thread taking it would drop it and the server never ended).
  cli::StopSignals signals(Context::background());
  std::vector<std::string> args(argv + 1, argv + argc);
  cli::FlagSet flags("tarvo-devserver", std::cerr);
  devserver::Options o;
  auto& port = flags.Int("port", 0, "TCP port on 127.0.0.1 (0: any free port)");
  auto& portFile = flags.String("port-file", "", "write the chosen port to this file");
  auto& heartbeat = flags.Int("heartbeat", 15, "heartbeat_interval_seconds sent in welcome");
  auto& email = flags.String("email", o.email, "e-mail accepted at login");
  auto& password = flags.String("password", o.password, "password accepted at login");
  auto& code = flags.String("code", o.pair_code, "pairing code accepted");
  auto& printer = flags.String("printer", "", "printer name sent in the device configuration");
  auto& demo = flags.Bool("demo", false, "send a few commands to the first agent that connects");
  auto& cashdro = flags.Bool("cashdro", false,
                             "run a stand-in CashDro on loopback and name it in the device configuration");
  auto& tls = flags.Bool("tls", false, "serve https/wss with a self-signed certificate for 127.0.0.1 and localhost");
  auto& updates = flags.String("updates", "",
                               "serve this folder (update manifest and executables) under "
                               "/downloads/edge-agent/latest/");
  if (!flags.Parse(args)) return 2;

  o.port = static_cast<int>(port);
  o.heartbeat_seconds = heartbeat;
  o.email = email;
  o.password = password;
  o.pair_code = code;
  o.updates_dir = updates;
  if (!printer.empty()) o.device_config["printer"] = printer;
  // The stand-in cash machine answers every operation with {"code":1,"data":{"operation":...}}.
  std::unique_ptr<peripherals::FakeCashdro> fakeCashdro;
  if (cashdro) {
    auto c = peripherals::FakeCashdro::Start();
    if (!c) {
      std::cerr << "devserver: cashdro: " << c.error().message() << "\n";
      return 1;
    }
    fakeCashdro = std::move(*c);
    o.device_config["cashdro_ip"] = fakeCashdro->ip();
    o.device_config["cashdro_user"] = "demo";
    o.device_config["cashdro_pass"] = "demo";
  }
  if (tls) {
    auto cert = net::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
    if (!cert) {
      std::cerr << "devserver: tls: " << cert.error().message() << "\n";
      return 1;
    }
    o.cert_pem = cert->cert_pem;
    o.key_pem = cert->key_pem;
  }
  o.log = std::make_shared<Logger>();
  auto log = o.log;
  auto server = devserver::DevServer::Start(std::move(o));
  if (!server) {
    std::cerr << "devserver: " << server.error().message() << "\n";
    return 1;
  }
  log->logf("devserver: listening on {}", (*server)->HttpBase());
  if (fakeCashdro) log->logf("devserver: CashDro stand-in on https://{}", fakeCashdro->ip());
  if (!updates.empty()) {
    log->logf("devserver: updates from {} at {}/downloads/edge-agent/latest/manifest.json", updates,
              (*server)->HttpBase());
  }
  if (!portFile.empty()) std::ofstream(portFile) << (*server)->port() << "\n";

  std::jthread demoTask;
  if (demo) {
    demoTask = std::jthread([&, ctx = signals.context()] {
      auto* s = server->get();
      while (!ctx.done() && !s->WaitConnected(std::chrono::milliseconds(200))) {
      }
      if (ctx.done()) return;
      struct Step {
        const char* kind;
        const char* payload;
      };
      const Step steps[] = {
          {"ping", ""},
          {"terminal", R"({"operation":"ping"})"},
          {"printers", ""},
          {"cashdro", R"({"operation":"getPiecesCurrency","params":{"currencyId":"EUR"}})"},
          {"scan_barcode", R"({"port":"COM3"})"},
      };
      for (const auto& step : steps) {
        if (ctx.done()) return;
        if (std::string_view(step.kind) == "cashdro" && !fakeCashdro) continue;
        auto res = s->SendCommand(step.kind, step.payload, 0, std::chrono::seconds(60));
        if (!res) {
          log->logf("demo: {} -> {}", step.kind, res.error().message());
          continue;
        }
        auto text = protocol::Encode(*res);
        std::cout << "demo: " << step.kind << " -> " << (text ? *text : "?") << std::endl;
      }
      std::cout << "demo: agent connected and answering; Ctrl+C stops both" << std::endl;
    });
  }
  signals.context().wait();
  log->log("devserver: stopping");
  (*server)->Stop();
  if (fakeCashdro) fakeCashdro->Stop();
  signals.Stop();
  return 0;
}
