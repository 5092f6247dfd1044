#include "desktop-shell/plugins/view.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/json/reader.h"
#include "base/private_file.h"
#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/connectors.h"
#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/records/page_value.h"
#include "desktop-shell/records/surface_state.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace pf = base::private_file;

// The agent's status object, or null when there is none to use.
json::FreeValue read_statuses(const fs::path& plugins_dir) {
  const fs::path parent = plugins_dir.parent_path();
  if (parent.empty() || parent == plugins_dir) return nullptr;
  auto bytes = pf::read_bounded(parent / kConnectorsStatusFile, kMaxConnectorsStatusBytes,
                                pf::Owner::any, pf::Links::follow);
  if (!bytes) return nullptr;
  auto value = json::read_free(*bytes);
  if (!value || !value->is_object()) return nullptr;
  return *std::move(value);
}

bool regular_file_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

json::FreeValue plugin_object(const InstalledPlugin& plugin, const Choice& choice,
                              const json::FreeValue& statuses) {
  const Manifest& m = plugin.manifest;
  json::FreeValue out = json::FreeValue::object();
  out["id"] = m.id;
  out["name"] = m.name;
  out["version"] = m.version;
  out["author"] = m.author;
  out["description"] = m.description;
  out["kind"] = plugin_kind_to_json(m.kind);
  switch (m.kind) {
    case PluginKind::Companion:
      if (m.id == kMinimalHaloId || m.id == kDefaultCompanionId) out["builtin"] = true;
      if (m.companion) {
        out["companion"] = {
            {"entry", m.companion->entry},
            {"width", m.companion->width},
            {"height", m.companion->height},
            {"shape", m.companion->shape == CompanionShape::Rect ? "rect" : "ellipse"}};
      }
      break;
    case PluginKind::Connector: {
      out["enabled"] = std::find(choice.connectors.begin(), choice.connectors.end(), m.id) !=
                       choice.connectors.end();
      auto found = statuses.is_object() ? statuses.find(m.id) : statuses.end();
      out["status"] = statuses.is_object() && found != statuses.end() ? *found : nullptr;
      if (m.connector) {
        const Connector& c = *m.connector;
        if (c.transport == "builtin" || (c.command && c.command->starts_with("builtin:"))) {
          out["builtin"] = true;
        }
        if (!c.secrets.empty() &&
            !regular_file_followed(plugin.path / std::string(kConnectorSecretsFile))) {
          out["needs_secrets"] = true;
        }
      }
      break;
    }
    case PluginKind::RemoteControl:
      out["builtin"] = true;
      if (m.remote_control)
        out["remote_control"] = remote_control_plugin_to_json(*m.remote_control);
      break;
    case PluginKind::Surface:
      if (m.surface) out["surface"] = surface_spec_to_json(*m.surface);
      break;
    default:
      break;
  }
  if (m.menu) {
    json::FreeValue labels = json::FreeValue::array();
    for (const MenuEntry& item : m.menu->items) labels.push_back(item.label);
    out["menu"] = std::move(labels);
  }
  return out;
}

}  // namespace

json::FreeValue build_plugins_view(const fs::path& plugins_dir, const fs::path& profile_dir) {
  const Choice choice = load_choice(plugins_dir);
  const SurfaceStateFile surface = load_surface_state(profile_dir);
  const json::FreeValue statuses = read_statuses(plugins_dir);

  json::FreeValue plugins = json::FreeValue::array();
  for (const InstalledPlugin& plugin : list_installed_plugins(plugins_dir)) {
    plugins.push_back(plugin_object(plugin, choice, statuses));
  }
  json::FreeValue view = json::FreeValue::object();
  view["plugins"] = std::move(plugins);
  view["choice"] = page_value(choice);
  view["surface_choice"] = {
      {"active_id", surface.active_id ? json::FreeValue(*surface.active_id) : nullptr},
      {"overridden", surface.override_spec.has_value()},
      {"default_uninstalled", surface.default_uninstalled}};
  view["default_companion_available"] = true;
  view["default_surface_available"] = false;
  return view;
}

}  // namespace kesu::desktop_shell::plugins
