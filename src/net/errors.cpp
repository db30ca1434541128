/*
 * Each function builds its sentinel on the first call and returns that same object afterwards,
 * keeping identity comparisons valid.
 */
#include "net/errors.h"

namespace edge::net {

const Error& ErrTimeout() {
  static const Error e = Error::sentinel("i/o timeout");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::sentinel("use of closed network connection");
  return e;
}

const Error& ErrEOF() {
  static const Error e = Error::sentinel("EOF");
  return e;
}

}  // namespace edge::net
