// The status menu as data: its model (`MenuNode`) built from what the state says, the header's
// texts, the normalising of separators and empty submenus, the items the toolkit shows, what a
// chosen command asks of the chat page (`menu_command_outcome`), and the main menu. Nothing here
// touches a window; the operations that pop the menu up and carry the commands out are in
// status_item.h.
//
//   MenuInputs in{.menu_state = state.menu_state, .remote_peers = 2, ...};
//   auto items = build_menu_items(normalize_menu(status_menu_model(in)));
//   if (auto outcome = menu_command_outcome(20, *state.menu_state)) apply(*outcome);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-shell/messages/message.h"
#include "platform/status_menus.h"

namespace kesu::desktop_shell {

// Tags of the status menu's commands.
namespace menu_tags {
inline constexpr std::int64_t kOpenMain = 1;
inline constexpr std::int64_t kToggleOrb = 2;
inline constexpr std::int64_t kQuit = 6;
inline constexpr std::int64_t kSettings = 9;
inline constexpr std::int64_t kLogin = 12;
inline constexpr std::int64_t kSwitchAccount = 13;
inline constexpr std::int64_t kLogout = 14;
inline constexpr std::int64_t kPlans = 15;
inline constexpr std::int64_t kPlugins = 16;
inline constexpr std::int64_t kAuto = 17;
inline constexpr std::int64_t kAfterConversation = 18;
inline constexpr std::int64_t kListen = 19;
inline constexpr std::int64_t kReadAloud = 20;
inline constexpr std::int64_t kStopReading = 21;
inline constexpr std::int64_t kPause = 22;
inline constexpr std::int64_t kResume = 23;
inline constexpr std::int64_t kCheckUpdates = 24;
inline constexpr std::int64_t kRevokeRemote = 25;
inline constexpr std::int64_t kVoiceOnly = 26;
inline constexpr std::int64_t kClickThrough = 27;
inline constexpr std::int64_t kFirstPluginEntry = 100;
}  // namespace menu_tags

// Menu plugin entries shown at most.
inline constexpr std::size_t kMaxMenuPluginEntries = 128;

struct MenuNode {
  struct Command {
    std::string title;
    std::int64_t tag = 0;
    bool checked = false;
    bool operator==(const Command&) const = default;
  };
  // One of the two work modes; built exactly like a command.
  struct Choice {
    std::string title;
    std::int64_t tag = 0;
    bool checked = false;
    bool operator==(const Choice&) const = default;
  };
  struct Submenu {
    std::string title;
    std::vector<MenuNode> children;
    bool operator==(const Submenu&) const = default;
  };
  struct Label {
    std::string title;
    bool operator==(const Label&) const = default;
  };
  struct Separator {
    bool operator==(const Separator&) const = default;
  };
  std::variant<Command, Choice, Submenu, Label, Separator> node;
  bool operator==(const MenuNode&) const = default;
};

// "无限额度" above 99,999,999; "约 12.3 万次" above 99,999 (one decimal, a trailing ".0" left
// out, a tie to even); else "约 12,345 次".
[[nodiscard]] std::string quota_text(std::uint64_t remaining);

// The menu's first line: "状态同步中 · 连接中" without a menu state, else the work mode's and
// the screen's texts and, when given, the quota's, joined by " · ".
[[nodiscard]] std::string menu_header_text(const std::optional<message::MenuState>& state);

// What the model is built from.
struct MenuInputs {
  std::optional<message::MenuState> menu_state;
  std::size_t remote_peers = 0;            // connected remote peers (0: no line)
  std::vector<std::string> plugin_labels;  // the kept menu plugin entries, in order
  bool surface_in_effect = false;
  bool click_through_checked = false;  // the surface settings click through below full opacity
  bool orb_page_active = false;
  bool account_ready = false;
};

// The status menu, before normalising.
[[nodiscard]] std::vector<MenuNode> status_menu_model(const MenuInputs& inputs);

// Empty submenus dropped, no separator first, twice in a row or last; recursively.
[[nodiscard]] std::vector<MenuNode> normalize_menu(std::vector<MenuNode> nodes);

// The toolkit's items of a model: a separator only between two items actually added.
[[nodiscard]] std::vector<platform::status_menus::MenuItem> build_menu_items(
    const std::vector<MenuNode>& nodes);

// What a status-menu command asks of the chat page.
struct MenuOutcome {
  std::vector<nlohmann::json> actions;  // delivered in order
  bool inspect_actions = false;         // show the chat window, for a focus or update action
  bool stop_speech = false;
};

// The outcome of the command with that tag, and the menu state changed as the page will change
// it; none for a tag that asks nothing of the page. First `voice_only` is cleared when
// `read_aloud` is off.
[[nodiscard]] std::optional<MenuOutcome> menu_command_outcome(std::int64_t tag,
                                                              message::MenuState& state);

// Whether a command that arrives before any menu state waits for the first one.
[[nodiscard]] bool menu_command_waits_for_state(std::int64_t tag);

// The main menu: "Tavren" (hide, quit) and "编辑" (the editing actions of the focused view).
[[nodiscard]] std::vector<platform::status_menus::MenuItem> main_menu_items();

}  // namespace kesu::desktop_shell
