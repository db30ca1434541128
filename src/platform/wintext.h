// Text at the Win32 boundary (Windows builds only): the agent keeps UTF-8 everywhere and the
// wide ("W") API functions take and give UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace edge::platform {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD, as the system converts them.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Win32 error code (GetLastError), in English when the system has it,
// without the trailing line break; "winapi error #<code>" when the system has no text.
std::string systemMessage(unsigned long code);

}  // namespace edge::platform
