// The `login` and `pair` commands in-process against a real HTTP server on 127.0.0.1: what they
// print for the technician, and the --insecure choice kept in the saved file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>

#include "base/test_support.h"
#include "cli/app.h"
#include "net/http_server.h"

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

Outcome runCli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  // The lookup answers every name with no value, so nothing fetched through it can stand in for an
  // argument the test left out.
  Env env{out, err, [](const std::string&) { return std::optional<std::string>(); }};
  int code = RunCLI(args, env);
  return {code, out.str(), err.str()};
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

}  // namespace
}  // namespace edge::cli
