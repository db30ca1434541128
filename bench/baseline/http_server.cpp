// The bare baseline of the agent's loopback API: a Beast HTTP server on one I/O thread,
// asynchronous, keeping connections alive, answering every request with 200 and a JSON body of
// a given size (the size of the agent's /health reply). `make bench` sets the agent's /health
// throughput and start-up time beside it.
//
// With a folder as third argument, a POST's body is also made durable there before the answer
// (202): written, flushed, renamed into place and the folder flushed, on a worker thread, as a
// server must do that keeps its I/O thread free for other requests while the disk works. This
// is the plainest program shaped like the agent's POST /print: `make bench` shows it beside the
// agent as the floor of that design.
//
// Usage: bench-http-server PORT BODY_BYTES [SPOOL_DIR]
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "durable_write.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One thread that runs the disk writes in turn.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void submit(std::function<void()> task) {
    {
      std::lock_guard lk(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      task();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

struct Shared {
  std::string body;       // the answer to everything but a POST
  std::string spool_dir;  // "" without the durable POST
  Worker* worker = nullptr;
  unsigned long next_id = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket sock, Shared& shared) : stream_(std::move(sock)), shared_(shared) {}
  void start() { read(); }

 private:
  void read() {
    req_ = {};
    http::async_read(stream_, buf_, req_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->route();
                     });
  }
  void route() {
    if (req_.method() != http::verb::post || shared_.spool_dir.empty()) {
      return answer(http::status::ok, shared_.body);
    }
    const std::string name = std::to_string(++shared_.next_id);
    auto ex = stream_.get_executor();
    shared_.worker->submit([self = shared_from_this(), ex, name, body = std::move(req_.body())] {
      bool ok = bench::DurableWrite(self->shared_.spool_dir, name, body) == 0;
      asio::post(ex, [self, ok] {
        self->answer(ok ? http::status::accepted : http::status::internal_server_error,
                     ok ? "{\"ok\":true}\n" : "{\"ok\":false}\n");
      });
    });
  }
  void answer(http::status status, const std::string& body) {
    res_ = {};
    res_.result(status);
    res_.version(req_.version());
    res_.set(http::field::content_type, "application/json");
    res_.set(http::field::cache_control, "no-store");
    res_.keep_alive(req_.keep_alive());
    res_.body() = body;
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
  Shared& shared_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

void accept(tcp::acceptor& acceptor, Shared& shared) {
  acceptor.async_accept([&acceptor, &shared](beast::error_code ec, tcp::socket sock) {
    if (!ec) std::make_shared<Conn>(std::move(sock), shared)->start();
    accept(acceptor, shared);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PORT BODY_BYTES [SPOOL_DIR]\n", argv[0]);
    return 2;
  }
  try {
    const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
    // A JSON string of the requested size, ending in a newline as the agent's replies do.
    const auto size = static_cast<std::size_t>(std::stoul(argv[2]));
    Shared shared;
    shared.body = size >= 3 ? "\"" + std::string(size - 3, 'x') + "\"\n" : std::string(size, ' ');
    std::unique_ptr<Worker> worker;
    if (argc == 4) {
      shared.spool_dir = argv[3];
      // Started before the first request, as the agent's workers are there once it has served one.
      worker = std::make_unique<Worker>();
      shared.worker = worker.get();
    }
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    accept(acceptor, shared);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-http-server: %s\n", e.what());
    return 1;
  }
}
