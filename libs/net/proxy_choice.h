// Whether, and through which proxy, an outbound connection of the agent goes: the proxy variables
// of the environment (HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY, all_proxy,
// always in that order), the bypass list (NO_PROXY, else no_proxy) and the system's proxy
// settings. Every question reads its sources afresh; nothing is cached. Pure apart from that
// reading, and safe from any thread.
//
// Connections the agent builds itself (tunnels, WebSockets) take an ordered candidate list:
//
//   auto candidates = kesu::proxy::resolve_proxy_for("svc.example", 443, false);
//   // {} : connect directly; else proxy URLs to try in order ("http://p:3128", "socks5h://s")
//
// HTTP clients take a ProxyChoice:
//
//   auto choice = kesu::proxy::proxy_for_host("api.example");   // Direct, Environment or System
//
// The overloads taking ProxySources answer from given sources instead (tests, callers that
// decide several things from one reading).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/proxy_settings.h"

namespace kesu::proxy {

// The proxy decision for one HTTP client.
struct ProxyChoice {
  struct Direct {  // no proxy at all
    bool operator==(const Direct&) const = default;
  };
  struct Environment {  // a proxy variable is set: the client applies the variables itself
    bool operator==(const Environment&) const = default;
  };
  struct System {  // this one proxy URL, the first the system settings give
    std::string url;
    bool operator==(const System&) const = default;
  };
  using Kind = std::variant<Direct, Environment, System>;
  Kind kind = Direct{};

  bool operator==(const ProxyChoice&) const = default;
};

// The system proxy settings reduced to two texts; the whole value is absent when the system
// gives no settings.
struct SystemProxySettings {
  // "scheme=host:port" entries joined by ";", in the order https, http, socks.
  std::optional<std::string> proxy_server;
  // The non-blank exception entries, trimmed, joined by ";".
  std::optional<std::string> exceptions;

  bool operator==(const SystemProxySettings&) const = default;
};

// The six proxy variables in their fixed order, each absent when unset or not valid UTF-8,
// otherwise untrimmed.
inline constexpr std::array<const char*, 6> kProxyEnvVarNames = {
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
using ProxyEnvVars = std::array<std::optional<std::string>, 6>;

// One reading of everything the proxy decision depends on.
struct ProxySources {
  ProxyEnvVars vars;
  std::optional<std::string> no_proxy;        // no_proxy_value()
  std::optional<SystemProxySettings> system;  // system_proxy_settings()
};

[[nodiscard]] ProxyEnvVars proxy_env_vars();
// NO_PROXY when its trimmed value is not empty, else no_proxy under the same condition.
[[nodiscard]] std::optional<std::string> no_proxy_value();
[[nodiscard]] std::optional<SystemProxySettings> system_proxy_settings();
// The reduction of a system proxy dictionary (what system_proxy_settings applies).
[[nodiscard]] std::optional<SystemProxySettings> system_proxy_settings_from(
    const std::optional<platform::proxy_settings::ProxyDictionary>& dictionary);
[[nodiscard]] ProxySources read_proxy_sources();

// The proxies to try, in order, for a TCP tunnel or WebSocket to host (the port is carried but
// does not change the answer); empty means connect directly. A loopback destination goes direct
// unless proxy_loopback is set or the system exceptions hold "<-loopback>".
[[nodiscard]] std::vector<std::string> resolve_proxy_for(std::string_view host, std::uint16_t port,
                                                         bool proxy_loopback);
[[nodiscard]] std::vector<std::string> resolve_proxy_for(const ProxySources& sources,
                                                         std::string_view host,
                                                         bool proxy_loopback);

// For an HTTP client to host: Direct when the system exceptions or the bypass list exempt it,
// else choose_proxy. Neither applies the loopback exemption.
[[nodiscard]] ProxyChoice proxy_for_host(std::string_view host);
[[nodiscard]] ProxyChoice proxy_for_host(const ProxySources& sources, std::string_view host);
// When no single host is known: Environment when a variable is non-blank, else System with the
// first system proxy, else Direct.
[[nodiscard]] ProxyChoice choose_proxy();
[[nodiscard]] ProxyChoice proxy_choice_from(const ProxyEnvVars& vars,
                                            const std::optional<SystemProxySettings>& system);

// Whether the system exceptions (split on ";" and ",") or the bypass list (split on "," only)
// exempt host.
[[nodiscard]] bool host_bypasses_proxy(std::string_view host,
                                       const std::optional<std::string>& exceptions,
                                       const std::optional<std::string>& no_proxy);
// One bypass entry against a normalised host: "*", "<local>", address blocks ("10.0.0.0/8",
// "169.254/16"), "*.domain", ".domain", wildcard patterns and exact names (a port, a scheme and a
// path of the entry are ignored).
[[nodiscard]] bool bypass_entry_matches(std::string_view normalized_host, std::string_view entry);

// A system proxy-server text or a PAC-style result ("PROXY p1:8080; SOCKS5 s1:1080; DIRECT") as
// proxy URLs: the HTTPS, HTTP and bare entries as http://, then the SOCKS ones as socks5h://.
[[nodiscard]] std::vector<std::string> parse_proxy_server_list(std::string_view text);

// "localhost", 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8 (brackets and trailing dots ignored).
[[nodiscard]] bool is_loopback_host(std::string_view host);
// False when the URL does not parse or has no host.
[[nodiscard]] bool url_host_is_loopback(std::string_view url);

// The key of every host comparison: trimmed, leading "[" and trailing "]" and "." removed,
// ASCII lower case.
[[nodiscard]] std::string normalize_proxy_host(std::string_view host);

}  // namespace kesu::proxy
