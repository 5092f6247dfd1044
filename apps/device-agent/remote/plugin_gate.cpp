#include "device-agent/remote/plugin_gate.h"

#include <sys/stat.h>

#include "base/private_file.h"
#include "device-link/protocol/agent_files.h"

namespace kesu::device_agent::remote {
namespace {

bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool remote_plugin_enabled(const fs::path& plugins_dir) {
  const fs::path folder = plugins_dir / kRemotePluginId;
  if (!is_real_directory(folder)) return false;
  using Manifest = device_link::protocol::RemotePluginManifest;
  // The shell places the manifest; like its other plugin files it may be a link to one.
  auto text = base::private_file::read_bounded(
      folder / kPluginManifestFile, Manifest::kMaxFileBytes, base::private_file::Owner::any,
      base::private_file::Links::follow);
  if (!text) return false;
  auto manifest = Manifest::deserialize(*text);
  return manifest && manifest->schema == 1 && manifest->id == kRemotePluginId &&
         manifest->kind == kRemotePluginKind && manifest->remote_control &&
         manifest->remote_control->mode == kRemotePluginMode;
}

std::optional<FileSignature> remote_manifest_signature(const fs::path& plugins_dir) {
  const fs::path folder = plugins_dir / kRemotePluginId;
  if (!is_real_directory(folder)) return std::nullopt;
  return file_signature(folder / kPluginManifestFile);
}

}  // namespace kesu::device_agent::remote
