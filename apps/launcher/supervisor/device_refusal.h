// After the device agent has ended: did the service refuse the device in a way that must not be
// retried? The answer comes from the last line the agent added to its error log
// "client-device-errors.jsonl" during the run (one JSON object per line: `code`, and for a
// refused link `close_code` and `reason`).
//
//   const auto offset = file_size(profile_dir / "client-device-errors.jsonl");  // at the start
//   ... the agent runs and ends ...
//   if (auto reason = latest_device_refusal(profile_dir, offset)) stop_for_good(*reason);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kesu::launcher {

inline constexpr std::string_view kDeviceErrorLog = "client-device-errors.jsonl";

// The refusal, or none. `device_dir` is the device's profile folder, named only from a checked
// device id; `offset` is the log's size when the agent started. The last non-empty line after
// the offset gives "stop_hotkey" or "account_signed_in_elsewhere" as its `code`, or for a `code`
// "link_refused" with `close_code` 1008 one of the reasons "same_device_active",
// "account_device_active", "service_shutting_down", "region_device_capacity",
// "account_signed_in_elsewhere". A missing or odd file, a log shorter than the offset or grown
// by more than 65,536 bytes, or a line over 4,096 bytes give none.
[[nodiscard]] std::optional<std::string> latest_device_refusal(
    const std::filesystem::path& device_dir, std::uint64_t offset);

}  // namespace kesu::launcher
