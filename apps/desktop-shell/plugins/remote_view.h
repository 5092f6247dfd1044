// The page's view of remote control: whether the plugin is installed and switched on, the device
// slug, the paired and connected devices, a short code waiting for the user, the agent's relay
// state and the current pairing ticket, gathered from the profile folder's three files into one
// JSON object (members in byte order of their names). It only reads and never fails: whatever
// is missing, unreadable, stale or expired leaves its members at their empty values.
//
//   auto view = build_remote_control_view(keychain, remote_plugin_installed(plugins), profile,
//                                         device_id);
//   view["type"] = "remote_control_state";                 // the senders add it
//
// The status counts only when it says installed and enabled and carries the configuration's
// epoch; the ticket only while unexpired and of that epoch. A stored token digest never reaches
// the view, and the opened ticket's fragment is wiped whether it is shown or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/keychain.h"

namespace kesu::desktop_shell::plugins {

inline constexpr std::size_t kMaxRemoteTicketBytes = 65536;

[[nodiscard]] nlohmann::json build_remote_control_view(platform::keychain::Keychain& keychain,
                                                       bool installed,
                                                       const std::filesystem::path& profile_dir,
                                                       std::string_view slug_seed);
// The same at a given wall-clock time (milliseconds since the epoch).
[[nodiscard]] nlohmann::json build_remote_control_view(platform::keychain::Keychain& keychain,
                                                       bool installed,
                                                       const std::filesystem::path& profile_dir,
                                                       std::string_view slug_seed,
                                                       std::uint64_t now_ms);

}  // namespace kesu::desktop_shell::plugins
