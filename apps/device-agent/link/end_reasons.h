// Why a device link ended, as the run loop, main and the launcher see it: the service's close
// frame becomes one of four end reasons, and a failure code says whether another attempt
// follows.
//
//   auto reason = link_end_reason(CloseFrame{1008, "same_device_active"});   // "link_refused"
//   if (is_resumable_link_error(code)) reattach(); else end_run(code);
//
// Both are pure and callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::device_agent::link {

inline constexpr std::string_view kLinkRefused = "link_refused";
inline constexpr std::string_view kLinkResumeRefused = "link_resume_refused";
inline constexpr std::string_view kClientUpdateRequired = "client_update_required";
inline constexpr std::string_view kLinkDisconnected = "link_disconnected";

// A close frame as received on a device WebSocket: its status code and reason text.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
  bool operator==(const CloseFrame&) const = default;
};

// "link_refused" for a 1008 close naming one of the four refusals, "link_resume_refused" and
// "client_update_required" (a version of three dotted parts of 1 to 5 digits) for theirs, else
// "link_disconnected" (also without a close frame).
[[nodiscard]] std::string_view link_end_reason(const std::optional<CloseFrame>& close);

// True for "link_timeout", "connect_failed", "connect_timeout", "link_disconnected",
// "frames_disconnected" and "frames_heartbeat_timeout".
[[nodiscard]] bool is_resumable_link_error(std::string_view code);

}  // namespace kesu::device_agent::link
