#include "device-agent/run/options.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/private_file.h"
#include "base/text.h"

extern char** environ;

namespace kesu::device_agent {
namespace {

using device_link::protocol::DeviceConfig;
using device_link::protocol::DeviceStartKind;

// An unsigned decimal with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

bool is_loopback_literal(std::string_view host) {
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

std::expected<AgentOptions, std::string> parse_agent_options(
    std::span<const std::string> arguments) {
  AgentOptions options;
  const auto usage = std::unexpected(std::string(kUsageCode));
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!base::text::is_valid_utf8(argument)) return usage;
    const bool has_value = i + 1 < arguments.size();
    if (has_value && !base::text::is_valid_utf8(arguments[i + 1]) &&
        (argument == "--start" || argument == "--config" || argument == "--probe-seconds"))
      return usage;
    if (argument == "--start") {
      if (!has_value) {
        options.start = DeviceStartKind::automatic;
        continue;
      }
      const std::string& value = arguments[++i];
      if (value == "automatic") {
        options.start = DeviceStartKind::automatic;
      } else if (value == "user") {
        options.start = DeviceStartKind::user;
      } else {
        return std::unexpected(std::string("invalid_start_mode"));
      }
    } else if (argument == "--config") {
      if (!has_value) return std::unexpected(std::string("missing_config_path"));
      options.config_path = std::filesystem::path(arguments[++i]);
    } else if (argument == "--probe-seconds") {
      if (!has_value) return std::unexpected(std::string("missing_probe_duration"));
      const auto seconds = parse_unsigned(arguments[++i]);
      if (!seconds || *seconds < 1 || *seconds > 120)
        return std::unexpected(std::string("invalid_probe_duration"));
      options.probe_seconds = *seconds;
    } else if (argument == "--transport-probe") {
      options.transport_probe = true;
    } else if (argument == "--allow-loopback-development") {
      options.allow_loopback_development = true;
    } else {
      return usage;
    }
  }
  return options;
}

std::expected<DeviceConfig, std::string> read_device_config(
    const std::optional<std::filesystem::path>& path) {
  if (!path) return std::unexpected(std::string("missing_config_path"));
  auto bytes = base::private_file::read_bounded(*path, DeviceConfig::kMaxFileBytes,
                                                base::private_file::Owner::any,
                                                base::private_file::Links::follow);
  if (!bytes) {
    return std::unexpected(
        std::string(bytes.error() == "file_too_large" ? "config_too_large" : "config_unreadable"));
  }
  auto config = DeviceConfig::deserialize(*bytes);
  if (!config) return std::unexpected(std::string("invalid_config"));
  return std::move(*config);
}

std::expected<void, std::string> check_probe_options(const AgentOptions& options,
                                                     const DeviceConfig& config) {
  if (!options.transport_probe) {
    if (options.probe_seconds != 30)
      return std::unexpected(std::string("probe_duration_requires_probe_mode"));
    return {};
  }
  const auto refused = std::unexpected(std::string("probe_requires_loopback"));
  if (!options.allow_loopback_development) return refused;
  auto url = device_link::validate_endpoint(config.endpoint, true);
  if (!url || !url->host() || !is_loopback_literal(*url->host())) return refused;
  return {};
}

std::optional<base::SecretString> take_device_token_from_environment() {
  const std::string prefix = std::string(kDeviceTokenVariable) + "=";
  std::vector<char*> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0) entries.push_back(*entry);
  }
  if (entries.empty()) return std::nullopt;
  // getenv's answer: the first entry.
  auto token = base::SecretString::from(std::string_view(entries.front() + prefix.size()));
  ::unsetenv(std::string(kDeviceTokenVariable).c_str());
  for (char* entry : entries) base::secure_wipe(entry, std::strlen(entry));
  return token;
}

std::expected<device_link::SecretToken, std::string> make_device_token(
    std::optional<base::SecretString> text) {
  if (!text || !base::text::is_valid_utf8(text->view()))
    return std::unexpected(std::string("device_token_missing"));
  auto token = device_link::SecretToken::create(std::move(*text));
  if (!token) return std::unexpected(std::string("invalid_device_token"));
  return std::move(*token);
}

}  // namespace kesu::device_agent
