// The user's local keyboard shortcuts (pause the assistant's control, stop the device agent,
// send the companion orb to the background) and their two small files, plus the capture lock.
//
// The desktop shell writes "hotkeys.json"; the agent loads it (falling back to the defaults on
// any problem), watches the pause and stop shortcuts, reports what it could register in
// "hotkeys-status.json", and releases its shortcuts while the shell holds the capture lock
// "hotkeys-capture.lock" to record a new shortcut. All three files lie in one folder.
//
//   auto settings = hotkeys::load(profile_dir);                 // always a valid Hotkeys
//   auto saved = hotkeys::save_status(profile_dir, status);     // or "write_failed"
//   if (hotkeys::capture_held(profile_dir)) release_shortcuts();
//
// Key names ("A".."Z", "0".."9", "F1".."F24", "Space", "Escape", ...) are a vocabulary of their
// own, compared byte for byte; they are not the action model's key names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace kesu::device_link::hotkeys {

namespace json = kesu::base::json;

inline constexpr std::string_view kSettingsFile = "hotkeys.json";
inline constexpr std::string_view kStatusFile = "hotkeys-status.json";
inline constexpr std::string_view kCaptureLockFile = "hotkeys-capture.lock";
inline constexpr std::size_t kMaxSettingsBytes = 4096;

// Event flag masks of the platform's key events for the four modifiers.
inline constexpr std::uint64_t kMacosControlFlag = 0x40000;
inline constexpr std::uint64_t kMacosOptionFlag = 0x80000;
inline constexpr std::uint64_t kMacosShiftFlag = 0x20000;
inline constexpr std::uint64_t kMacosCommandFlag = 0x100000;

struct Shortcut {
  bool enabled = false;  // a disabled shortcut is kept but not watched
  bool ctrl = false;
  bool alt = false;  // Option on macOS
  bool shift = false;
  bool win = false;  // Command on macOS
  std::string key;   // a key name of the key table

  bool operator==(const Shortcut&) const = default;

  // "Ctrl", "Option", "Shift", "Cmd" as set, then the key, joined with "+".
  [[nodiscard]] std::string label_for_macos() const;
  // The event flags of its modifiers, or'ed together.
  [[nodiscard]] std::uint64_t macos_event_flags() const;
  // Whether a key press (not a repeat) with this key code and these event flags is this
  // shortcut: same key code, and exactly its Control, Option, Shift and Command flags (other
  // flags such as Caps Lock do not matter). A key without a macOS key code matches nothing.
  [[nodiscard]] bool matches_macos_key_down(std::uint16_t key_code, std::uint64_t event_flags,
                                            bool is_repeat) const;
};

constexpr auto json_record(json::For<Shortcut>) {
  using T = Shortcut;
  return json::record<T>("Shortcut", json::field("enabled", &T::enabled),
                         json::field("ctrl", &T::ctrl), json::field("alt", &T::alt),
                         json::field("shift", &T::shift), json::field("win", &T::win),
                         json::field("key", &T::key));
}

struct Hotkeys {
  std::uint64_t revision = 0;  // chosen by the writer; the status echoes it
  Shortcut pause{true, false, false, false, false, "F8"};
  Shortcut stop{true, true, true, false, false, "Escape"};
  Shortcut orb_background{true,  true,  true,
                          false, false, "B"};  // the shell's; the agent only validates it

  bool operator==(const Hotkeys&) const = default;

  // Revision 0, F8, Ctrl+Option+Escape and Ctrl+Option+B, all enabled.
  [[nodiscard]] static Hotkeys default_for_macos();
  // "unknown_key", "needs_ctrl_alt_or_win" or "same_shortcut_twice" for the first failing rule.
  [[nodiscard]] std::expected<void, std::string> validate() const;
};

constexpr auto json_record(json::For<Hotkeys>) {
  using T = Hotkeys;
  return json::record<T>("Hotkeys", json::field("revision", &T::revision),
                         json::field("pause", &T::pause), json::field("stop", &T::stop),
                         json::field("orb_background", &T::orb_background, json::defaulted));
}

enum class HotkeyState { Registered, Disabled, Unavailable };

constexpr auto json_enum(json::For<HotkeyState>) {
  return json::enumeration<HotkeyState>("HotkeyState", {"registered", "disabled", "unavailable"});
}

struct HotkeyStatus {
  std::uint64_t revision = 0;  // the revision of the Hotkeys it describes
  HotkeyState pause = HotkeyState::Disabled;
  HotkeyState stop = HotkeyState::Disabled;
  std::optional<HotkeyState> orb_background;  // the agent leaves it absent; left out when absent

  bool operator==(const HotkeyStatus&) const = default;
};

constexpr auto json_record(json::For<HotkeyStatus>) {
  using T = HotkeyStatus;
  return json::record<T>("HotkeyStatus", json::field("revision", &T::revision),
                         json::field("pause", &T::pause), json::field("stop", &T::stop),
                         json::field("orb_background", &T::orb_background, json::defaulted));
}

// The key's virtual-key number (Windows numbering), or none for an unknown key name.
[[nodiscard]] std::optional<std::uint32_t> virtual_key(std::string_view key);
// The key's macOS key code, or none (F21..F24, "Pause", "ScrollLock", "Insert", and spellings
// such as "F08" that only validation accepts).
[[nodiscard]] std::optional<std::uint16_t> macos_key_code(std::string_view key);

// The settings in "hotkeys.json" in `dir` when readable, at most kMaxSettingsBytes, well formed
// and valid; the defaults otherwise. Never fails.
[[nodiscard]] Hotkeys load(const std::filesystem::path& dir);

// Writes "hotkeys-status.json" in `dir` (pretty, two spaces, no final line feed) through
// "hotkeys-status.json.tmp" and a rename. Errors: "encode_failed", "write_failed".
[[nodiscard]] std::expected<void, std::string> save_status(const std::filesystem::path& dir,
                                                           const HotkeyStatus& status);

// True when another process holds the lock on "hotkeys-capture.lock" in `dir`; a lock file that
// nobody holds is a leftover and is removed. False on every error.
[[nodiscard]] bool capture_held(const std::filesystem::path& dir);

}  // namespace kesu::device_link::hotkeys
