// Test helpers of src/net (included by *_test.cpp only): raw loopback sockets for peers that
// misbehave on purpose, a scripted HTTP peer (plain or TLS) for answers no well-behaved server
// gives, and a tiny HTTP proxy that records what went through it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace edge::net::nettest {

inline int ListenLoopback(int* port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port on which nothing listens (bound once, then released).
inline int ClosedPort() {
  int port = 0;
  int fd = ListenLoopback(&port);
  ::close(fd);
  return port;
}

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes or `limit` passes; `closed` tells which.
inline std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Listens and never accepts: connections complete in the kernel's backlog and then nothing
// answers, like a server that hangs.
class SilentListener {
 public:
  SilentListener() { fd_ = ListenLoopback(&port_); }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One accepted connection of a ScriptedServer, used by its own serving thread only.
class RawConn {
 public:
  RawConn(int fd, SSL* ssl, int index, const std::atomic<bool>* stopping)
      : fd_(fd), ssl_(ssl), index_(index), stopping_(stopping) {}

  // Which connection this is, counted from 0 in the order they were accepted.
  int index() const { return index_; }

  // The next request: its head and, by Content-Length, its body. "" when the peer closed.
  std::string ReadRequest() {
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      if (!ReadMore(req)) return {};
    }
    std::size_t head = req.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    std::string lower = req.substr(0, head);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }
    while (req.size() < head + length) {
      if (!ReadMore(req)) return {};
    }
    return req;
  }

  bool Send(std::string_view data) {
    if (!ssl_) {
      SendAll(fd_, data);
      return true;
    }
    return data.empty() || SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
  }

  // Waits, or returns false at once when the server is stopping.
  bool Pause(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (*stopping_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !*stopping_;
  }

 private:
  bool ReadMore(std::string& into) {
    char buf[16384];
    int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  SSL* ssl_;
  int index_;
  const std::atomic<bool>* stopping_;
};

// An HTTP peer on 127.0.0.1 that answers each connection with a script: `serve` runs on a
// thread of its own per accepted connection and writes whatever bytes it likes (a body cut
// short, a slow trickle, chunked framing, an idle close). With a certificate and key (PEM) it
// speaks TLS. When `serve` returns, the connection is closed abruptly (no TLS close_notify).
// The destructor ends every connection and waits for the scripts.
class ScriptedServer {
 public:
  using Serve = std::function<void(RawConn&)>;

  explicit ScriptedServer(Serve serve, const std::string& cert_pem = {}, const std::string& key_pem = {})
      : serve_(std::move(serve)) {
    if (!cert_pem.empty()) {
      // OpenSSL writes with plain send(): a peer that went away must not kill the test.
      std::signal(SIGPIPE, SIG_IGN);
      tls_ = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(tls_, cert);
      SSL_CTX_use_PrivateKey(tls_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
      BIO_free(cb);
      BIO_free(kb);
    }
    fd_ = ListenLoopback(&port_);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(fd_);
    if (tls_) SSL_CTX_free(tls_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:port" or "https://..."
  std::string base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  int connections() const { return accepted_; }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (stopping_) {
        ::close(c);
        return;
      }
      std::lock_guard lk(mu_);
      open_.push_back(c);
      int index = accepted_++;
      threads_.emplace_back([this, c, index] { Run(c, index); });
    }
  }

  void Run(int c, int index) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
        Drop(c);
        return;
      }
    }
    RawConn conn(c, ssl, index, &stopping_);
    serve_(conn);
    if (ssl) SSL_free(ssl);
    Drop(c);
  }

  void Drop(int c) {
    std::lock_guard lk(mu_);
    std::erase(open_, c);
    ::close(c);
  }

  Serve serve_;
  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

// An HTTP proxy: tunnels CONNECT requests to 127.0.0.1 targets (or refuses them with
// `refuse_status`), answers any other request itself with the body "via proxy", and keeps
// the head of every request it saw.
class TinyProxy {
 public:
  explicit TinyProxy(int refuse_status = 0) : refuse_(refuse_status) {
    fd_ = ListenLoopback(&port_);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~TinyProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(fd_);
  }
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (stop_) {
        ::close(c);
        return;
      }
      std::lock_guard lk(mu_);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
    {
      std::lock_guard lk(mu_);
      requests_.push_back(head);
    }
    if (!head.starts_with("CONNECT ")) {
      SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
      ::close(c);
      return;
    }
    if (refuse_ != 0) {
      SendAll(c, "HTTP/1.1 " + std::to_string(refuse_) +
                     " Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      ::close(c);
      return;
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1"
    auto colon = head.find(':');
    int port = std::atoi(head.c_str() + colon + 1);
    int up = ConnectLoopback(port);
    if (up < 0) {
      SendAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(c);
      return;
    }
    SendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
    Pipe(c, up);
    ::close(up);
    ::close(c);
  }

  void Pipe(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        SendAll(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
  }

  int refuse_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
};

}  // namespace edge::net::nettest
