// Requests to the loopback API as its handlers see them, through the host check, the guard and
// the routes of a real agent (never connected, spool on a memory file system, a fixed printer
// list). Input: a request line, header lines, an empty line and the body.
// Properties: a Host that the check refuses gets its fixed 403; an allowed origin is echoed
// only when it is the request's own and on the allow-list; nothing is queued without the
// X-Tarvo-Edge header; every answer has one of the API's statuses.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/logger.h"
#include "config/config.h"
#include "fuzz_util.h"
#include "link/agent.h"
#include "localapi/localapi.h"
#include "net/http_server.h"
#include "printing/printers.h"
#include "printing/spool.h"

using namespace edge;

namespace {

constexpr int64_t kPort = 9310;

class FixedPrinters final : public printing::PrintSystem {
 public:
  Result<std::vector<protocol::Printer>> Printers(const Context&) override {
    return std::vector<protocol::Printer>{{"Caja", true}, {"Cocina", false}};
  }
  edge::Status RawPrint(const Context&, const std::string&, const std::string&) override {
    return fail("not used");
  }
  Result<printing::PrintResult> PrintText(const Context&, const std::string&,
                                          std::string_view) override {
    return fail("not used");
  }
  Result<printing::PrintResult> PrintPDF(const Context&, const std::string&, std::string_view,
                                         int) override {
    return fail("not used");
  }
};

struct Api {
  std::shared_ptr<link::Agent> agent;
  net::Handler handler;
  Api() {
    config::Config cfg = config::Config::Default(fuzz::ScratchDir() + "/config.json");
    cfg.ServerURL = "https://app.tarvo.example/pos/";
    cfg.Token = std::string(40, 't');
    cfg.AllowedOrigins = {"http://127.0.0.1:8080", "https://Caja.Example"};
    link::AgentDeps deps;
    deps.printers = std::make_shared<FixedPrinters>();
    deps.getenv = [](const std::string&) { return std::optional<std::string>(); };
    deps.hostname = [] { return Result<std::string>("caja-fuzz"); };
    agent = link::Agent::NewAgent(cfg, std::make_shared<Logger>([](std::string_view) {}), deps);
    FUZZ_CHECK(agent->spool() != nullptr, "the spool opens");
    handler = localapi::loopbackOnly(kPort, localapi::localMux(agent));
  }
};

std::string_view nextLine(std::string_view& in) {
  size_t end = in.find('\n');
  std::string_view line = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Api api;
  std::string_view in = fuzz::AsText(data, size);

  net::Request r;
  std::string_view first = nextLine(in);
  size_t space = first.find(' ');
  r.method = std::string(first.substr(0, space));
  r.target = space == std::string_view::npos ? "/" : std::string(first.substr(space + 1));
  for (;;) {
    std::string_view line = nextLine(in);
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  r.body = std::string(in);
  r.remote_address = "127.0.0.1:40000";

  const net::Response w = api.handler(r);

  static const std::set<int> statuses = {200, 202, 204, 400, 403, 404, 405, 429, 500, 503};
  FUZZ_CHECK(statuses.count(w.status) == 1, "an answer with one of the API's statuses");
  if (!localapi::hostAllowed(r.headers.Get("Host"), kPort)) {
    FUZZ_CHECK(w.status == 403 && w.body == "{\"error\":\"host not allowed\",\"ok\":false}\n",
               "a refused Host gets the fixed 403");
  }
  const std::string echoed = w.headers.Get("Access-Control-Allow-Origin");
  if (!echoed.empty()) {
    FUZZ_CHECK(echoed == r.headers.Get("Origin"), "only the request's own origin is echoed");
    FUZZ_CHECK(localapi::allowedOrigin(*api.agent, echoed), "only an allowed origin is echoed");
  }
  if (w.status == 202) {
    FUZZ_CHECK(r.method == "POST" && !r.headers.Get("X-Tarvo-Edge").empty(),
               "a job is queued only by a POST with X-Tarvo-Edge");
  }

  // Keeps the spool below its capacity so /print goes on reaching the enqueue.
  auto& spool = api.agent->spool();
  if (spool->Counts().Pending + spool->Counts().Failed >= printing::spoolMaxJobs / 2) {
    for (const auto& s : spool->Summaries()) spool->Done(s.ID);
  }
  return 0;
}
