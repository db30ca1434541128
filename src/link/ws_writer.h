// wsWriter: the one way frames are written during a session. Its lock serialises every data
// write and the close message; each write has its own deadline, so a stalled server cannot hold
// the lock for longer than that, and a stop does not wait for it (see close). Shared by the
// session's tasks and its command runners (which may outlive the session: their writes then fail
// and are logged).
#pragma once

#include <algorithm>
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

  // The close message of a stop, under the same lock as the data writes. The stop waits at most
  // `grace` for the lock (a write that holds it longer is stuck on a server that does not read,
  // and the close could not get past it anyway) and again at most `grace` for the close message
  // to go out, then at most `reply_wait` for the server's answer. The caller shuts the
  // connection down afterwards, which also fails a write still stuck. False when the close
  // message was not written.
  bool close(int code, std::string_view reason, Clock::duration grace, Clock::duration reply_wait) {
    std::unique_lock lk(mu_, std::defer_lock);
    if (!lk.try_lock_for(grace)) return false;
    return conn_->Close(code, reason, Clock::now() + std::min(grace, timeout_), reply_wait).has_value();
  }

  [[nodiscard]] net::WsConn& conn() { return *conn_; }

 private:
  std::timed_mutex mu_;
  std::shared_ptr<net::WsConn> conn_;
  Clock::duration timeout_;
};

}  // namespace edge::link
