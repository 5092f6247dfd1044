#include "desktop-shell/plugins/choices.h"

#include <algorithm>
#include <vector>

namespace kesu::desktop_shell::plugins {
namespace {

// The installed plugin of that id when it is of `kind`; else the code that refuses it.
std::expected<InstalledPlugin, std::string> installed_of_kind(
    const std::filesystem::path& plugins_dir, std::string_view id, PluginKind kind) {
  auto plugin = find_installed_plugin(plugins_dir, id);
  if (!plugin) return std::unexpected("plugin_not_installed");
  if (plugin->manifest.kind != kind) return std::unexpected("plugin_kind_mismatch");
  return *std::move(plugin);
}

std::optional<InstalledPlugin> chosen_of_kind(const std::filesystem::path& plugins_dir,
                                              const std::optional<std::string>& id,
                                              PluginKind kind) {
  if (!id) return std::nullopt;
  auto plugin = installed_of_kind(plugins_dir, *id, kind);
  if (!plugin) return std::nullopt;
  return *std::move(plugin);
}

template <class Change>
Done change_choice(const std::filesystem::path& plugins_dir, Change change) {
  Choice choice = load_choice(plugins_dir);
  change(choice);
  return save_choice(plugins_dir, choice);
}

}  // namespace

std::optional<InstalledPlugin> chosen_plugin(const std::filesystem::path& plugins_dir,
                                             PluginKind kind) {
  const Choice choice = load_choice(plugins_dir);
  switch (kind) {
    case PluginKind::Companion:
      return chosen_of_kind(plugins_dir, choice.companion, kind);
    case PluginKind::Theme:
      return chosen_of_kind(plugins_dir, choice.theme, kind);
    case PluginKind::Voice: {
      if (!choice.voice) return std::nullopt;
      for (InstalledPlugin& plugin : list_installed_plugins(plugins_dir)) {
        if (plugin.manifest.kind == PluginKind::Voice) return std::move(plugin);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

Done choose_plugin(const std::filesystem::path& plugins_dir, PluginKind kind,
                   std::optional<std::string_view> id, std::optional<std::string_view> base) {
  const bool companion = kind == PluginKind::Companion;
  if (id) {
    auto plugin =
        installed_of_kind(plugins_dir, *id, companion ? PluginKind::Companion : PluginKind::Theme);
    if (!plugin) return std::unexpected(plugin.error());
  }
  if (!companion && base && *base != "classic" && *base != "velmor") {
    return std::unexpected("plugin_theme_base_invalid");
  }
  std::optional<std::string> chosen;
  if (id) chosen.emplace(*id);
  return change_choice(plugins_dir, [&](Choice& choice) {
    if (companion) {
      choice.companion = std::move(chosen);
      choice.companion_initialized = true;
      return;
    }
    choice.theme = std::move(chosen);
    choice.builtin_theme.reset();
    if (base && *base == "velmor") choice.builtin_theme = "velmor";
  });
}

Done choose_created_companion(const std::filesystem::path& plugins_dir,
                              const InstalledPlugin& plugin) {
  return choose_plugin(plugins_dir, PluginKind::Companion, plugin.manifest.id, std::nullopt);
}

Done choose_created_theme(const std::filesystem::path& plugins_dir, const InstalledPlugin& plugin) {
  return choose_plugin(plugins_dir, PluginKind::Theme, plugin.manifest.id, std::nullopt);
}

Done set_voice_enabled(const std::filesystem::path& plugins_dir, bool on) {
  return change_choice(plugins_dir, [&](Choice& choice) { choice.voice = on; });
}

Done set_step_aside(const std::filesystem::path& plugins_dir, bool on) {
  return change_choice(plugins_dir, [&](Choice& choice) { choice.step_aside = on; });
}

Done set_start_page(const std::filesystem::path& plugins_dir, bool on) {
  return change_choice(plugins_dir, [&](Choice& choice) { choice.start_page = on; });
}

Done set_connector_enabled(const std::filesystem::path& plugins_dir, std::string_view id, bool on) {
  auto plugin = installed_of_kind(plugins_dir, id, PluginKind::Connector);
  if (!plugin) return std::unexpected(plugin.error());
  return change_choice(plugins_dir, [&](Choice& choice) {
    std::erase(choice.connectors, id);
    if (on) choice.connectors.emplace_back(id);
  });
}

bool start_page_enabled(const std::filesystem::path& plugins_dir) {
  return load_choice(plugins_dir).start_page;
}

}  // namespace kesu::desktop_shell::plugins
