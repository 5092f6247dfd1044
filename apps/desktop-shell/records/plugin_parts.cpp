#include "desktop-shell/records/plugin_parts.h"

#include "desktop-shell/records/page_value.h"

namespace kesu::desktop_shell {

std::expected<std::optional<Companion>, json::Error> Companion::deserialize(std::string_view text) {
  return json::read<std::optional<Companion>>(text);
}

std::expected<std::optional<Menu>, json::Error> Menu::deserialize(std::string_view text) {
  return json::read<std::optional<Menu>>(text);
}

std::expected<Menu, json::Error> Menu::deserialize_content(const json::Content& content,
                                                           std::uint32_t root) {
  return json::read<Menu>(content, root);
}

std::expected<std::optional<RemoteControlPlugin>, json::Error> RemoteControlPlugin::deserialize(
    std::string_view text) {
  return json::read<std::optional<RemoteControlPlugin>>(text);
}

std::expected<RemoteControlPlugin, json::Error> RemoteControlPlugin::deserialize_content(
    const json::Content& content, std::uint32_t root) {
  return json::read<RemoteControlPlugin>(content, root);
}

json::FreeValue remote_control_plugin_to_json(const RemoteControlPlugin& rc) {
  return page_value(rc);
}

}  // namespace kesu::desktop_shell
