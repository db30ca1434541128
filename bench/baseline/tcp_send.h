// The least a program does to print to a direct network printer: connect to HOST:PORT, write
// every byte, end its side of the connection and wait for the printer to close. Shared by
// bench-tcp-send (a program run per receipt) and the driver's in-process floor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bench::baseline {

// "" when every byte went and the printer closed; else what failed.
inline std::string tcpSend(const char* host, int port, std::string_view data) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) return std::string(host) + ": not an IPv4 address";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  auto failed = [fd](const char* what) {
    std::string why = std::string(what) + ": " + std::strerror(errno);
    ::close(fd);
    return why;
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed("connect");
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return failed("write");
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[256];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
  ::close(fd);
  return {};
}

}  // namespace bench::baseline
