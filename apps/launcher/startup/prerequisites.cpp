#include "launcher/startup/prerequisites.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/text.h"
#include "platform/session_info.h"

namespace kesu::launcher {

bool console_session_ok() {
  if (::geteuid() == 0) return false;
  return platform::session_info::console_session() == platform::session_info::ConsoleSession::yes;
}

std::optional<std::string_view> check_macos_version() {
  if (!platform::session_info::product_version_applies()) return std::nullopt;
  const std::optional<std::string> version = platform::session_info::product_version();
  return macos_version_problem(version ? std::optional<std::string_view>(*version) : std::nullopt);
}

std::optional<std::string_view> macos_version_problem(
    std::optional<std::string_view> product_version) {
  if (!product_version || product_version->empty()) return kVersionUnreadableText;
  std::string_view text = product_version->substr(0, product_version->find('\0'));
  text = base::text::is_valid_utf8(text) ? base::text::trim(text) : std::string_view();
  const std::string_view major = text.substr(0, text.find('.'));
  if (major.empty() || !std::ranges::all_of(major, [](char c) { return c >= '0' && c <= '9'; })) {
    return kVersionTooOldText;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (ec != std::errc{} || end != major.data() + major.size() || value < 13) {
    return kVersionTooOldText;
  }
  return std::nullopt;
}

std::expected<base::url::Url, std::string> validate_endpoint(std::string_view endpoint,
                                                             bool allow_loopback_development) {
  auto url = base::url::Url::parse(endpoint);
  if (!url) return std::unexpected("invalid_endpoint");
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment() ||
      url->path() != "/") {
    return std::unexpected("endpoint_not_clean_origin");
  }
  if (url->scheme() == "https") return std::move(*url);
  // The parser gives IPv4 hosts in dotted decimal ("127.1" is "127.0.0.1") and IPv6 hosts
  // compressed in brackets, so the loopback addresses have one form each.
  const auto kind = url->host_kind();
  const std::string_view host = url->host().value_or("");
  const bool loopback = (kind == base::url::HostKind::ipv4 && host.starts_with("127.")) ||
                        (kind == base::url::HostKind::ipv6 && host == "[::1]");
  if (allow_loopback_development && loopback && url->scheme() == "http") return std::move(*url);
  return std::unexpected("endpoint_requires_https");
}

}  // namespace kesu::launcher
