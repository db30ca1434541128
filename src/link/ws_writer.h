// wsWriter: the one way frames are written during a session. Its lock serialises every data
// write and the close message; each write has its own deadline, so a stalled server cannot hold
// the lock for longer than that. Shared by the session's tasks and its command runners (which
// may outlive the session: their writes then fail and are logged).
#pragma once

#include <memory>
#include <mutex>

#include "base/error.h"
#include "link/agent.h"
#include "net/websocket.h"
#include "protocol/protocol.h"

namespace edge::link {

class wsWriter {
 public:
  wsWriter(std::shared_ptr<net::WsConn> conn, Clock::duration timeout)
      : conn_(std::move(conn)), timeout_(timeout) {}

  [[nodiscard]] edge::Status write(const protocol::Frame& f) {
    auto bytes = protocol::Encode(f);
    if (!bytes) return fail(bytes.error());
    std::lock_guard lk(mu_);
    return conn_->Write(*bytes, Clock::now() + timeout_);
  }

  // The close message, under the same lock as the data writes: written with the write deadline,
  // then the server's answer is awaited at most `reply_wait` before the connection is closed,
  // so a server that never answers the close cannot hold up a stop.
  void close(int code, std::string_view reason, Clock::duration reply_wait) {
    std::lock_guard lk(mu_);
    (void)conn_->Close(code, reason, Clock::now() + timeout_, reply_wait);
  }

  [[nodiscard]] net::WsConn& conn() { return *conn_; }

 private:
  std::mutex mu_;
  std::shared_ptr<net::WsConn> conn_;
  Clock::duration timeout_;
};

}  // namespace edge::link
