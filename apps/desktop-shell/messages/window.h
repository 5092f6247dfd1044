// Window, orb, chat and presentation messages: the pages resize and drag the orb, open its menu,
// show and hide the chat window, report the assistant's presentation, conversation, work-mode and
// menu state, set the appearance, and move, resize, minimise or close the chat window.
//
// Decoding takes any value of a member's kind; the page-message intake then holds the values to
// the words and ranges the shell takes (orb sizes, presentation states, edges, actions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop-shell/messages/kind.h"

namespace kesu::desktop_shell::message {

// Members-less requests of the family, in tag order; "session_reset", "chat_drag" and
// "yield_focus" come from the main page only, the first eight from both pages.
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct ShowChat {
  bool operator==(const ShowChat&) const = default;
};
struct HideChat {
  bool operator==(const HideChat&) const = default;
};
struct Drag {
  bool operator==(const Drag&) const = default;
};
// Open the orb's context menu (not a menu plugin's record).
struct Menu {
  bool operator==(const Menu&) const = default;
};
struct StopReading {
  bool operator==(const StopReading&) const = default;
};
struct PauseOperation {
  bool operator==(const PauseOperation&) const = default;
};
struct ResumeOperation {
  bool operator==(const ResumeOperation&) const = default;
};
struct SessionReset {
  bool operator==(const SessionReset&) const = default;
};
struct ChatDrag {
  bool operator==(const ChatDrag&) const = default;
};
struct YieldFocus {
  bool operator==(const YieldFocus&) const = default;
};

// The orb page asks for a new size of the orb panel, in points.
struct OrbResize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OrbResize&) const = default;
};

constexpr auto json_record(json::For<OrbResize>) {
  using T = OrbResize;
  return described_kind<T>("Message::OrbResize", json::field("width", &T::width),
                           json::field("height", &T::height));
}

// What the orb is to present: the assistant's state, a short label, whether the shell is
// connected, and optionally the runtime and the task the state belongs to.
struct Presentation {
  std::string state;
  std::string label;
  bool connected = false;
  std::optional<std::string> runtime_id;
  std::optional<std::string> task;
  bool operator==(const Presentation&) const = default;
};

constexpr auto json_record(json::For<Presentation>) {
  using T = Presentation;
  return described_kind<T>("Message::Presentation", json::field("state", &T::state),
                           json::field("label", &T::label), json::field("connected", &T::connected),
                           json::field("runtime_id", &T::runtime_id),
                           json::field("task", &T::task));
}

// Whether a conversation is going on.
struct ConversationState {
  bool on = false;
  bool operator==(const ConversationState&) const = default;
};

constexpr auto json_record(json::For<ConversationState>) {
  return described_kind<ConversationState>("Message::ConversationState",
                                           json::field("on", &ConversationState::on));
}

struct WorkModeState {
  std::string work_mode;
  bool operator==(const WorkModeState&) const = default;
};

constexpr auto json_record(json::For<WorkModeState>) {
  return described_kind<WorkModeState>("Message::WorkModeState",
                                       json::field("work_mode", &WorkModeState::work_mode));
}

// The working state the shell shows in its menus. `voice_only` alone has a default; in the array
// form every position must still be filled, since it is not the last member.
struct MenuState {
  std::string work_mode;
  std::string screen_state;
  std::optional<std::uint64_t> frame_delay_seconds;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> remaining_ai_operations;
  bool listening = false;
  bool read_aloud = false;
  bool voice_only = false;
  bool reading = false;
  bool acting = false;
  bool paused = false;
  bool operator==(const MenuState&) const = default;
};

constexpr auto json_record(json::For<MenuState>) {
  using T = MenuState;
  return described_kind<T>("Message::MenuState", json::field("work_mode", &T::work_mode),
                           json::field("screen_state", &T::screen_state),
                           json::field("frame_delay_seconds", &T::frame_delay_seconds),
                           json::field("reason", &T::reason),
                           json::field("remaining_ai_operations", &T::remaining_ai_operations),
                           json::field("listening", &T::listening),
                           json::field("read_aloud", &T::read_aloud),
                           json::field("voice_only", &T::voice_only, json::defaulted),
                           json::field("reading", &T::reading), json::field("acting", &T::acting),
                           json::field("paused", &T::paused));
}

// The dark appearance (true) or the light one.
struct AppearanceTheme {
  bool dark = false;
  bool operator==(const AppearanceTheme&) const = default;
};

constexpr auto json_record(json::For<AppearanceTheme>) {
  return described_kind<AppearanceTheme>("Message::AppearanceTheme",
                                         json::field("dark", &AppearanceTheme::dark));
}

// Resize the chat window from the edge or corner named by compass point ("n", "se", ...).
struct ChatResize {
  std::string edge;
  bool operator==(const ChatResize&) const = default;
};

constexpr auto json_record(json::For<ChatResize>) {
  return described_kind<ChatResize>("Message::ChatResize", json::field("edge", &ChatResize::edge));
}

// The chat window's buttons: "close", "minimize" or "toggle_maximize".
struct ChatWindowAction {
  std::string action;
  bool operator==(const ChatWindowAction&) const = default;
};

constexpr auto json_record(json::For<ChatWindowAction>) {
  return described_kind<ChatWindowAction>("Message::ChatWindowAction",
                                          json::field("action", &ChatWindowAction::action));
}

}  // namespace kesu::desktop_shell::message
