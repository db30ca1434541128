// The `login` and `pair` commands in-process against a real HTTP server on 127.0.0.1: what they
// print for the technician, the --insecure choice kept in the saved file, and the password read
// from standard input (in-process and by the built program, against the development server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "base/test_support.h"
#include "cli/app.h"
#include "devserver/devserver.h"
#include "net/http_server.h"
#include "platform/process.h"

namespace edge::cli {
namespace {

using ::testing::HasSubstr;

// Used both in the server's answers and in the check on the saved file. Repeated plain letters
// need no JSON escaping, so the token can be spliced into the raw bodies below and searched for
// unchanged.
const std::string kToken(40, 'k');

// Answers login and pairing the way the platform does.
struct Platform {
  std::unique_ptr<net::HttpServer> http;
  Platform() {
    // The handler captures nothing and reads only the constant token, so requests don't depend on
    // the Platform object, whose http member is filled after listening has begun.
    auto s = net::HttpServer::Listen({}, [](const net::Request& r) {
      net::Response resp;
      resp.headers.Set("Content-Type", "application/json");
      // The name carries JSON-escaped quotes and decodes to Caja "Norte", so the pair test can see
      // how quotes inside a name are printed.
      const std::string device =
          R"("device":{"id":"dev-7","name":"Caja \"Norte\"","kind":"workstation","addon_key":"pos","device_key":"k7"})";
      if (r.Path() == "/edge/v1/login") {
        resp.body = R"({"success":true,"message":"ok","data":{"token":")" + kToken + R"(",)" + device +
                    R"(,"capabilities":["ping","print"],"protocol":1,"user":{"email":"ana@shop.es"}}})";
      } else if (r.Path() == "/edge/v1/pair") {
        resp.body = R"({"success":true,"message":"ok","data":{"token":")" + kToken + R"(",)" + device +
                    R"(,"protocol":1}})";
      } else {
        resp.status = 404;
      }
      return resp;
    });
    EXPECT_TRUE(s);
    http = std::move(*s);
  }
  std::string base() const { return "http://" + http->address(); }
};

struct Outcome {
  int code;
  std::string out, err;
};

Outcome runCli(const std::vector<std::string>& args, std::istream* in = nullptr) {
  std::ostringstream out, err;
  Env env{out, err, [](const std::string&) { return std::optional<std::string>(); }};
  env.in = in;
  int code = RunCLI(args, env);
  return {code, out.str(), err.str()};
}

// The development server with a password that starts and ends with blanks: only the exact
// text logs in.
const std::string kBlankedPassword = " clave con espacios ";
std::unique_ptr<devserver::DevServer> devServer() {
  devserver::Options o;
  o.password = kBlankedPassword;
  o.log = std::make_shared<Logger>([](std::string_view) {});
  auto s = devserver::DevServer::Start(o);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(EnrolCommands, LoginPrintsTheSummaryAndKeepsInsecure) {
  Platform platform;
  testkit::TempDir tmp;
  const std::string path = tmp.sub("config.json");
  auto r = runCli({"login", "--server", platform.base(), "--email", "ana@shop.es", "--password", "x",
                   "--insecure", "--config", path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Sesión iniciada: ana@shop.es (workstation) id=dev-7\ncaps=[ping print]\nConfig: " + testkit::nativePath(path) +
                       "\nSiguiente: `tarvo-edge-agent run`\n");
  std::string saved = testkit::readFile(path);
  EXPECT_THAT(saved, HasSubstr(R"("insecure_server_tls": true)"));
  EXPECT_THAT(saved, HasSubstr(R"("token": ")" + kToken + "\""));

  // Without the flag a later login keeps what the file already says.
  auto again = runCli({"login", "--email", "ana@shop.es", "--password", "x", "--config", path});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(testkit::readFile(path), HasSubstr(R"("insecure_server_tls": true)"));
}

TEST(EnrolCommands, PairPrintsTheSummaryAndKeepsInsecure) {
  Platform platform;
  testkit::TempDir tmp;
  const std::string path = tmp.sub("config.json");
  auto r = runCli({"pair", "--server", platform.base(), "--code", "ABCD-1234", "--insecure", "--config", path});
  ASSERT_EQ(r.code, 0) << r.err;
  // The decoded name is printed quoted and escaped again: Caja "Norte" comes out as "Caja
  // \"Norte\"", backslashes included.
  EXPECT_EQ(r.out, "Emparejado: \"Caja \\\"Norte\\\"\" (workstation) id=dev-7\nConfig guardado en " + testkit::nativePath(path) +
                       "\nSiguiente: `tarvo-edge-agent run` o `tarvo-edge-agent install`\n");
  EXPECT_THAT(testkit::readFile(path), HasSubstr(R"("insecure_server_tls": true)"));

  // A fresh folder is needed because the first file already holds the insecure choice. Without the
  // flag the key must be absent altogether, not merely written as false.
  testkit::TempDir plain;
  const std::string plainPath = plain.sub("config.json");
  ASSERT_EQ(runCli({"pair", "--server", platform.base(), "--code", "ABCD-1234", "--config", plainPath}).code, 0);
  EXPECT_THAT(testkit::readFile(plainPath), ::testing::Not(HasSubstr("insecure_server_tls")));
}

// The password on standard input, never on the command line: taken exactly as typed but for
// the line end that closes it.
TEST(EnrolCommands, LoginReadsThePasswordFromStandardInput) {
  auto server = devServer();
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> flags;
    std::string err;  // empty: the login succeeds
  };
  const Case cases[] = {
      {"a line ended by CR LF", kBlankedPassword + "\r\n", {}, ""},
      {"a line ended by LF", kBlankedPassword + "\n", {}, ""},
      {"no line end", kBlankedPassword, {}, ""},
      {"blanks are the password's own", "clave con espacios\n", {}, "error: login: credenciales inválidas: credenciales inválidas\n"},
      {"only a line end", "\r\n", {}, "error: --password-stdin: no password on standard input\n"},
      {"nothing", "", {}, "error: --password-stdin: no password on standard input\n"},
      {"too long", std::string(5000, 'p'), {}, "error: --password-stdin: more than 4096 bytes\n"},
      {"both forms", kBlankedPassword + "\n", {"--password", "x"},
       "error: --password and --password-stdin cannot be used together\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string path = tmp.sub("config.json");
    std::istringstream in(c.input);
    std::vector<std::string> args = {"login", "--server", server->HttpBase(), "--email", "tecnico@tarvo.dev",
                                     "--password-stdin", "--config", path};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runCli(args, &in);
    if (c.err.empty()) {
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_THAT(r.out, ::testing::StartsWith("Sesión iniciada: tecnico@tarvo.dev (workstation)"));
      EXPECT_THAT(testkit::readFile(path), HasSubstr(R"("token": "dev-agent-token-)"));
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(std::filesystem::exists(path)) << "nothing saved";
    }
  }
}

#ifndef _WIN32
// The built program as a script runs it: the password piped in, nothing of it in the arguments.
// (Under Wine the same reading is covered in-process above; the program's own standard input
// there is the end-to-end scripts' business.)
TEST(EnrolCommands, TheProgramLogsInWithThePasswordPipedIn) {
  auto server = devServer();
  ASSERT_TRUE(server);
  testkit::TempDir tmp;
  const std::string path = tmp.sub("config.json");
  platform::ProcessSpec spec;
  spec.program = EDGE_AGENT_BINARY;
  spec.args = {"login", "--server", server->HttpBase(), "--email", "tecnico@tarvo.dev", "--password-stdin",
               "--config", path};
  spec.stdin_data = kBlankedPassword + "\n";
  auto r = platform::MakeSystemProcessRunner()->Run(Context::background(), spec);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  EXPECT_EQ(r->stdout_text, "Sesión iniciada: tecnico@tarvo.dev (workstation) id=dev-device-1\ncaps=[ping printers "
                            "print cashdro terminal open_url]\nConfig: " + path + "\nSiguiente: `tarvo-edge-agent run`\n");
  EXPECT_THAT(testkit::readFile(path), HasSubstr(R"("token": "dev-agent-token-)"));
}
#endif

}  // namespace
}  // namespace edge::cli
