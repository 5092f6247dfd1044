// Valid manifests of each kind, for tests that change one member and watch the verdict, and a
// helper that lays a plugin folder out on disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/records/choice.h"
#include "desktop-shell/records/manifest.h"

namespace kesu::desktop_shell::plugins::testing {

inline Manifest manifest_of(PluginKind kind, std::string id = "team.plugin",
                            std::string name = "Plugin") {
  Manifest m;
  m.schema = 1;
  m.id = std::move(id);
  m.name = std::move(name);
  m.version = "1.0.0";
  m.kind = kind;
  switch (kind) {
    case PluginKind::Companion:
      m.companion = Companion{"index.html", 200, 200, CompanionShape::Ellipse};
      break;
    case PluginKind::Theme:
      m.theme = Theme{};
      break;
    case PluginKind::Voice:
      break;
    case PluginKind::Connector:
      m.connector = Connector{"stdio", std::nullopt, "server", {}, {}};
      break;
    case PluginKind::Menu:
      m.menu = Menu{{{"Summarise", "Summarise the page"}}};
      break;
    case PluginKind::RemoteControl:
      m.id = "vaxo.remote-control";
      m.remote_control = RemoteControlPlugin{"builtin_e2e_v1"};
      break;
    case PluginKind::Surface:
      m.surface = SurfaceSpec{};
      break;
  }
  return m;
}

// A choice with some members changed from the defaults.
template <class F>
Choice choice_with(F change) {
  Choice c;
  change(c);
  return c;
}

// Writes a file and the folders on its way.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes the folder `dir` / manifest id with the manifest and the files its kind needs (a
// companion's page, a voice plugin's "speech" folder); gives the folder.
inline std::filesystem::path lay_out(const std::filesystem::path& dir, const Manifest& m) {
  const std::filesystem::path folder = dir / m.id;
  std::filesystem::create_directories(folder);
  put_file(folder / std::string(kManifestFile), encode_manifest(m));
  if (m.companion) put_file(folder / m.companion->entry, "<html>");
  if (m.kind == PluginKind::Voice) std::filesystem::create_directories(folder / "speech");
  return folder;
}

}  // namespace kesu::desktop_shell::plugins::testing
