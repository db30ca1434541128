// The bare baseline of the agent's loopback API: a Beast HTTP server on one I/O thread,
// asynchronous, keeping connections alive, answering every request with 200 and a JSON body of
// a given size (the size of the agent's /health reply). `make bench` sets the agent's /health
// throughput and start-up time beside it.
//
// Usage: bench-http-server PORT BODY_BYTES
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket sock, const std::string& body) : stream_(std::move(sock)), body_(body) {}
  void start() { read(); }

 private:
  void read() {
    req_ = {};
    http::async_read(stream_, buf_, req_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->answer();
                     });
  }
  void answer() {
    res_ = {};
    res_.result(http::status::ok);
    res_.version(req_.version());
    res_.set(http::field::content_type, "application/json");
    res_.set(http::field::cache_control, "no-store");
    res_.keep_alive(req_.keep_alive());
    res_.body() = body_;
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!self->res_.keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  beast::tcp_stream stream_;
  const std::string& body_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

void accept(tcp::acceptor& acceptor, const std::string& body) {
  acceptor.async_accept([&acceptor, &body](beast::error_code ec, tcp::socket sock) {
    if (!ec) std::make_shared<Conn>(std::move(sock), body)->start();
    accept(acceptor, body);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT BODY_BYTES\n", argv[0]);
    return 2;
  }
  try {
    const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
    // A JSON string of the requested size, ending in a newline as the agent's replies do.
    const auto size = static_cast<std::size_t>(std::stoul(argv[2]));
    std::string body = size >= 3 ? "\"" + std::string(size - 3, 'x') + "\"\n" : std::string(size, ' ');
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    accept(acceptor, body);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-http-server: %s\n", e.what());
    return 1;
  }
}
