// wsWriter: the one way frames are written during a session. Its lock serialises every data
// write and the close message; each write has its own deadline, so a stalled server cannot hold
// the lock for longer than that, and a stop does not wait for it (see close). Shared by the
// session's tasks and its command runners (which may outlive the session: their writes then fail
// and are logged).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "link/agent.h"
#include "net/websocket.h"
#include "protocol/protocol.h"

namespace edge::link {

class wsWriter {
 public:
  wsWriter(std::shared_ptr<net::WsConn> conn, Clock::duration timeout)
      : conn_(std::move(conn)), timeout_(timeout) {}

  // A data frame. With `stop` the wait for the lock also ends when that context does (the
  // session's own heartbeat must not keep a stop waiting behind a stuck result write).
  [[nodiscard]] edge::Status write(const protocol::Frame& f, const Context* stop = nullptr) {
    auto bytes = protocol::Encode(f);
    if (!bytes) return fail(bytes.error());
    Turn turn(*this, Clock::time_point::max(), stop);
    if (!turn) return fail("stopping");
    return conn_->Write(*bytes, Clock::now() + timeout_);
  }

  // The close message of a stop, under the same lock as the data writes. The stop waits at most
  // `grace` for the lock (a write that holds it longer is stuck on a server that does not read,
  // and the close could not get past it anyway) and again at most `grace` for the close message
  // to go out, then at most `reply_wait` for the server's answer. The caller shuts the
  // connection down afterwards, which also fails a write still stuck. False when the close
  // message was not written.
  bool close(int code, std::string_view reason, Clock::duration grace, Clock::duration reply_wait) {
    Turn turn(*this, Clock::now() + grace, nullptr);
    if (!turn) return false;
    return conn_->Close(code, reason, Clock::now() + std::min(grace, timeout_), reply_wait).has_value();
  }

  [[nodiscard]] net::WsConn& conn() { return *conn_; }

 private:
  // The writer's lock: a flag under a mutex rather than a timed mutex, so that a wait can end on
  // a deadline or a stop (and so that thread checkers, which do not follow timed locks, see it).
  class Turn {
   public:
    Turn(wsWriter& w, Clock::time_point until, const Context* stop) : w_(w) {
      Context::Registration reg;
      if (stop) reg = stop->on_cancel([&w] {
        std::lock_guard g(w.mu_);
        w.cv_.notify_all();
      });
      std::unique_lock lk(w_.mu_);
      auto free = [&] { return !w_.busy_ || (stop && stop->done()); };
      if (until == Clock::time_point::max()) {
        w_.cv_.wait(lk, free);
      } else {
        w_.cv_.wait_until(lk, until, free);
      }
      held_ = !w_.busy_ && !(stop && stop->done());
      if (held_) w_.busy_ = true;
    }
    ~Turn() {
      if (!held_) return;
      {
        std::lock_guard g(w_.mu_);
        w_.busy_ = false;
      }
      w_.cv_.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    explicit operator bool() const { return held_; }

   private:
    wsWriter& w_;
    bool held_ = false;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  std::shared_ptr<net::WsConn> conn_;
  Clock::duration timeout_;
};

}  // namespace edge::link
