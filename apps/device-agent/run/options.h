// The first stretch of a run: the command line, "device.json" and the device token turned into
// the values every later step uses. Every check is all-or-nothing; the first failure ends the run
// with its reason code before any thread, task or connection exists.
//
//   auto token = take_device_token_from_environment();   // main, before any thread starts
//   auto options = parse_agent_options(arguments);       // "--config", "dev.json", "--start", ...
//   auto config = read_device_config(*options->config_path);
//   if (auto probe = check_probe_options(*options, *config); !probe) return probe.error();
//   auto secret = make_device_token(std::move(token));
//
// Options (exactly these spellings, in any order): --config PATH (the last one counts),
// --start automatic|user (a last --start alone means automatic), --probe-seconds N (1 to 120,
// an optional "+"), --transport-probe, --allow-loopback-development. An argument that is not
// UTF-8 gets the usage code where it is met.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "device-link/device_link.h"
#include "device-link/protocol/agent_files.h"
#include "device-link/protocol/control_client.h"

namespace kesu::device_agent {

inline constexpr std::string_view kUsageCode =
    "usage_config_path_and_optional_allow_loopback_development";
inline constexpr std::string_view kDeviceTokenVariable = "KESU_DEVICE_TOKEN";

struct AgentOptions {
  device_link::protocol::DeviceStartKind start = device_link::protocol::DeviceStartKind::automatic;
  std::optional<std::filesystem::path> config_path;
  std::uint64_t probe_seconds = 30;
  bool transport_probe = false;
  bool allow_loopback_development = false;

  bool operator==(const AgentOptions&) const = default;
};

// The arguments after the program path.
[[nodiscard]] std::expected<AgentOptions, std::string> parse_agent_options(
    std::span<const std::string> arguments);

// "missing_config_path" without a path; "config_too_large" above 16,384 bytes,
// "config_unreadable" when it cannot be read (links followed, any owner), "invalid_config" when
// it is not the record.
[[nodiscard]] std::expected<device_link::protocol::DeviceConfig, std::string> read_device_config(
    const std::optional<std::filesystem::path>& path);

// "probe_duration_requires_probe_mode" for a duration other than 30 without --transport-probe;
// "probe_requires_loopback" for a probe whose endpoint is not a loopback IP literal accepted
// under --allow-loopback-development.
[[nodiscard]] std::expected<void, std::string> check_probe_options(
    const AgentOptions& options, const device_link::protocol::DeviceConfig& config);

// Copies the token out of the environment, removes the variable and overwrites every entry of it
// in place, so that neither reaches /proc/PID/environ or a child. None when it is not set. Call
// it before any other thread starts.
[[nodiscard]] std::optional<base::SecretString> take_device_token_from_environment();

// "device_token_missing" when absent or not UTF-8, "invalid_device_token" when SecretToken
// refuses it.
[[nodiscard]] std::expected<device_link::SecretToken, std::string> make_device_token(
    std::optional<base::SecretString> text);

}  // namespace kesu::device_agent
