// A port of this computer that is no printer (a mail server's, say): a test's agent must never
// connect to it. Whether a connection came is read from its accept queue, without waiting.
// Used by one test thread.
#pragma once

#include "net/test_util.h"

namespace edge::testkit {

class UntouchedService {
 public:
  UntouchedService() { fd_ = net::nettest::ListenLoopback(&port_); }
  ~UntouchedService() { net::nettest::closeSock(fd_); }
  UntouchedService(const UntouchedService&) = delete;
  UntouchedService& operator=(const UntouchedService&) = delete;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool reached() const {
    pollfd p = net::nettest::pollIn(fd_);
    return net::nettest::pollSocks(&p, 1, 0) != 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace edge::testkit
