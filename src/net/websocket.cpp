#include "net/websocket.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/text.h"
#include "net/beast_internal.h"
#include "net/cancel_guard.h"
#include "net/dial.h"
#include "net/url.h"

namespace edge::net {
namespace detail {
namespace {

namespace ws = beast::websocket;

// A pong (or any other write the connection makes on its own) must be on the wire within this
// time, as the peer would otherwise wait for it forever.
constexpr auto kControlWriteTimeout = std::chrono::seconds(10);

// From its first Read on, a dialled connection reads messages ahead of Read calls (so a waiting
// Read is handed its message with one wake-up, and a Read that finds one waiting takes it
// without any): the network thread goes on reading while less than this much is waiting. A larger message is the only one
// held. Accepted connections read only while a Read wants a message.
constexpr std::size_t kReadAheadBytes = 64 * 1024;

std::string LowerFirst(std::string s) {
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error Timeout(std::string_view prefix = {}) {
  if (prefix.empty()) return ErrTimeout();
  return Error(std::string(prefix) + ": " + ErrTimeout().message(), ErrTimeout());
}

// Go's names of the close codes, so "websocket: close 1000 (normal): bye" reads the same as in
// the platform's own tools.
std::string CloseText(int code, std::string_view reason) {
  std::string s = "websocket: close " + std::to_string(code);
  switch (code) {
    case 1000: s += " (normal)"; break;
    case 1001: s += " (going away)"; break;
    case 1002: s += " (protocol error)"; break;
    case 1003: s += " (unsupported data)"; break;
    case 1005: s += " (no status)"; break;
    case 1006: s += " (abnormal closure)"; break;
    case 1007: s += " (invalid payload data)"; break;
    case 1008: s += " (policy violation)"; break;
    case 1009: s += " (message too big)"; break;
    case 1010: s += " (mandatory extension missing)"; break;
    case 1011: s += " (internal server error)"; break;
    case 1015: s += " (TLS handshake error)"; break;
    default: break;
  }
  if (!reason.empty()) s += ": " + std::string(reason);
  return s;
}

template <class Next>
class WsCoreImpl final : public WsCore,
                         public WriteObserver,
                         public std::enable_shared_from_this<WsCoreImpl<Next>> {
 public:
  using Ws = ws::stream<Next, false>;

  WsCoreImpl(IoExecutor ex, std::unique_ptr<Ws> wsp, std::shared_ptr<ssl::context> tls)
      : ex_(ex),
        tls_(std::move(tls)),
        ws_(std::move(wsp)),
        write_deadline_(ex, [this] { Break(Timeout()); }),
        ping_timer_(ex),
        close_timer_(ex),
        pong_timer_(ex) {
    ErrorCode ec;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    if (auto ep = sock.remote_endpoint(ec); !ec) remote_ = EndpointText(ep);
    if (auto ep = sock.local_endpoint(ec); !ec) local_ = EndpointText(ep);
  }

  ~WsCoreImpl() override { beast::get_lowest_layer(*ws_).rate_policy().Observe(nullptr); }

  // On the network thread, before any other call.
  void Begin(std::size_t max_message, bool read_ahead) {
    ws_->read_message_max(max_message);
    beast::get_lowest_layer(*ws_).rate_policy().Observe(this);
    ws_->control_callback([this](ws::frame_type kind, beast::string_view payload) {
      WsControl k = kind == ws::frame_type::ping   ? WsControl::kPing
                    : kind == ws::frame_type::pong ? WsControl::kPong
                                                   : WsControl::kClose;
      if (on_control_) on_control_(k, std::string_view(payload.data(), payload.size()));
      if (k != WsControl::kClose && on_activity_) on_activity_();
    });
    // Reading starts with the first Read, so that callbacks set before it see every frame.
    std::lock_guard lk(rd_mu_);
    read_ahead_ = read_ahead;
  }

  // ---- facade calls (any thread but the network thread) ----

  Result<std::optional<WsMessage>> Read(std::optional<Clock::time_point> until) override {
    if (ex_.running_in_this_thread()) return fail("websocket: Read called on the network thread");
    std::unique_lock lk(rd_mu_);
    if (rd_waiting_) return fail("websocket: concurrent Read");
    for (;;) {
      // A connection broken by something else than its reading (a shutdown, a write that timed
      // out) fails the Read at once; messages that came before a failed read are handed over
      // first.
      if (rd_broken_ && !rd_broken_by_read_) return fail(*rd_broken_);
      if (!rd_queue_.empty()) {
        WsMessage m = std::move(rd_queue_.front());
        rd_queue_.pop_front();
        rd_queued_bytes_ -= m.data.size();
        if (read_ahead_ && !rd_armed_ && !rd_broken_ && rd_queued_bytes_ < kReadAheadBytes) {
          rd_armed_ = true;
          asio::post(ex_, [self = this->shared_from_this()] { self->ArmRead(); });
        }
        return std::optional<WsMessage>(std::move(m));
      }
      if (rd_broken_) return fail(*rd_broken_);
      const auto now = Clock::now();
      if (read_deadline_ <= now) {
        rd_broken_ = Timeout();
        asio::post(ex_, [self = this->shared_from_this()] { self->Break(Timeout()); });
        return fail(*rd_broken_);
      }
      if (until && (rd_woken_ || *until <= now)) {
        rd_woken_ = false;
        return std::optional<WsMessage>();
      }
      if (!rd_armed_) {
        rd_armed_ = true;
        asio::post(ex_, [self = this->shared_from_this()] { self->ArmRead(); });
      }
      rd_waiting_ = true;
      const auto wake_at = until ? std::min(*until, read_deadline_) : read_deadline_;
      if (wake_at == Clock::time_point::max()) {
        rd_cv_.wait(lk);
      } else {
        rd_cv_.wait_until(lk, wake_at);
      }
      rd_waiting_ = false;
    }
  }

  void Wake() override {
    {
      std::lock_guard lk(rd_mu_);
      rd_woken_ = true;
    }
    rd_cv_.notify_all();
  }

  void SetReadDeadline(Clock::time_point deadline) override {
    bool earlier;
    {
      std::lock_guard lk(rd_mu_);
      earlier = deadline < read_deadline_;
      read_deadline_ = deadline;
      earlier = earlier && rd_waiting_;
    }
    // A later point needs no wake-up: the waiting Read sees it when the earlier one comes.
    if (earlier) rd_cv_.notify_all();
  }

  void OnActivity(std::function<void()> fn) override {
    asio::dispatch(ex_, [self = this->shared_from_this(), fn = std::move(fn)]() mutable {
      self->on_activity_ = std::move(fn);
    });
  }

  void OnControl(std::function<void(WsControl, std::string_view)> fn) override {
    asio::dispatch(ex_, [self = this->shared_from_this(), fn = std::move(fn)]() mutable {
      self->on_control_ = std::move(fn);
    });
  }

  void AnswerOnArrival(WsConn::Answerer fn, Clock::duration write_timeout) override {
    asio::dispatch(ex_, [self = this->shared_from_this(), fn = std::move(fn), write_timeout]() mutable {
      self->answerer_ = std::move(fn);
      self->answer_timeout_ = write_timeout;
    });
  }

  Status Write(std::string_view data, bool binary, Clock::time_point deadline) override {
    if (ex_.running_in_this_thread()) return fail("websocket: Write called on the network thread");
    // The caller waits until the write ends, so the network thread writes from its buffer
    // without a copy.
    auto w = std::make_shared<Waiter<Status>>();
    asio::post(ex_, [self = this->shared_from_this(), w, data, binary, deadline] {
      self->StartWrite(data, binary, deadline, [w](Status s) { w->Set(std::move(s)); });
    });
    return w->Wait();
  }

  Status Ping(std::string_view data, Clock::time_point deadline) override {
    if (ex_.running_in_this_thread()) return fail("websocket: Ping called on the network thread");
    if (data.size() > ws::ping_data::static_capacity) return fail("websocket: control frame too long");
    auto w = std::make_shared<Waiter<Status>>();
    asio::post(ex_, [self = this->shared_from_this(), w, d = std::string(data), deadline] {
      self->StartPing(d, deadline, [w](Status s) { w->Set(std::move(s)); });
    });
    return w->Wait();
  }

  Status Close(int code, std::string_view reason, Clock::time_point deadline,
               Clock::duration reply_wait) override {
    if (ex_.running_in_this_thread()) return fail("websocket: Close called on the network thread");
    // A close frame carries at most 123 bytes of reason.
    std::string r(reason.substr(0, 123));
    auto w = std::make_shared<Waiter<Status>>();
    asio::post(ex_, [self = this->shared_from_this(), w, code, r, deadline, reply_wait] {
      self->StartClose(code, r, deadline, reply_wait, [w](Status s) { w->Set(std::move(s)); });
    });
    return w->Wait();
  }

  void Shutdown() override {
    // Reads see it at once, before messages already in: a Read right after a Shutdown fails.
    bool wake;
    {
      std::lock_guard lk(rd_mu_);
      if (!rd_broken_) rd_broken_ = ErrClosed();
      wake = rd_waiting_;
    }
    if (wake) rd_cv_.notify_all();
    asio::dispatch(ex_, [self = this->shared_from_this()] { self->Break(ErrClosed()); });
  }

  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }

  // ---- WriteObserver (network thread) ----

  void OnTransportWriteStart() override {
    transport_writing_ = true;
    if (close_sent_ && !close_done_) close_frame_writing_ = true;
    // Writes that carry their own deadline are bounded by it; anything else (a pong) gets the
    // control-write limit.
    if (own_deadline_writes_ > 0) return;
    auto gen = ++pong_gen_;
    pong_timer_.expires_after(kControlWriteTimeout);
    pong_timer_.async_wait([self = this->shared_from_this(), gen](const ErrorCode& ec) {
      if (ec || gen != self->pong_gen_) return;
      if (self->transport_writing_ && self->own_deadline_writes_ == 0) {
        self->Break(Timeout("websocket: write pong"));
      }
    });
  }

  void OnTransportWriteEnd() override {
    transport_writing_ = false;
    ++pong_gen_;
    if (close_frame_writing_ && on_close_written_) {
      // A write may go out in several pieces; the frame is written once no next piece follows
      // from the completion that is running now.
      asio::post(ex_, [self = this->shared_from_this()] {
        if (self->transport_writing_ || !self->on_close_written_) return;
        auto notify = std::move(self->on_close_written_);
        self->on_close_written_ = nullptr;
        notify();
      });
    }
  }

 private:
  // ---- network thread ----

  // Reads the next message into rd_msg_; runs while a reader may want one (see kReadAheadBytes).
  void ArmRead() {
    if (broken_) return;
    rd_msg_.clear();
    rd_buf_.emplace(rd_msg_);  // the read keeps a reference to it
    ws_->async_read(*rd_buf_,
                    [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
                      self->OnRead(ec);
                    });
  }

  void OnRead(const ErrorCode& ec) {
    if (ec) {
      // A failed read leaves the connection unusable (the peer closed, a frame was cut, the
      // limit was passed): every later call reports the same cause, once the messages read
      // before it are taken.
      std::string().swap(rd_msg_);
      Error why = FailureFor(ec);
      if (ec == ws::error::closed) peer_closed_ = true;
      Break(why, /*by_read=*/true);
      return;
    }
    WsMessage m{std::move(rd_msg_), ws_->got_binary()};
    rd_msg_ = std::string();
    // Before the message is handed over: a session moves its read deadline from here.
    if (on_activity_) on_activity_();
    if (Answered(m)) return;
    bool more;
    bool wake;
    {
      std::lock_guard lk(rd_mu_);
      if (rd_broken_) {
        rd_armed_ = false;
        return;
      }
      rd_queued_bytes_ += m.data.size();
      rd_queue_.push_back(std::move(m));
      more = read_ahead_ && rd_queued_bytes_ < kReadAheadBytes;
      rd_armed_ = more;
      wake = rd_waiting_;
    }
    if (wake) rd_cv_.notify_one();
    if (more) ArmRead();
  }

  // Whether the answerer took `m` and its answer is being written; reading goes on then as it
  // would have after a message handed over.
  bool Answered(const WsMessage& m) {
    if (!answerer_ || writing_ || close_sent_ || broken_) return false;
    {
      // A message that came before and waits for a Read is not overtaken.
      std::lock_guard lk(rd_mu_);
      if (!rd_queue_.empty() || rd_broken_) return false;
    }
    std::optional<std::string> reply;
    try {
      reply = answerer_(m);
    } catch (...) {
      return false;  // handed to Read, whose side answers it the usual way
    }
    if (!reply) return false;
    bool again;
    {
      std::lock_guard lk(rd_mu_);
      again = !rd_broken_ && (read_ahead_ || rd_waiting_);
      rd_armed_ = again;
    }
    // Nobody waits for this write. A timeout breaks the connection through the write deadline;
    // any other failure is the connection's, which the read side reports in its own words
    // (the peer's close, a reset) after the messages already read.
    answer_out_ = std::move(*reply);
    StartWrite(answer_out_, false, Clock::now() + answer_timeout_,
               [self = this->shared_from_this()](const Status&) { std::string().swap(self->answer_out_); });
    if (again) ArmRead();
    return true;
  }

  // The writes that wait, in turn, until one of them is on the wire (one that cannot start
  // fails at once and the next one tries).
  void StartPendingWrite() {
    while (!writing_ && !pending_writes_.empty()) {
      auto next = std::move(pending_writes_.front());
      pending_writes_.pop_front();
      next();
    }
  }

  void StartWrite(std::string_view msg, bool binary, Clock::time_point deadline,
                  std::function<void(Status)> done) {
    if (broken_) return done(fail(*broken_));
    if (writing_) {
      // Another write is on the wire: this one follows it (its caller waits, so `msg` stays).
      pending_writes_.push_back([self = this->shared_from_this(), msg, binary, deadline,
                                 done = std::move(done)]() mutable {
        self->StartWrite(msg, binary, deadline, std::move(done));
      });
      return;
    }
    if (close_sent_ || !ws_->is_open()) return done(fail(ErrClosedAfterClose()));
    if (deadline <= Clock::now()) return done(fail(Timeout()));
    writing_ = true;
    ++own_deadline_writes_;
    write_deadline_.Set(deadline, this->shared_from_this());
    ws_->binary(binary);
    ws_->async_write(asio::buffer(msg.data(), msg.size()),
                     [self = this->shared_from_this(), done = std::move(done)](
                         const ErrorCode& ec, std::size_t) {
                       self->writing_ = false;
                       --self->own_deadline_writes_;
                       self->write_deadline_.Clear();
                       done(ec ? Status(fail(self->FailureFor(ec))) : Status());
                       self->StartPendingWrite();
                     });
  }

  void StartPing(const std::string& data, Clock::time_point deadline,
                 std::function<void(Status)> done) {
    if (pinging_) return done(fail("websocket: concurrent Ping"));
    if (broken_) return done(fail(*broken_));
    if (close_sent_ || !ws_->is_open()) return done(fail(ErrClosedAfterClose()));
    if (deadline <= Clock::now()) return done(fail(Timeout()));
    pinging_ = true;
    ++own_deadline_writes_;
    auto gen = ++ping_gen_;
    ping_timer_.expires_at(deadline);
    ping_timer_.async_wait([self = this->shared_from_this(), gen](const ErrorCode& ec) {
      if (!ec && gen == self->ping_gen_ && self->pinging_) self->Break(Timeout());
    });
    ws_->async_ping(ws::ping_data(data.data(), data.size()),
                    [self = this->shared_from_this(), done = std::move(done)](const ErrorCode& ec) {
                      self->pinging_ = false;
                      --self->own_deadline_writes_;
                      ++self->ping_gen_;
                      self->ping_timer_.cancel();
                      if (ec) return done(fail(self->FailureFor(ec)));
                      done({});
                    });
  }

  void StartClose(int code, const std::string& reason, Clock::time_point deadline,
                  Clock::duration reply_wait, std::function<void(Status)> callback) {
    // Reported once: when the close ends, or when the short wait for the reply is over.
    auto once = std::make_shared<std::function<void(Status)>>(std::move(callback));
    auto done = [once](Status s) {
      if (!*once) return;
      auto fn = std::move(*once);
      *once = nullptr;
      fn(std::move(s));
    };
    if (broken_) return done(fail(*broken_));
    if (close_sent_ || !ws_->is_open()) return done(fail(ErrClosedAfterClose()));
    if (deadline <= Clock::now()) {
      Break(Timeout());
      return done(fail(*broken_));
    }
    close_sent_ = true;
    if (reply_wait < deadline - Clock::now()) {
      // Run by the check that OnTransportWriteEnd posts, which keeps this object alive.
      on_close_written_ = [this, done, deadline, reply_wait] {
        // The frame is out: the peer gets a moment to answer, then the connection goes.
        close_timer_.expires_at(std::min(deadline, Clock::now() + reply_wait));
        close_timer_.async_wait([self = this->shared_from_this(), done](const ErrorCode& ec) {
          if (ec || self->close_done_) return;
          done({});
          self->Break(ErrClosed());
        });
      };
    }
    ++own_deadline_writes_;
    close_timer_.expires_at(deadline);
    close_timer_.async_wait([self = this->shared_from_this()](const ErrorCode& ec) {
      if (!ec && self->own_deadline_writes_ > 0 && !self->close_done_) self->Break(Timeout());
    });
    ws::close_reason cr(static_cast<ws::close_code>(code), beast::string_view(reason));
    ws_->async_close(cr, [self = this->shared_from_this(), done](const ErrorCode& ec) {
      self->close_done_ = true;
      self->on_close_written_ = nullptr;
      --self->own_deadline_writes_;
      self->close_timer_.cancel();
      // The read side may finish the closing handshake itself when the peer's close frame
      // reaches a Read in progress; then this operation ends "aborted" but the close is done.
      bool handshake_done = !self->broken_ || self->peer_closed_;
      if (!ec || ((ec == asio::error::operation_aborted || ec == ws::error::closed) && handshake_done)) {
        return done({});
      }
      done(fail(self->FailureFor(ec)));
    });
  }

  // Ends the connection with `why`, which every call in progress and every later call reports.
  void Break(const Error& why, bool by_read = false) {
    if (!broken_) {
      broken_ = why;
      bool wake;
      {
        std::lock_guard lk(rd_mu_);
        // A Read that timed out has set its own cause already.
        if (!rd_broken_) {
          rd_broken_ = why;
          rd_broken_by_read_ = by_read;
        }
        wake = rd_waiting_;
      }
      if (wake) rd_cv_.notify_all();
      // Writes that wait behind the one on the wire fail now with the same cause.
      auto pending = std::move(pending_writes_);
      pending_writes_.clear();
      for (auto& write : pending) write();
    }
    {
      // Cancelled before the close: a send stuck on a peer that stopped reading then ends at
      // once everywhere (Wine leaves a closed socket's pending overlapped send waiting).
      ErrorCode ignored;
      beast::get_lowest_layer(*ws_).socket().cancel(ignored);
    }
    beast::get_lowest_layer(*ws_).close();
    write_deadline_.Stop();
    ping_timer_.cancel();
    close_timer_.cancel();
    pong_timer_.cancel();
  }

  static const Error& ErrClosedAfterClose() {
    static const Error e("websocket: close sent");
    return e;
  }

  Error FailureFor(const ErrorCode& ec) {
    if (broken_) return *broken_;
    if (ec == ws::error::closed) {
      auto r = ws_->reason();
      int code = r.code == ws::close_code::none ? 1005 : static_cast<int>(r.code);
      return Error(CloseText(code, std::string_view(r.reason.data(), r.reason.size())));
    }
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) {
      return Error("websocket: read limit exceeded");
    }
    if (IsEof(ec)) return Error(CloseText(1006, "unexpected EOF"));
    if (ec == asio::error::operation_aborted) return ErrClosed();
    if (ec == beast::error::timeout) return ErrTimeout();
    if (ec.category() == ErrorCode(ws::error::closed).category()) {
      return Error("websocket: " + LowerFirst(ec.message()));
    }
    return Error(ErrorText(ec));
  }

  IoExecutor ex_;
  std::shared_ptr<ssl::context> tls_;  // before ws_: the TLS stream refers to it
  std::unique_ptr<Ws> ws_;
  std::string rd_msg_;  // the message being read, handed over whole
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> rd_buf_;
  LazyDeadline write_deadline_;  // of the write in progress
  asio::steady_timer ping_timer_;
  asio::steady_timer close_timer_;
  asio::steady_timer pong_timer_;
  std::string remote_;
  std::string local_;

  // Shared by the network thread and the reader (rd_mu_).
  std::mutex rd_mu_;
  std::condition_variable rd_cv_;
  std::deque<WsMessage> rd_queue_;
  std::size_t rd_queued_bytes_ = 0;
  std::optional<Error> rd_broken_;  // what every Read reports once the queue is handed over
  bool rd_broken_by_read_ = false;  // the network read failed (not a shutdown or a write)
  bool rd_waiting_ = false;         // a Read waits for a message
  bool rd_woken_ = false;           // Wake() was called: a Read with a time limit returns
  bool rd_armed_ = false;           // a network read is pending or posted
  bool read_ahead_ = false;         // set by Begin
  Clock::time_point read_deadline_ = Clock::time_point::max();

  // Network-thread state.
  bool writing_ = false;
  bool pinging_ = false;
  bool close_sent_ = false;
  bool close_done_ = false;
  bool peer_closed_ = false;  // a Read received the peer's close frame
  bool close_frame_writing_ = false;  // a transport write began after the close started
  std::function<void()> on_close_written_;  // starts the short wait for the peer's reply
  bool transport_writing_ = false;
  int own_deadline_writes_ = 0;
  std::uint64_t ping_gen_ = 0;
  std::uint64_t pong_gen_ = 0;
  std::optional<Error> broken_;
  std::function<void()> on_activity_;
  std::function<void(WsControl, std::string_view)> on_control_;
  WsConn::Answerer answerer_;
  Clock::duration answer_timeout_{};
  std::string answer_out_;  // the answer being written
  std::deque<std::function<void()>> pending_writes_;  // writes waiting for the one on the wire
};

// ---- client side: the opening handshake ----

struct WsDialOutcome {
  std::shared_ptr<WsCore> core;
  std::optional<DialError> error;
  bool lookup_pending = false;  // the dial ended while the name lookup was still running
};

// The websocket's opening handshake over a transport from TransportDial: the whole of it (lookup,
// connect, proxy tunnel, TLS, upgrade) is bounded by one deadline.
template <class Next>
class DialOp : public std::enable_shared_from_this<DialOp<Next>> {
 public:
  static constexpr bool kTls = std::is_same_v<Next, TlsStream>;
  using Ws = ws::stream<Next, false>;

  DialOp(IoExecutor ex, DialSpec spec, const WsDialOptions& options, Clock::time_point deadline,
         Error deadline_cause, std::function<void(WsDialOutcome)> done)
      : ex_(ex),
        timer_(ex),
        spec_(std::move(spec)),
        headers_(options.headers),
        max_message_(options.max_message_bytes),
        deadline_(deadline),
        deadline_cause_(std::move(deadline_cause)),
        done_(std::move(done)) {}

  void Start() {
    timer_.expires_at(deadline_);
    timer_.async_wait([self = this->shared_from_this()](const ErrorCode& ec) {
      if (!ec) self->Abort(self->deadline_cause_);
    });
    dial_ = TransportDial::Start(ex_, spec_, [self = this->shared_from_this()](DialOutcome o) {
      self->OnDialed(std::move(o));
    });
  }

  // Ends the dial now with `cause` (time-out or cancellation), on the network thread.
  void Abort(const Error& cause) {
    if (finished_) return;
    if (!ws_) {
      // The dial's completion drops dial_; keep the operation alive through the call.
      if (auto dial = dial_) dial->Abort(cause);
      return;
    }
    Finish({nullptr, DialError{Error(stage_ + ": " + cause.message(), cause), 0}});
  }

 private:
  void OnDialed(DialOutcome o) {
    if (finished_) return;
    dial_.reset();
    if (o.error) {
      WsDialOutcome out{nullptr, DialError{std::move(*o.error), 0}};
      out.lookup_pending = o.lookup_pending;
      return Finish(std::move(out));
    }
    tls_ = o.transport->tls_config;
    if constexpr (kTls) {
      ws_ = std::make_unique<Ws>(std::move(*o.transport->tls));
    } else {
      ws_ = std::make_unique<Ws>(std::move(*o.transport->tcp));
    }
    Upgrade();
  }

  void Upgrade() {
    stage_ = "websocket: handshake";
    ws_->set_option(ws::stream_base::decorator([headers = headers_](ws::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    response_.result(0u);
    ws_->async_handshake(response_, spec_.target.HostPort(), spec_.target.RequestTarget(),
                         [self = this->shared_from_this()](const ErrorCode& ec) {
                           self->OnUpgrade(ec);
                         });
  }

  void OnUpgrade(const ErrorCode& ec) {
    if (finished_) return;
    if (ec) {
      int status = static_cast<int>(response_.result_int());
      if (status != 0) {
        return Finish({nullptr, DialError{Error("websocket: bad handshake"), status}});
      }
      return Finish({nullptr, DialError{Error(stage_ + ": " + (IsEof(ec) ? "unexpected EOF" : ErrorText(ec))), 0}});
    }
    auto core = std::make_shared<WsCoreImpl<Next>>(ex_, std::move(ws_), tls_);
    core->Begin(max_message_, /*read_ahead=*/true);
    Finish({core, std::nullopt});
  }

  void Finish(WsDialOutcome outcome) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (outcome.error && ws_) beast::get_lowest_layer(*ws_).close();
    auto done = std::move(done_);
    done(std::move(outcome));
  }

  IoExecutor ex_;
  asio::steady_timer timer_;
  DialSpec spec_;
  Headers headers_;
  std::size_t max_message_;
  Clock::time_point deadline_;
  Error deadline_cause_;
  std::function<void(WsDialOutcome)> done_;
  std::shared_ptr<TransportDial> dial_;
  std::shared_ptr<ssl::context> tls_;  // before ws_: the TLS stream refers to it
  std::unique_ptr<Ws> ws_;
  bool finished_ = false;
  std::string stage_;
  ws::response_type response_;
};

template <class Next>
void StartDial(IoThread& io, DialSpec spec, const WsDialOptions& options,
               Clock::time_point deadline, const Error& cause,
               std::shared_ptr<Waiter<WsDialOutcome>> waiter, std::function<void(Error)>& abort) {
  auto op = std::make_shared<DialOp<Next>>(io.executor(), std::move(spec), options, deadline, cause,
                                           [waiter](WsDialOutcome o) { waiter->Set(std::move(o)); });
  asio::post(io.executor(), [op] { op->Start(); });
  // Only a weak reference leaves the network thread, so the operation is always destroyed there.
  std::weak_ptr<DialOp<Next>> weak = op;
  abort = [weak, ex = io.executor()](Error why) {
    asio::post(ex, [weak, why] {
      if (auto o = weak.lock()) o->Abort(why);
    });
  };
}

// ---- server side ----

template <class Next>
void AcceptImpl(asio::io_context& io, Next&& stream, BeastRequest req,
                const WsAcceptSettings& settings, AcceptDone done) {
  struct State {
    std::unique_ptr<ws::stream<Next, false>> ws;
    asio::steady_timer timer;
    BeastRequest req;
    AcceptDone done;
    bool timed_out = false;
  };
  auto st = std::make_shared<State>(State{
      std::make_unique<ws::stream<Next, false>>(std::move(stream)), asio::steady_timer(io),
      std::move(req), std::move(done)});
  st->timer.expires_after(settings.handshake_timeout);
  st->timer.async_wait([st](const ErrorCode& ec) {
    if (ec || !st->ws) return;
    st->timed_out = true;
    beast::get_lowest_layer(*st->ws).close();
  });
  auto ex = io.get_executor();
  auto tls = settings.tls;
  auto max = settings.max_message_bytes;
  st->ws->async_accept(st->req, [st, ex, tls, max](const ErrorCode& ec) {
    st->timer.cancel();
    auto cb = std::move(st->done);
    if (ec || st->timed_out) {
      beast::get_lowest_layer(*st->ws).close();
      return cb(nullptr);
    }
    auto core = std::make_shared<WsCoreImpl<Next>>(ex, std::move(st->ws), tls);
    core->Begin(max, /*read_ahead=*/false);
    cb(core);
  });
}

}  // namespace

std::string ErrorText(const ErrorCode& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::operation_aborted) return ErrClosed().message();
  if (ec == asio::error::timed_out) return "i/o timeout";
  // The socket errors a user meets, in the words Linux uses: Windows' own texts for them are
  // not available everywhere (MinGW's runtime answers "unknown error (10061)"), and logs and
  // replies read the same on both systems.
  static constexpr std::pair<asio::error::basic_errors, const char*> kSocketTexts[] = {
      {asio::error::connection_refused, "connection refused"},
      {asio::error::connection_reset, "connection reset by peer"},
      {asio::error::connection_aborted, "software caused connection abort"},
      {asio::error::address_in_use, "address already in use"},
      {asio::error::host_unreachable, "no route to host"},
      {asio::error::network_unreachable, "network is unreachable"},
      {asio::error::network_down, "network is down"},
      {asio::error::broken_pipe, "broken pipe"},
      {asio::error::not_connected, "transport endpoint is not connected"},
      {asio::error::access_denied, "permission denied"},
  };
  for (const auto& [code, text] : kSocketTexts) {
    if (ec == code) return text;
  }
  return LowerFirst(ec.message());
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string a = addr.to_string();
  if (addr.is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

void AcceptWebsocket(asio::io_context& io, TcpStream&& stream, BeastRequest req,
                     const WsAcceptSettings& settings, AcceptDone done) {
  AcceptImpl<TcpStream>(io, std::move(stream), std::move(req), settings, std::move(done));
}

void AcceptWebsocket(asio::io_context& io, TlsStream&& stream, BeastRequest req,
                     const WsAcceptSettings& settings, AcceptDone done) {
  AcceptImpl<TlsStream>(io, std::move(stream), std::move(req), settings, std::move(done));
}

}  // namespace detail

// ---- WsConn ----

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() {
  if (!impl_) return;
  if (impl_->core) impl_->core->Shutdown();
  if (impl_->io) impl_->io->Stop();
  impl_->core.reset();
  impl_->io.reset();
}

Result<std::string> WsConn::Read() {
  auto m = impl_->core->Read(std::nullopt);
  if (!m) return std::unexpected(m.error());
  return std::move((*m)->data);
}

Result<WsMessage> WsConn::ReadMessage() {
  auto m = impl_->core->Read(std::nullopt);
  if (!m) return std::unexpected(m.error());
  return std::move(**m);
}

Result<std::optional<std::string>> WsConn::ReadUntil(WsClock::time_point until) {
  auto m = impl_->core->Read(until);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*m)->data));
}

void WsConn::Wake() { impl_->core->Wake(); }

void WsConn::SetReadDeadline(WsClock::time_point deadline) { impl_->core->SetReadDeadline(deadline); }

void WsConn::OnActivity(std::function<void()> fn) { impl_->core->OnActivity(std::move(fn)); }

void WsConn::OnControl(std::function<void(WsControl, std::string_view)> fn) {
  impl_->core->OnControl(std::move(fn));
}

void WsConn::AnswerOnArrival(Answerer fn, WsClock::duration write_timeout) {
  impl_->core->AnswerOnArrival(std::move(fn), write_timeout);
}

Status WsConn::Write(std::string_view text, WsClock::time_point deadline) {
  return impl_->core->Write(text, false, deadline);
}

Status WsConn::WriteBinary(std::string_view data, WsClock::time_point deadline) {
  return impl_->core->Write(data, true, deadline);
}

Status WsConn::Ping(std::string_view data, WsClock::time_point deadline) {
  return impl_->core->Ping(data, deadline);
}

Status WsConn::Close(int code, std::string_view reason, WsClock::time_point deadline) {
  return impl_->core->Close(code, reason, deadline, WsClock::duration::max());
}

Status WsConn::Close(int code, std::string_view reason, WsClock::time_point deadline,
                     WsClock::duration reply_wait) {
  return impl_->core->Close(code, reason, deadline, reply_wait);
}

void WsConn::Shutdown() { impl_->core->Shutdown(); }

std::string WsConn::RemoteAddress() const { return impl_->core->RemoteAddress(); }
std::string WsConn::LocalAddress() const { return impl_->core->LocalAddress(); }

// ---- Dial ----

DialResult Dial(const Context& ctx, const WsDialOptions& options) {
  using namespace detail;
  auto url = ParseUrl(options.url);
  if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
    return std::unexpected(DialError{Error("malformed ws or wss URL"), 0});
  }
  if (ctx.done()) return std::unexpected(DialError{ctx.err(), 0});

  DialSpec spec;
  spec.target = *url;
  auto proxy = ProxyFor(options.getenv, *url);
  if (!proxy) return std::unexpected(DialError{proxy.error(), 0});
  spec.proxy = *proxy;
  spec.verify = !options.insecure_tls;
  if (url->scheme == "wss") {
    auto tls = NewClientTls(spec.verify);
    if (!tls) return std::unexpected(DialError{tls.error(), 0});
    spec.tls = std::move(*tls);
  }

  // The time limit starts now: loading the trust store above is local work.
  auto deadline = Clock::now() + options.handshake_timeout;
  Error cause = ErrTimeout();
  if (auto d = ctx.deadline(); d && *d < deadline) {
    deadline = *d;
    cause = Context::deadline_error();
  }

  auto io = std::make_unique<IoThread>();
  auto waiter = std::make_shared<Waiter<WsDialOutcome>>();
  std::function<void(Error)> abort;
  if (spec.tls) {
    StartDial<TlsStream>(*io, std::move(spec), options, deadline, cause, waiter, abort);
  } else {
    StartDial<TcpStream>(*io, std::move(spec), options, deadline, cause, waiter, abort);
  }
  WsDialOutcome outcome;
  {
    CancelGuard guard(ctx, [&abort, &ctx] { abort(ctx.err()); });
    outcome = waiter->Wait();
  }
  if (outcome.error) {
    if (outcome.lookup_pending) {
      // A name lookup cannot be interrupted, and tearing the network thread down waits for it
      // (up to the resolver's own time-outs). The caller must not wait for that: the thread
      // is released in the background.
      std::thread([io = std::move(io)]() mutable { io.reset(); }).detach();
    } else {
      io->Stop();
    }
    return std::unexpected(std::move(*outcome.error));
  }
  auto impl = std::make_unique<WsConn::Impl>();
  impl->io = std::move(io);
  impl->core = std::move(outcome.core);
  return std::make_unique<WsConn>(std::move(impl));
}

}  // namespace edge::net
