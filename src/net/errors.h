// Fixed error values shared by the network code, recognised by identity through any wrapping:
// a deadline that passed during network I/O, and use of a connection that was shut down.
// Immutable; any thread.
#pragma once

#include "base/error.h"

namespace edge::net {

// "i/o timeout": a read, write or handshake deadline passed.
const Error& ErrTimeout();
// "use of closed network connection": the connection was shut down locally.
const Error& ErrClosed();

}  // namespace edge::net
