// URLs parsed and serialized the way browsers do (the WHATWG URL Standard), so that endpoint,
// proxy, login, update and page URLs compare the same here as in a web view: schemes and
// domains lower-cased, default ports dropped, IPv4 shorthand expanded, dot segments and
// backslashes resolved, tabs and newlines removed.
//
//   auto url = kesu::base::url::Url::parse("HTTPS://Example.COM:443/a/../b?q");
//   if (!url) return "url: " + url.error();   // e.g. "port-out-of-range"
//   url->scheme();  // "https"
//   url->host();    // "example.com"
//   url->port();    // nullopt (443 is https's default)
//   url->path();    // "/b"
//   url->query();   // "q"; an empty "?" gives "", no "?" gives nullopt
//   url->href();    // "https://example.com/b?q"
//
// A failed parse gives the name of the validation error that made it fail, for example
// "missing-scheme-non-relative-URL", "host-missing", "port-invalid", "port-out-of-range",
// "host-invalid-code-point", "domain-invalid-code-point", "domain-to-ASCII", "IPv6-unclosed",
// "IPv4-too-many-parts", "IPv4-non-numeric-part", "IPv4-out-of-range-part" or one of the
// "IPv6-..." and "IPv4-in-IPv6-..." names. Error names never carry input bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/host.h"

namespace kesu::base::url {

class Url {
 public:
  // Parses `input` (UTF-8; ill-formed sequences read as U+FFFD) as an absolute URL.
  [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view input);
  // Parses `input` as an absolute URL or as a reference relative to `base`.
  [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view input,
                                                             const Url& base);

  // Lower-case, without the ":".
  std::string_view scheme() const { return scheme_; }
  // Percent-encoded; "" when absent.
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // The serialized host (an IPv6 address in square brackets); nullopt when the URL has none
  // (mailto:x, or a non-special scheme without "//"). file URLs may have the empty host "".
  std::optional<std::string_view> host() const;
  std::optional<HostKind> host_kind() const;
  // Only an explicit port that is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The path as it serializes: "/a/b" or, for an opaque path ("mailto:x"), that text.
  std::string_view path() const { return path_; }
  bool has_opaque_path() const { return opaque_path_; }
  // Without "?" / "#"; "" when the URL ends in a bare "?" / "#", nullopt when absent.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // http, https, ws, wss, ftp and file.
  bool is_special() const { return special_; }

  // "scheme://host[:port]" for http, https, ws, wss and ftp (and blob: URLs wrapping one of
  // http and https); "null" for every other URL, whose origin is opaque.
  std::string origin() const;
  std::string href() const;

  bool operator==(const Url&) const = default;

 private:
  friend class Parser;
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;  // serialized: "/seg/seg" (each segment after a "/") or the opaque path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool opaque_path_ = false;
  bool special_ = false;
};

// The scheme's default port, for the special schemes that have one.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace kesu::base::url
