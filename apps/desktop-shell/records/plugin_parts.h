// The small records three kinds of plugin carry in their manifest: a companion plugin's window
// (Companion with its CompanionShape), a menu plugin's entries (Menu of MenuEntry) and the
// remote-control plugin's mode (RemoteControlPlugin).
//
//   auto menu = Menu::deserialize(text);                        // null gives none
//   auto menu = Menu::deserialize_content(content, member);     // null refused
//   write_menu_member(w, *menu);                                 // inside the manifest's writer
//   json::FreeValue page = remote_control_plugin_to_json(rc);   // {"mode": ...}
//
// Every member of these records is required. The readers impose the records' types only; the
// plugin store checks the values (window sizes, entry counts and texts, the one accepted mode).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

enum class CompanionShape : std::uint8_t { Ellipse, Rect };

constexpr auto json_enum(json::For<CompanionShape>) {
  return json::enumeration<CompanionShape>("CompanionShape", {"ellipse", "rect"});
}

// The page a companion window shows, relative to the plugin folder, and the window's outline.
struct Companion {
  std::string entry;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  CompanionShape shape = CompanionShape::Ellipse;

  bool operator==(const Companion&) const = default;

  // A companion from a manifest text: none for null.
  [[nodiscard]] static std::expected<std::optional<Companion>, json::Error> deserialize(
      std::string_view text);
};

constexpr auto json_record(json::For<Companion>) {
  using T = Companion;
  return json::record<T>("Companion", json::field("entry", &T::entry),
                         json::field("width", &T::width), json::field("height", &T::height),
                         json::field("shape", &T::shape));
}

// One menu entry: the label shown and the task text it stands for.
struct MenuEntry {
  std::string label;
  std::string task;

  bool operator==(const MenuEntry&) const = default;
};

constexpr auto json_record(json::For<MenuEntry>) {
  using T = MenuEntry;
  return json::record<T>("MenuEntry", json::field("label", &T::label),
                         json::field("task", &T::task));
}

struct Menu {
  std::vector<MenuEntry> items;  // in display order

  bool operator==(const Menu&) const = default;

  // A menu from a manifest or profile text: none for null.
  [[nodiscard]] static std::expected<std::optional<Menu>, json::Error> deserialize(
      std::string_view text);
  // A menu from a buffered page message member: the record must be there.
  [[nodiscard]] static std::expected<Menu, json::Error> deserialize_content(
      const json::Content& content, std::uint32_t root);
};

constexpr auto json_record(json::For<Menu>) {
  return json::record<Menu>("Menu", json::field("items", &Menu::items));
}

struct RemoteControlPlugin {
  std::string mode;

  bool operator==(const RemoteControlPlugin&) const = default;

  // The record from a manifest or profile text: none for null.
  [[nodiscard]] static std::expected<std::optional<RemoteControlPlugin>, json::Error> deserialize(
      std::string_view text);
  // The record from a buffered page message member: the record must be there.
  [[nodiscard]] static std::expected<RemoteControlPlugin, json::Error> deserialize_content(
      const json::Content& content, std::uint32_t root);
};

constexpr auto json_record(json::For<RemoteControlPlugin>) {
  return json::record<RemoteControlPlugin>("RemoteControlPlugin",
                                           json::field("mode", &RemoteControlPlugin::mode));
}

// Write the members `menu` and `remote_control` into the object being written.
inline void write_menu_member(json::Writer& w, const Menu& menu) {
  json::write_member(w, "menu", menu);
}
inline void write_remote_control_member(json::Writer& w, const RemoteControlPlugin& rc) {
  json::write_member(w, "remote_control", rc);
}

// The record as a page value: {"mode": ...}.
[[nodiscard]] json::FreeValue remote_control_plugin_to_json(const RemoteControlPlugin& rc);

}  // namespace kesu::desktop_shell
