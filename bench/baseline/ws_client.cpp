// The bare baseline of the agent's link: a Beast websocket client on one thread that connects to
// the platform's /edge/v1/connect with the bearer token, says hello, and answers every command
// frame with a small success result. No logging, no tasks, no spool: what the same libraries
// cost on their own, for `make bench` to set the agent's idle memory and round trip beside.
//
// Usage: bench-ws-client HOST PORT TOKEN
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST PORT TOKEN\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const std::string port = argv[2];
  const std::string token = argv[3];
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(resolver.resolve(host, port));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws.read_message_max(32 * 1024 * 1024);
    ws.handshake(host + ":" + port, "/edge/v1/connect");
    ws.text(true);

    nlohmann::json hello = {{"type", "hello"},       {"agent_version", "bare"},
                            {"capabilities", {"ping"}}, {"hostname", "bench"},
                            {"platform", "linux/amd64"}, {"protocol", 1}};
    ws.write(asio::buffer(hello.dump()));

    beast::flat_buffer buf;
    for (;;) {
      ws.read(buf);
      auto frame = nlohmann::json::parse(static_cast<const char*>(buf.data().data()),
                                         static_cast<const char*>(buf.data().data()) + buf.size(),
                                         nullptr, false);
      buf.consume(buf.size());
      if (!frame.is_object() || frame.value("type", "") != "command") continue;
      nlohmann::json result = {{"type", "result"},
                               {"id", frame.value("id", "")},
                               {"ok", true},
                               {"data", {{"pong", true}}}};
      ws.write(asio::buffer(result.dump()));
    }
  } catch (const std::exception& e) {
    // The driver ends this process by a signal or by stopping its server: both land here or
    // end the process; either way nothing more to do.
    std::fprintf(stderr, "bench-ws-client: %s\n", e.what());
    return 1;
  }
}
