// The agent's folders and its device error log: the data folder (app_support_dir), the device's
// profile folder inside it, and "client-device-errors.jsonl" there, an append-only file of
// JSON lines that explains why the agent stopped or could not work. The launcher reads it and
// appends lines of its own; the agent only appends.
//
//   auto log = error_log_path(!probe, config.device_id);      // none: nothing is logged
//   if (log) (void)append_device_error(*log, "waiting_for_service", "connect_timeout");
//   log_link_close(config.device_id, close);   // {"close_code":1008,"code":"link_refused",...}
//
// Every line is one compact object with its keys in byte order; each append opens, writes and
// closes the file under one process-wide lock, so lines of this process never interleave.
// Failures are silent towards the agent's work: callers ignore them.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "device-agent/link/end_reasons.h"

namespace kesu::device_agent {

inline constexpr std::string_view kDeviceErrorLogName = "client-device-errors.jsonl";

// The data folder, ${XDG_DATA_HOME:-$HOME/.local/share}/Vaxo2, created with its missing parents
// (mode 0700) when missing; none without a home, or when the path is not a directory (a
// symbolic link, even to one, does not count).
[[nodiscard]] std::optional<std::filesystem::path> app_support_dir();
// The device's profile folder inside it, the device id escaped into one path component
// (device_profile_dir), under the same rules.
[[nodiscard]] std::optional<std::filesystem::path> app_support_subdir(std::string_view device_id);

// The log's path: none when disabled (a transport probe) or without a profile folder.
[[nodiscard]] std::optional<std::filesystem::path> error_log_path(bool enabled,
                                                                  std::string_view device_id);

// Appends the compact value and a line feed (the file is created with 0666 less the umask);
// the error is the errno of the failed open or write.
[[nodiscard]] std::expected<void, int> append_json_line(const std::filesystem::path& path,
                                                        const nlohmann::json& value);

// {"code", "detail" when given, "unix_ms"} with the wall-clock time (0 before the epoch).
[[nodiscard]] std::expected<void, int> append_device_error(const std::filesystem::path& log,
                                                           std::string_view code,
                                                           std::optional<std::string_view> detail);

// {"close_code", "code": link_end_reason, "reason": printable ASCII only, at most 123 bytes} in
// the device's log; nothing without a close frame or without the profile folder.
void log_link_close(std::string_view device_id, const std::optional<link::CloseFrame>& close);

// The close record of a frame (exposed for tests).
[[nodiscard]] nlohmann::json link_close_record(const link::CloseFrame& close);

}  // namespace kesu::device_agent
