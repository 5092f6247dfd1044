// IP address literals as the connection layer reads them: strict dotted-quad IPv4 (no leading
// zeros, exactly four parts) and IPv6 without a zone, as the system's inet_pton takes them.
//
//   if (auto a = kesu::proxy::parse_ip_address("::ffff:127.0.0.1")) a->is_loopback();  // true
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kesu::proxy {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four

  // 127.0.0.0/8, ::1, and ::ffff:127.0.0.0/104.
  [[nodiscard]] bool is_loopback() const;
  bool operator==(const IpAddress&) const = default;
};

[[nodiscard]] std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace kesu::proxy
