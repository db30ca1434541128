// A development platform server: the agent's endpoints (websocket connect, login, pair, status)
// on one loopback listener, for tests, the demo and people integrating with the agent.
//
// It speaks the agent's protocol exactly: bearer-token check (401), hello -> welcome with a device
// and its device configuration, heartbeats accepted, results matched to the commands sent.
// Commands are sent from code (SendCommand), or over HTTP with POST /dev/command.
// Threads: any thread may call the public methods; the server's own threads serve connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "net/ws_server.h"
#include "protocol/protocol.h"

namespace edge::devserver {

struct Options {
  std::string address = "127.0.0.1";
  int port = 0;
  // The token handed out at login/pairing and required on the websocket.
  std::string token = "dev-agent-token-0123456789abcdef0123456789";
  std::string email = "tecnico@tarvo.dev";
  std::string password = "demo1234";
  std::string pair_code = "DEMO-2026";
  int64_t heartbeat_seconds = 15;
  std::vector<std::string> capabilities = {"ping", "printers", "print", "cashdro", "terminal",
                                           "open_url"};
  // The device configuration sent in welcome (printer, cashdro and kiosk settings).
  json::Json device_config = json::Json::object();
  protocol::DeviceInfo device{"dev-device-1", "Caja 1 (dev)", "workstation", "pos", "caja-1", "",
                              std::nullopt, 0};
  // Serves this folder's files (an update manifest and the executables it names) under
  // /downloads/edge-agent/latest/, read afresh on each request. Empty: not served.
  std::string updates_dir;
  // TLS when both are set.
  std::string cert_pem;
  std::string key_pem;
  LoggerPtr log;
};

class DevServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DevServer>> Start(Options opts);
  ~DevServer();

  [[nodiscard]] std::string HttpBase() const;
  [[nodiscard]] int port() const;

  // Sends a command to the connected agent and waits up to `wait` for its result frame.
  [[nodiscard]] Result<protocol::Frame> SendCommand(const std::string& kind,
                                                    const std::string& payload_json,
                                                    int64_t timeout_ms,
                                                    std::chrono::milliseconds wait);
  // True once an agent has said hello and been welcomed (waits up to `wait`).
  bool WaitConnected(std::chrono::milliseconds wait);
  [[nodiscard]] std::vector<protocol::Frame> Hellos() const;
  [[nodiscard]] int Heartbeats() const;
  void Stop();

 private:
  explicit DevServer(Options opts);
  net::Response handleHttp(const net::Request& req);
  void serve(net::WsConn& conn);

  Options opts_;
  std::unique_ptr<net::WsServer> server_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  net::WsConn* conn_ = nullptr;       // the connected agent, guarded by mu_
  std::mutex writeMu_;                // one frame at a time on conn_
  std::vector<protocol::Frame> hellos_;
  int heartbeats_ = 0;
  uint64_t nextId_ = 1;
  std::map<std::string, std::optional<protocol::Frame>> pending_;
  bool stopped_ = false;
};

}  // namespace edge::devserver
