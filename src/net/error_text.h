// Internal to src/net: the words a network error is told in. Light on purpose (only Boost's
// error codes), so code that needs the wording does not compile Beast with it. Include only
// from .cpp files and internal headers of this folder.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace edge::net::detail {

// The text of a network error: lower case, in the wording Go programs use where there is one
// ("connection refused", "EOF", "no such host").
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace edge::net::detail
