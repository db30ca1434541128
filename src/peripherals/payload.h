// How the peripheral commands (cashdro, open_url) read their payload: the same rule as every
// other command of the agent, so the server sees one behaviour whichever module serves a kind.
// Free function; any thread.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "protocol/protocol.h"

namespace edge::peripherals {

// An empty payload leaves `target` at its defaults (a command sent without one runs with an
// empty record); anything else is decoded, and a decoding failure reads "invalid payload: %w".
template <class T>
[[nodiscard]] Status unmarshalPayload(const json::Raw& payload, T& target) {
  auto st = protocol::PayloadInto(payload, target);
  if (!st) return fail(Error("invalid payload: " + st.error().message(), st.error()));
  return {};
}

}  // namespace edge::peripherals
