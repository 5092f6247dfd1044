#include "device-agent/link/end_reasons.h"

#include <algorithm>
#include <array>

namespace kesu::device_agent::link {
namespace {

constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::string_view kUpdatePrefix = "client_update_required:";

constexpr std::array<std::string_view, 4> kRefusals{"same_device_active", "account_device_active",
                                                    "region_device_capacity",
                                                    "account_signed_in_elsewhere"};

constexpr std::array<std::string_view, 6> kResumable{
    "link_timeout",      "connect_failed",      "connect_timeout",
    "link_disconnected", "frames_disconnected", "frames_heartbeat_timeout"};

// Three parts separated by dots, each one to five ASCII digits.
bool is_required_version(std::string_view text) {
  int parts = 0;
  for (;;) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (part.empty() || part.size() > 5) return false;
    if (!std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 3;
}

}  // namespace

std::string_view link_end_reason(const std::optional<CloseFrame>& close) {
  if (!close || close->code != kPolicyViolation) return kLinkDisconnected;
  const std::string_view reason = close->reason;
  if (std::ranges::find(kRefusals, reason) != kRefusals.end()) return kLinkRefused;
  if (reason == kLinkResumeRefused) return kLinkResumeRefused;
  if (reason.starts_with(kUpdatePrefix) && is_required_version(reason.substr(kUpdatePrefix.size())))
    return kClientUpdateRequired;
  return kLinkDisconnected;
}

bool is_resumable_link_error(std::string_view code) {
  return std::ranges::find(kResumable, code) != kResumable.end();
}

}  // namespace kesu::device_agent::link
