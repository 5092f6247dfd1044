// Account, update, device and hotkey messages: account operations for the launcher, update
// checks, the device agent's start, outside web addresses, and the user's global shortcuts.
//
// Decoding takes any `operation` text and any `url`: the session client forwards only its ten
// operations with their one `consent` value, and the handler opens only the addresses of its
// allow-list. Shortcuts are read by Shortcut's own description (device-link hotkeys.h), the
// reader behind Shortcut::deserialize_content; key names are validated only when saved.
#pragma once

#include <cstdint>
#include <string>

#include "desktop-shell/messages/kind.h"
#include "device-link/hotkeys.h"

namespace kesu::desktop_shell::message {

// Passed on to the launcher as the session operations check_update, cancel_update, start_device.
struct UpdateRequest {
  bool operator==(const UpdateRequest&) const = default;
};
struct UpdateCancel {
  bool operator==(const UpdateCancel&) const = default;
};
struct StartDeviceRequest {
  bool operator==(const StartDeviceRequest&) const = default;
};
// Answered with the current shortcuts and their registration state.
struct HotkeysRead {
  bool operator==(const HotkeysRead&) const = default;
};

// An account operation of the launcher; `request_id` comes back in the answer.
struct AuthRequest {
  std::string operation;
  std::uint64_t request_id = 0;
  std::uint64_t generation = 0;
  bool consent = false;  // may end the array form
  bool operator==(const AuthRequest&) const = default;
};

constexpr auto json_record(json::For<AuthRequest>) {
  using T = AuthRequest;
  return described_kind<T>("Message::AuthRequest", json::field("operation", &T::operation),
                           json::field("request_id", &T::request_id),
                           json::field("generation", &T::generation),
                           json::field("consent", &T::consent, json::defaulted));
}

struct OpenExternalUrl {
  std::string url;
  bool operator==(const OpenExternalUrl&) const = default;
};

constexpr auto json_record(json::For<OpenExternalUrl>) {
  return described_kind<OpenExternalUrl>("Message::OpenExternalUrl",
                                         json::field("url", &OpenExternalUrl::url));
}

// The three shortcuts to save. A missing `orb_background` is the platform default's, Ctrl+Option+B.
struct HotkeysSave {
  device_link::hotkeys::Shortcut pause;
  device_link::hotkeys::Shortcut stop;
  device_link::hotkeys::Shortcut orb_background =
      device_link::hotkeys::Hotkeys::default_for_macos().orb_background;
  bool operator==(const HotkeysSave&) const = default;
};

constexpr auto json_record(json::For<HotkeysSave>) {
  using T = HotkeysSave;
  return described_kind<T>("Message::HotkeysSave", json::field("pause", &T::pause),
                           json::field("stop", &T::stop),
                           json::field("orb_background", &T::orb_background, json::defaulted));
}

// Start (true) or end the recording of a new shortcut.
struct HotkeysCapture {
  bool on = false;
  bool operator==(const HotkeysCapture&) const = default;
};

constexpr auto json_record(json::For<HotkeysCapture>) {
  return described_kind<HotkeysCapture>("Message::HotkeysCapture",
                                        json::field("on", &HotkeysCapture::on));
}

}  // namespace kesu::desktop_shell::message
