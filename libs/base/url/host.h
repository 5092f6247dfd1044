// Hosts of URLs: domains (through UTS #46 domain-to-ASCII), IPv4 addresses in every number
// form browsers accept ("127.1", "0x7f.0.0.1", "2130706433"), IPv6 addresses, and the opaque
// hosts of non-special schemes. Url::parse calls parse_host; it is public for callers that need
// to read a host on its own the way a URL would.
//
//   auto host = kesu::base::url::parse_host("0x7F.1", /*is_opaque=*/false);
//   // host->kind == HostKind::ipv4, host->text == "127.0.0.1"
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kesu::base::url {

enum class HostKind {
  domain,  // an ASCII domain, lower-case, as domain-to-ASCII gave it
  ipv4,
  ipv6,
  opaque,  // the host of a non-special scheme, kept percent-encoded
  empty,   // "", as in file:///p or foo:///p
};

struct Host {
  HostKind kind = HostKind::empty;
  std::string text;  // the host's serialization; an IPv6 address comes in square brackets

  bool operator==(const Host&) const = default;
};

// Parses a host as the URL parser does. `is_opaque` is true for the hosts of non-special
// schemes. A failure gives the name of the validation error (e.g. "IPv4-too-many-parts").
[[nodiscard]] std::expected<Host, std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace kesu::base::url
