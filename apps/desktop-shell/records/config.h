// The shell's configuration "shell.json", written by the launcher and named by --config: the
// service endpoint, the enrolled device's id, whether the device was enrolled just now, and the
// identity provider's addresses for the external-link check.
//
//   auto config = read_shell_config(config_path, allow_loopback_development);
//   if (!config) return show_startup_alert(config.error());   // a reason code
//
// Reading is strict: one JSON object (or the array form), unknown or repeated keys refused.
// read_shell_config then checks the device id and the endpoint and gives the first failing
// step's code: "missing_config", "config_unavailable", "invalid_config", "invalid_device_id",
// "invalid_endpoint" or "tls_required".
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

struct Config {
  std::string endpoint;
  std::string device_id;
  bool first_enrollment = false;
  std::optional<std::string> identity_issuer;
  std::optional<std::string> identity_account_base;

  bool operator==(const Config&) const = default;

  static constexpr std::size_t kMaxFileBytes = 16384;
};

// In the array form `first_enrollment` and `identity_issuer` may end the array early, but
// `identity_account_base` must fill its place: arrays of two to four elements are "invalid
// length 4".
constexpr auto json_record(json::For<Config>) {
  using T = Config;
  return json::record<T>("Config", json::field("endpoint", &T::endpoint),
                         json::field("device_id", &T::device_id),
                         json::field("first_enrollment", &T::first_enrollment, json::defaulted),
                         json::field("identity_issuer", &T::identity_issuer, json::defaulted),
                         json::field("identity_account_base", &T::identity_account_base));
}

// The configuration from the whole file content; the record's rules only, no value checks.
[[nodiscard]] std::expected<Config, json::Error> decode_config(std::string_view bytes);

// Reads, decodes and checks the file at `path` (none: no --config path was given). The file is
// read through symbolic links, whoever owns it, and never beyond 16,384 bytes. The endpoint must
// be https; http only with the development option and a loopback address (127.0.0.0/8 or ::1; a
// name such as localhost never counts).
[[nodiscard]] std::expected<Config, std::string> read_shell_config(
    const std::optional<std::filesystem::path>& path, bool allow_loopback_development);

}  // namespace kesu::desktop_shell
