// Error values of the agent: a message, an optional wrapped cause and an optional identity.
//
// A fixed error value (a "sentinel", such as the rejected-token error) is made once with
// Error::sentinel and recognised later by identity with is(), also when another error wraps it.
// Wrapping keeps the cause: "connect wss://x: <cause message>" still is() the cause's sentinel.
// Values are immutable and cheap to copy; any thread may use them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace edge {

class Error {
 public:
  // A plain error with this message.
  explicit Error(std::string message);
  // An error whose text is `message` and which wraps `cause` (so is() sees through it).
  // The caller writes the whole text: "print: fetch u: " + cause.message() and so on.
  Error(std::string message, const Error& cause);

  // A fixed error value recognised by identity. Keep it in a function-local static or a
  // namespace-scope const and compare with is().
  static Error sentinel(std::string message);
  // An occurrence of a fixed kind of failure told in its own words: the text is `message`,
  // is() recognises `kind` (a sentinel) and, through `cause` when given, what caused it. So a
  // body read that timed out reads "timeout after 30s" and is both the read-failure kind and
  // a time-out.
  static Error of_kind(const Error& kind, std::string message,
                       const std::optional<Error>& cause = std::nullopt);

  // prefix + ": " + message, wrapping this error (the meaning of every "...: %w").
  [[nodiscard]] Error wrap(std::string_view prefix) const;

  [[nodiscard]] const std::string& message() const;
  // The wrapped cause, if any.
  [[nodiscard]] std::optional<Error> cause() const;
  // True when this error or any error it wraps carries the identity of `sentinel`.
  [[nodiscard]] bool is(const Error& sentinel) const;

 private:
  struct Data;
  explicit Error(std::shared_ptr<const Data> data);
  std::shared_ptr<const Data> data_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected<Error>(e); }

// fmt-style shorthand: errorf("read {}: {}", path, cause) makes a plain error.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
// wrapf(cause, "connect {}", url) -> "connect <url>: <cause>" wrapping cause.
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.wrap(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace edge

// EDGE_TRY(expr): returns the error of an expected-returning expression to the caller
// (works in functions returning Status or any Result<T>).
#define EDGE_CONCAT_INNER_(a, b) a##b
#define EDGE_CONCAT_(a, b) EDGE_CONCAT_INNER_(a, b)
#define EDGE_TRY_IMPL_(expr, var)              \
  do {                                         \
    if (auto var = (expr); !var) {             \
      return std::unexpected(var.error());     \
    }                                          \
  } while (false)
#define EDGE_TRY(expr) EDGE_TRY_IMPL_(expr, EDGE_CONCAT_(edge_try_, __COUNTER__))

// "{}" of an Error is its message (the meaning of %v). Written against <fmt/core.h> alone:
// the string_view formatter's format() lives in <fmt/format.h>, which not every user includes.
template <>
struct fmt::formatter<edge::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const edge::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
