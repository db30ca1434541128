// Fixed error values shared by the network code, recognised by identity through any wrapping:
// a deadline that passed during network I/O, use of a connection that was shut down, and the
// end of a peer's stream.
// Immutable; any thread.
#pragma once

#include "base/error.h"

namespace edge::net {

// "i/o timeout": a read, write or handshake deadline passed.
const Error& ErrTimeout();
// "use of closed network connection": the connection was shut down locally.
const Error& ErrClosed();
// "EOF": the peer ended its side of the stream.
const Error& ErrEOF();

}  // namespace edge::net
