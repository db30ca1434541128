// The `status` command changes nothing on the machine: a configured log file in a folder that
// does not exist yet is neither created nor opened, and the configuration file stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/test_support.h"
#include "cli/app.h"
#include "platform/service.h"

namespace edge::cli {
namespace {

// A machine where the service was never registered (the query is the only call `status` makes).
class NoService final : public platform::ServiceManager {
 public:
  Status Install(const platform::ServiceDefinition&) override { return fail("not expected"); }
  Status Uninstall(const std::string&) override { return fail("not expected"); }
  Status Start(const std::string&) override { return fail("not expected"); }
  Status Stop(const std::string&) override { return fail("not expected"); }
  Status Restart(const std::string&) override { return fail("not expected"); }
  Result<platform::ServiceState> Query(const std::string&) override {
    return fail(platform::errServiceNotInstalled());
  }
  bool StartedByServiceManager() override { return false; }
  Status Run(const std::string&, platform::ServiceProgram&) override { return fail("not expected"); }
};

TEST(StatusCommand, LeavesTheLogFileAndItsFolderAlone) {
  testkit::TempDir dir("tarvo-status");
  const std::string logFile = dir.sub("logs/caja 1/agent.log");
  const std::string text = "{\"port_local\": 0, \"log_file\": " + json::dump(json::Json(logFile)) + "}";
  dir.file("config.json", text);

  std::ostringstream out, err;
  Env env{out, err, [](const std::string&) { return std::optional<std::string>(); }};
  env.services = std::make_shared<NoService>();
  int code = RunCLI({"status", "--config", dir.sub("config.json")}, env);

  EXPECT_EQ(code, 0) << err.str();
  EXPECT_NE(out.str().find("service:  not installed (the service is not installed)\n"), std::string::npos)
      << out.str();
  EXPECT_FALSE(std::filesystem::exists(dir.dir() / "logs")) << "status created the log folder";
  EXPECT_EQ(testkit::readFile(dir.sub("config.json")), text);
}

}  // namespace
}  // namespace edge::cli
