// The user's local keyboard shortcuts (pause the assistant's control, stop the device agent,
// send the companion orb to the background) and their two small files, plus the capture lock.
//
// The desktop shell writes "hotkeys.json"; the agent loads it (falling back to the defaults on
// any problem), watches the pause and stop shortcuts, reports what it could register in
// "hotkeys-status.json", and releases its shortcuts while the shell holds the capture lock
// "hotkeys-capture.lock" to record a new shortcut. All three files lie in one folder.
//
//   // the agent
//   auto settings = hotkeys::load(profile_dir);                 // always a valid Hotkeys
//   auto saved = hotkeys::save_status(profile_dir, status);     // or "write_failed"
//   if (hotkeys::capture_held(profile_dir)) release_shortcuts();
//   // the shell
//   auto saved = hotkeys::save(profile_dir, settings);          // or a validation code
//   auto status = hotkeys::load_status(profile_dir);            // none when unusable
//   auto guard = hotkeys::acquire_capture_lock(profile_dir);    // held while recording
//
// The shell's page sees a shortcut as the object Shortcut::to_json builds and sends it back in
// either JSON form, read by Shortcut::deserialize_content.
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
#include <utility>

#include "base/fd.h"
#include "base/json/record.h"
#include "base/json/value.h"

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

  // One shortcut from a buffered page-message member, in object or array form. Only the JSON
  // kinds are checked: key names and chords are validate()'s.
  [[nodiscard]] static std::expected<Shortcut, json::Error> deserialize_content(
      const json::Content& content, std::uint32_t root);
  // Sets the member `name` of `object` (made an object when it is not one) to the page's form
  // of `shortcut`: {"alt","ctrl","enabled","key","shift","win"}, keys sorted.
  static void to_json(json::FreeValue& object, std::string_view name, const Shortcut& shortcut);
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

// The page's form of a registration state: "registered", "disabled" or "unavailable".
[[nodiscard]] json::FreeValue hotkey_state_to_json(HotkeyState state);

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

// Writes "hotkeys-status.json" in `dir` (pretty, two spaces, no final line feed) through the
// atomic writer (base/atomic_file.h). Errors: "encode_failed", "write_failed".
[[nodiscard]] std::expected<void, std::string> save_status(const std::filesystem::path& dir,
                                                           const HotkeyStatus& status);

// True when another process holds the lock on "hotkeys-capture.lock" in `dir`; a lock file that
// nobody holds is a leftover and is removed. False on every error.
[[nodiscard]] bool capture_held(const std::filesystem::path& dir);

// --- the shell's side ---------------------------------------------------------------------------

inline constexpr std::size_t kMaxStatusBytes = 4096;

// The text save writes: pretty JSON (two spaces, members in declaration order, no final line
// feed). "encode_failed" when a key name is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> settings_text(const Hotkeys& settings);

// Validates the settings, then replaces "hotkeys.json" in `dir` through the atomic writer
// (base/atomic_file.h: created with the process's default mode, flushed to disk, renamed over
// the file), so the agent reads the old file or the new one and a crash leaves no other file. The revision is written as given.
// Codes: those of Hotkeys::validate (nothing written), "encode_failed", "write_failed" (the old
// file stays).
[[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& dir,
                                                    const Hotkeys& settings);

// The agent's "hotkeys-status.json" in `dir`; none when it is missing, not a regular file, more
// than kMaxStatusBytes long or not a valid status.
[[nodiscard]] std::optional<HotkeyStatus> load_status(const std::filesystem::path& dir);

// Why the capture lock could not be taken.
struct CaptureLockError {
  enum class Kind : std::uint8_t {
    Os,             // a failed system call: os_error holds its errno (EWOULDBLOCK: held)
    NotADirectory,  // the folder is not a directory (a symbolic link to one included)
    PathRaced,      // every attempt found the path naming another file once locked
  };
  Kind kind = Kind::Os;
  int os_error = 0;

  bool operator==(const CaptureLockError&) const = default;
  // The system's description and " (os error N)", "hotkeys directory must be a regular
  // directory" or "capture lock path raced during creation".
  [[nodiscard]] std::string text() const;
};

// The held capture lock. Released when it goes: the lock file is removed while still locked
// (only when the path still names the locked file, so a file put in its place stays), then
// unlocked, then closed, so a second taker never locks a file about to vanish.
class CaptureLockGuard {
 public:
  CaptureLockGuard(CaptureLockGuard&&) noexcept = default;
  CaptureLockGuard& operator=(CaptureLockGuard&&) = delete;
  ~CaptureLockGuard();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  friend std::expected<CaptureLockGuard, CaptureLockError> acquire_capture_lock(
      const std::filesystem::path& dir);
  CaptureLockGuard(std::filesystem::path path, base::UniqueFd file) noexcept
      : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  base::UniqueFd file_;
};

// Creates (mode 0600) or opens "hotkeys-capture.lock" in `dir` without following a symbolic link
// and takes an exclusive flock without waiting: held by anyone else, it fails at once with the
// would-block error. A lock won on a file that the path no longer names (a previous holder's
// release removed it meanwhile) is dropped and taken again, up to 8 attempts.
[[nodiscard]] std::expected<CaptureLockGuard, CaptureLockError> acquire_capture_lock(
    const std::filesystem::path& dir);

}  // namespace kesu::device_link::hotkeys
