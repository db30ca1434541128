// Where a print job came from, and the rules a job from a page is held to.
//
// The platform server's jobs are the platform's decision (it may open the drawer at a sale and
// name any document to fetch). A page on this PC is the least trusted caller: its jobs never
// open the cash drawer, never make the agent fetch a URL, and their printer bytes are filtered.
// These rules are applied when a page's job is taken in and again when the spool prints it, so
// a job file is printed by the rules of where it came from, whatever is in it.
//
// Stateless; any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "protocol/protocol.h"

namespace edge::printing {

enum class JobSource {
  kServer,  // the platform server's command
  kLocal,   // a page of this PC, through the loopback API
};

// "server" or "local": how a job's source is written in its spool file.
std::string_view JobSourceName(JobSource source);
// The source named `name`; anything else (an older job file has none) reads as kLocal, the
// stricter rules.
JobSource ParseJobSource(std::string_view name);

// Applies a page's rules to `p` in place: the drawer pulse and any URL are dropped, raw bytes
// lose what could open a drawer (stripDrawerCommandsInPlace), the text keeps its printable
// characters, tabs and line breaks, and a ticket's code data its printable characters.
// Errors are the page's refusal text ("invalid raw_base64", "nothing to print once the
// cash-drawer commands are removed").
[[nodiscard]] Status CleanLocalJob(protocol::PrintPayload& p);

}  // namespace edge::printing
