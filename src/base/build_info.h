// Fixed facts of this build: program name, version, build time, update key, target platform.
#pragma once

#include <string_view>

namespace edge {

inline constexpr std::string_view kProgramName = "tarvo-edge-agent";
inline constexpr int kProtocolVersion = 1;

// Set when the executable is built (by default from the commit being built).
std::string_view Version();
std::string_view BuildUnix();
std::string_view UpdatePubKey();
// What precedes the build number inside the executable file (followed by its decimal digits and
// a NUL byte), for tools that read the number from a built file.
inline constexpr std::string_view kBuildUnixMarker = "tarvo-edge-agent build_unix=";

// The build target's real operating system and architecture, as the platform names them.
#if defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
#else
inline constexpr std::string_view kOS = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "386";
#endif

// "windows/amd64", "linux/amd64", ...
std::string_view Platform();

}  // namespace edge
