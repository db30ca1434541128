/*
 * Keeps each error as a shared, immutable node, and wrapping adds a node that points to its cause.
 * is() walks that chain comparing identity pointers, which sentinel() creates and of_kind()
 * borrows.
 */
#include "base/error.h"

namespace edge {

struct Error::Data {
  std::string message;
  std::shared_ptr<const Data> cause;
  const void* identity = nullptr;
};

Error::Error(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

Error::Error(std::string message)
    : data_(std::make_shared<const Data>(Data{std::move(message), nullptr, nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : data_(std::make_shared<const Data>(Data{std::move(message), cause.data_, nullptr})) {}

Error Error::sentinel(std::string message) {
  auto d = std::make_shared<Data>(Data{std::move(message), nullptr, nullptr});
  // The node's own address is the identity, unique only while the node lives; of_kind() copies the
  // bare pointer, so a sentinel must outlive its uses.
  d->identity = d.get();
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

Error Error::of_kind(const Error& kind, std::string message, const std::optional<Error>& cause) {
  return Error(std::make_shared<const Data>(
      Data{std::move(message), cause ? cause->data_ : nullptr, kind.data_->identity}));
}

Error Error::wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += data_->message;
  return Error(std::move(text), *this);
}

const std::string& Error::message() const { return data_->message; }

std::optional<Error> Error::cause() const {
  if (!data_->cause) return std::nullopt;
  return Error(data_->cause);
}

bool Error::is(const Error& sentinel) const {
  const void* want = sentinel.data_->identity;
  // A plain error has no identity: it matches only copies sharing its node, and causes are not
  // searched.
  if (want == nullptr) return data_ == sentinel.data_;
  for (const Data* d = data_.get(); d != nullptr; d = d->cause.get()) {
    if (d->identity == want) return true;
  }
  return false;
}

}  // namespace edge
