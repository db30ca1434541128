// The real program's `setup` command: the wizard starts, names its start URL, hands it to the
// desktop's opener (a stand-in xdg-open on PATH) or prints the fallback lines when there is
// none, and runs an installation through the command's own wiring up to the service step.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/test_support.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "platform/process.h"

namespace edge::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A platform server that accepts any login.
std::unique_ptr<net::HttpServer> loginServer() {
  auto s = net::HttpServer::Listen({}, [](const net::Request& r) {
    net::Response w;
    if (r.Path() != "/edge/v1/login") return net::NotFound();
    w.headers.Set("Content-Type", "application/json");
    w.body = R"({"success":true,"data":{"token":")" + std::string(40, 'k') +
             R"(","device":{"id":"d1","name":"Caja 2","kind":"workstation"}}})";
    return w;
  });
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// The program started in the background with `path` as its whole PATH and its output in a
// file; ended (SIGTERM) when the object goes.
class SetupProcess {
 public:
  SetupProcess(const testkit::TempDir& dir, const std::string& path) : out_(dir.sub("stdout")) {
    auto runner = platform::MakeSystemProcessRunner();
    auto pid = runner->StartDetached(
        "/usr/bin/env", {"PATH=" + path, "/bin/sh", "-c", R"(exec "$0" setup --config "$1" >"$2" 2>&1)",
                         EDGE_AGENT_BINARY, dir.sub("config.json"), out_});
    EXPECT_TRUE(pid) << pid.error().message();
    if (pid) pid_ = static_cast<pid_t>(*pid);
  }
  ~SetupProcess() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  SetupProcess(const SetupProcess&) = delete;
  SetupProcess& operator=(const SetupProcess&) = delete;

  // Waits until the output holds `needle`; returns the output.
  std::string waitFor(const std::string& needle, std::chrono::seconds limit = 60s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    while ((text = testkit::readFile(out_)).find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "no " << needle << " in:\n" << text;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return text;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// "http://127.0.0.1:<port>/?t=<token>" from the first console line.
std::string startUrl(const std::string& console) {
  std::smatch m;
  static const std::regex line("Abriendo el instalador en tu navegador: (http://127\\.0\\.0\\.1:[0-9]+/\\?t=[0-9a-f]{32})\n");
  if (!std::regex_search(console, m, line)) return {};
  return m[1];
}

TEST(SetupCommand, WithoutAnOpenerItPrintsTheAddressAndInstallsUpToTheServiceStep) {
  testkit::TempDir dir;
  testkit::TempDir emptyPath;
  auto platform = loginServer();
  ASSERT_TRUE(platform);
  SetupProcess proc(dir, emptyPath.path());
  std::string console = proc.waitFor("Abre esta dirección manualmente:");
  std::string url = startUrl(console);
  ASSERT_FALSE(url.empty()) << console;
  EXPECT_EQ(console, "Abriendo el instalador en tu navegador: " + url + "\n" +
                         "No se pudo abrir el navegador automáticamente (exec: \"xdg-open\": executable file not "
                         "found in $PATH).\n" +
                         "Abre esta dirección manualmente: " + url + "\n");

  const std::string token = url.substr(url.find("?t=") + 3);
  net::HttpRequest req;
  req.method = "POST";
  req.url = url.substr(0, url.find("/?t="));
  req.url += "/api/install";
  req.headers = {{"X-Tarvo-Edge", "1"}, {"X-Tarvo-Setup-Token", token}};
  req.body = json::OJson{{"server_url", "http://" + platform->address()}, {"email", "ana@shop.es"},
                         {"password", "pw"}, {"code", ""}, {"printer", ""}}
                 .dump();
  req.keep_alive = false;
  req.use_env_proxy = false;
  req.timeout = 60s;
  auto reply = net::NewHttpClient()->Do(Context::background(), req);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body,
            R"({"ok":false,"message":"La conexión funcionó, pero no se pudo instalar el servicio del sistema.",)"
            R"("detail":"service install not available in this build"})"
            "\n");
  // Enrolled and saved, with the log file beside the configuration.
  std::string saved = testkit::readFile(dir.sub("config.json"));
  EXPECT_THAT(saved, HasSubstr(std::string(40, 'k')));
  EXPECT_THAT(saved, HasSubstr(R"("log_file": ")" + dir.sub("agent.log") + "\""));
}

TEST(SetupCommand, HandsTheStartUrlToTheDesktopOpener) {
  testkit::TempDir dir;
  testkit::TempDir bin;
  const std::string opened = dir.sub("opened");
  const std::string opener = bin.file("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened + "'\n");
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  SetupProcess proc(dir, bin.path());
  std::string console = proc.waitFor("Abriendo el instalador en tu navegador:");
  std::string url = startUrl(console);
  ASSERT_FALSE(url.empty()) << console;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (testkit::readFile(opened).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(testkit::readFile(opened), url + "\n");
  EXPECT_THAT(proc.waitFor("\n"), ::testing::Not(HasSubstr("No se pudo abrir")));
}

}  // namespace
}  // namespace edge::cli
