/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into readable messages. Both
 * conversions call the system twice, first for the length and then to fill a string of exactly
 * that size. The message lookup passes the system's wide text through narrow and trims it.
 */
#include "platform/wintext.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fmt/core.h>
#include <windows.h>

#include "base/text.h"

namespace edge::platform {

std::wstring widen(std::string_view s) {
  // The API rejects a length of 0 as an invalid parameter, so empty text returns early.
  if (s.empty()) return {};
  // With an explicit length the input needs no terminator and n counts none.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  // Empty input returns early for the same reason as in widen.
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string systemMessage(unsigned long code) {
  // English first, so logs read the same on every shop's PC; the system's language otherwise.
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
    // cast; LocalFree releases it. IGNORE_INSERTS leaves placeholders such as %1 in place, as no
    // arguments are passed for them.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) text = trim_space(narrow(std::wstring_view(buf, n)));
    if (buf != nullptr) LocalFree(buf);
    // An empty text counts as missing, so the next language is tried.
    if (!text.empty()) return text;
  }
  return fmt::format("winapi error #{}", code);
}

}  // namespace edge::platform
