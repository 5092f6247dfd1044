#include "desktop-shell/records/profile_export.h"

#include "desktop-shell/records/page_value.h"

namespace kesu::desktop_shell {

std::string encode_profile_export(const PluginProfileExport& profile) {
  return json::utf8_by_construction(json::write_pretty(profile));
}

std::expected<PluginProfileExport, json::Error> decode_profile_export(std::string_view text) {
  return json::read<PluginProfileExport>(text);
}

json::FreeValue profile_export_to_json(const PluginProfileExport& profile) {
  return page_value(profile);
}

json::FreeValue import_result_to_json(const ProfileImportSummary& summary) {
  return page_value(summary);
}

json::FreeValue string_map_to_json(const std::map<std::string, std::string>& map) {
  return page_value(map);
}

}  // namespace kesu::desktop_shell
