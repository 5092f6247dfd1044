#include "net/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace kesu::proxy {

bool IpAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (bytes == kLoopback) return true;
  return std::equal(kMapped.begin(), kMapped.end(), bytes.begin()) && bytes[12] == 127;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string z(text);  // inet_pton reads up to a NUL
  IpAddress a;
  if (::inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, z.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

}  // namespace kesu::proxy
