#include "desktop-shell/plugins/market.h"

#include <algorithm>
#include <set>

#include "base/private_file.h"
#include "base/text.h"
#include "base/url/url.h"
#include "desktop-shell/plugins/install.h"
#include "desktop-shell/plugins/store_common.h"
#include "desktop-shell/plugins/validation.h"
#include "desktop-shell/records/settings_file.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
namespace text = base::text;

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Every character passes `keep`; text that is not UTF-8 never does.
template <class Keep>
bool every_char(std::string_view s, Keep keep) {
  while (!s.empty()) {
    auto scalar = text::decode_first(s);
    if (!scalar || !keep(scalar->scalar)) return false;
    s.remove_prefix(scalar->length);
  }
  return true;
}

bool valid_name(std::string_view name) {
  return !text::trim(name).empty() && text::count_scalars(name) <= 60 &&
         every_char(name, [](char32_t c) { return !is_control(c); });
}

bool valid_key(std::string_view key) {
  return !key.empty() && key.size() <= 128 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '/' || c == '=' || c == '_';
  });
}

}  // namespace

bool is_market_url(std::string_view url) {
  if (url.empty() || url.size() > 2048) return false;
  if (!every_char(
          url, [](char32_t c) { return c > 0x20 && !is_control(c) && !text::is_white_space(c); })) {
    return false;
  }
  auto parsed = base::url::Url::parse(url);
  return parsed && parsed->scheme() == "https" && parsed->username().empty() &&
         parsed->password().empty() && parsed->host() && !parsed->host()->empty() &&
         !parsed->fragment();
}

std::optional<std::string> validate_market_sources(const std::vector<MarketSourceRecord>& sources) {
  if (sources.size() > kMaxMarketSources) return "market_sources_too_many";
  std::set<std::string_view> seen;
  for (const MarketSourceRecord& source : sources) {
    if (!is_valid_plugin_id(source.id) || !valid_name(source.name)) return "market_source_invalid";
    if (!is_market_url(source.url)) return "market_source_url_invalid";
    if (source.public_key_b64 && !valid_key(*source.public_key_b64)) {
      return "market_source_key_invalid";
    }
    if (!seen.insert(source.id).second) return "market_source_duplicate_id";
  }
  return std::nullopt;
}

std::vector<MarketSourceRecord> load_market_sources(const fs::path& profile_dir) {
  auto bytes = base::private_file::read_bounded(profile_dir / kMarketSourcesFile,
                                                kMaxMarketSourcesFileBytes);
  if (!bytes) return {};
  auto sources = MarketSourceRecord::deserialize(*bytes);
  if (!sources || validate_market_sources(*sources)) return {};
  return *std::move(sources);
}

Done save_market_sources(const fs::path& profile_dir,
                         const std::vector<MarketSourceRecord>& sources) {
  if (auto bad = validate_market_sources(sources)) return std::unexpected(*std::move(bad));
  if (!write_settings_file(profile_dir, kMarketSourcesFile, encode_market_sources(sources))) {
    return code("market_sources_save_failed");
  }
  return {};
}

std::expected<Manifest, std::string> market_install_menu(const fs::path& plugins_dir,
                                                         const EntryTexts& entry,
                                                         const Menu& menu) {
  if (!is_valid_plugin_id(entry.id)) return code("plugin_id_invalid");
  if (auto bad = validate_menu(menu.items)) return std::unexpected(*std::move(bad));
  Manifest manifest = entry_manifest(entry, PluginKind::Menu);
  manifest.menu = menu;
  return write_manifest_plugin(plugins_dir, std::move(manifest));
}

std::expected<Manifest, std::string> market_install_theme(const fs::path& plugins_dir,
                                                          const EntryTexts& entry,
                                                          const Theme& theme) {
  if (!is_valid_plugin_id(entry.id)) return code("plugin_id_invalid");
  // A market theme brings no files, so it can name no picture.
  if (theme.background) return code("plugin_background_invalid");
  if (auto bad = validate_theme(theme)) return std::unexpected(*std::move(bad));
  Manifest manifest = entry_manifest(entry, PluginKind::Theme);
  manifest.theme = theme;
  return write_manifest_plugin(plugins_dir, std::move(manifest));
}

std::expected<Manifest, std::string> market_install_remote_control(
    const fs::path& plugins_dir, const EntryTexts& entry, const RemoteControlPlugin& part) {
  if (entry.id != kRemoteControlPluginId) return code("plugin_id_invalid");
  if (part.mode != "builtin_e2e_v1") return code("plugin_remote_control_invalid");
  Manifest manifest = entry_manifest(entry, PluginKind::RemoteControl);
  manifest.remote_control = part;
  return write_manifest_plugin(plugins_dir, std::move(manifest));
}

}  // namespace kesu::desktop_shell::plugins
