// The system's proxy settings, reduced to the ten keys the proxy choice reads: for each of the
// HTTPS, HTTP and SOCKS services an enable flag, a host and a port, and the exception list.
//
//   if (auto d = kesu::platform::proxy_settings::copy_proxies()) {
//     if (d->https.enable && *d->https.enable != 0 && d->https.host) use(*d->https.host);
//   }
//
// Read afresh on every call. On Linux only the proxy variables of the environment count, so the
// answer is none; the stand-in (KESU_PLATFORM_SIM) answers the `proxy_settings` object of its
// scenario.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kesu::platform::proxy_settings {

// One service's three keys ("HTTPSEnable", "HTTPSProxy", "HTTPSPort" and their HTTP and SOCKS
// counterparts); each is absent when the key is missing or holds another type.
struct Service {
  std::optional<std::int64_t> enable;  // the number, when it reads as a signed 64-bit integer
  std::optional<std::string> host;     // the string as UTF-8, invalid sequences replaced
  std::optional<std::int64_t> port;    // the number, when it reads as a signed 64-bit integer

  bool operator==(const Service&) const = default;
};

struct ProxyDictionary {
  Service https;
  Service http;
  Service socks;
  // "ExceptionsList": its elements that convert to UTF-8 text, in order; absent when the key is
  // missing or not an array.
  std::optional<std::vector<std::string>> exceptions;

  bool operator==(const ProxyDictionary&) const = default;
};

// The current proxy dictionary; none when the system gives none.
[[nodiscard]] std::optional<ProxyDictionary> copy_proxies();

}  // namespace kesu::platform::proxy_settings
