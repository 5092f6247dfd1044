#include "desktop-shell/records/manifest.h"

#include "desktop-shell/records/page_value.h"

namespace kesu::desktop_shell {

std::string encode_manifest(const Manifest& manifest) {
  return json::utf8_by_construction(json::write_pretty(manifest));
}

std::expected<Manifest, json::Error> decode_manifest(std::string_view bytes) {
  return json::read<Manifest>(bytes);
}

json::FreeValue plugin_kind_to_json(PluginKind kind) {
  return page_value(kind);
}

}  // namespace kesu::desktop_shell
