#include "desktop-shell/messages/inspect.h"

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/json/inspect.h"
#include "base/json/record.h"
#include "desktop-shell/messages/message.h"
#include "desktop-shell/records/choice.h"
#include "desktop-shell/records/client_migrations.h"
#include "desktop-shell/records/config.h"
#include "desktop-shell/records/connector.h"
#include "desktop-shell/records/manifest.h"
#include "desktop-shell/records/market_sources.h"
#include "desktop-shell/records/plugin_parts.h"
#include "desktop-shell/records/profile_export.h"
#include "desktop-shell/records/speech_cache.h"
#include "desktop-shell/records/surface.h"
#include "desktop-shell/records/surface_state.h"
#include "desktop-shell/records/theme.h"
#include "desktop-shell/records/update_notice.h"
#include "desktop-shell/records/window_position.h"
#include "device-link/hotkeys.h"
#include "device-link/remote/remote_records.h"

namespace kesu::desktop_shell::inspect {

namespace {

using Result = std::expected<std::string, std::string>;

// One record read from the whole text, for the records that have no reader of their own.
template <class T>
std::expected<T, json::Error> read_one(std::string_view text) {
  return json::read<T>(text);
}

Result text_of(std::string text) {
  return text;
}
Result text_of(std::expected<std::string, json::WriteError> text) {
  if (!text) return std::unexpected(std::string(json::write_error_text(text.error())));
  return std::move(*text);
}
Result text_of(Result text) {
  return text;
}

template <class T>
std::string pretty(const T& value) {
  return json::utf8_by_construction(json::write_pretty(value));  // read by the strict reader
}

template <class T>
std::expected<std::string, json::WriteError> compact(const T& value) {
  return json::write(value);
}

std::string position_text(const Position& p) {
  return encode_window_position(p.x, p.y);
}

namespace hotkeys = device_link::hotkeys;
namespace remote = device_link::remote;

// A shortcut comes only as a member of a page message: the text is buffered first.
std::expected<hotkeys::Shortcut, json::Error> shortcut_from_content(std::string_view text) {
  json::Content content;
  auto root = json::read_content(text, content);
  if (!root) return std::unexpected(std::move(root.error()));
  return hotkeys::Shortcut::deserialize_content(content, *root);
}

// The object Shortcut::to_json sets as a member of the page's hotkeys view.
std::expected<std::string, json::WriteError> shortcut_page_object(const hotkeys::Shortcut& s) {
  json::FreeValue view = json::FreeValue::object();
  hotkeys::Shortcut::to_json(view, "shortcut", s);
  return json::write(view["shortcut"]);
}

// Shows a value read; an optional record that was null shows as null in every output.
template <auto Written, auto Page, class V>
Result show(const V& value, Output output) {
  if constexpr (json::detail::IsOptional<V>::value) {
    if (!value) return "null";
    return show<Written, Page>(*value, output);
  } else {
    switch (output) {
      case Output::written:
        if constexpr (!std::is_null_pointer_v<decltype(Written)>) return text_of(Written(value));
        break;
      case Output::page:
        if constexpr (!std::is_null_pointer_v<decltype(Page)>)
          return text_of(json::write(Page(value)));
        break;
      case Output::inspected:
        break;
    }
    return text_of(json::inspected(value));
  }
}

template <auto ReadText, auto ReadContent, auto Written, auto Page>
Result decode(std::string_view text, Source source, Output output) {
  if constexpr (!std::is_null_pointer_v<decltype(ReadContent)>) {
    if (source == Source::content) {
      json::Content content;
      auto root = json::read_content(text, content);
      if (!root) return std::unexpected(std::move(root.error().message));
      auto value = ReadContent(content, *root);
      if (!value) return std::unexpected(std::move(value.error().message));
      return show<Written, Page>(*value, output);
    }
  }
  auto value = ReadText(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return show<Written, Page>(*value, output);
}

template <auto ReadText, auto ReadContent, auto Written, auto Page>
constexpr Mode mode(std::string_view name) {
  return {name, !std::is_null_pointer_v<decltype(ReadContent)>,
          !std::is_null_pointer_v<decltype(Written)>, !std::is_null_pointer_v<decltype(Page)>,
          decode<ReadText, ReadContent, Written, Page>};
}

constexpr Mode kModes[] = {
    mode<decode_manifest, nullptr, encode_manifest, nullptr>("manifest"),
    mode<Connector::deserialize, Connector::deserialize_content, pretty<Connector>, nullptr>(
        "connector"),
    mode<read_one<ConnectorSecret>, nullptr, pretty<ConnectorSecret>, nullptr>("connector-secret"),
    mode<Companion::deserialize, nullptr, pretty<Companion>, nullptr>("companion"),
    mode<Menu::deserialize, Menu::deserialize_content, pretty<Menu>, nullptr>("menu"),
    mode<read_one<MenuEntry>, nullptr, pretty<MenuEntry>, nullptr>("menu-entry"),
    mode<RemoteControlPlugin::deserialize, RemoteControlPlugin::deserialize_content,
         pretty<RemoteControlPlugin>, remote_control_plugin_to_json>("remote-control-plugin"),
    mode<SurfaceSpec::deserialize, SurfaceSpec::deserialize_content, pretty<SurfaceSpec>,
         surface_spec_to_json>("surface-spec"),
    mode<Theme::deserialize, Theme::deserialize_content, pretty<Theme>, nullptr>("theme"),
    mode<MarketSourceRecord::deserialize, MarketSourceRecord::deserialize_content,
         encode_market_sources, market_sources_to_json>("market-source-record"),
    mode<decode_profile_export, nullptr, encode_profile_export, profile_export_to_json>(
        "plugin-profile-export"),
    mode<read_one<ExportedPluginEntry>, nullptr, pretty<ExportedPluginEntry>, nullptr>(
        "exported-plugin-entry"),
    mode<decode_config, nullptr, nullptr, nullptr>("config"),
    mode<read_one<Position>, nullptr, position_text, nullptr>("position"),
    mode<decode_choice, nullptr, encode_choice, nullptr>("choice"),
    mode<decode_surface_state, nullptr, encode_surface_state, nullptr>("surface-state-file"),
    mode<decode_client_migrations, nullptr, encode_client_migrations, nullptr>(
        "client-migrations-file"),
    mode<decode_update_notice, nullptr, nullptr, nullptr>("remote-update-notice"),
    mode<read_one<Asset>, nullptr, nullptr, nullptr>("asset"),
    mode<read_one<CachedAssetStamp>, nullptr, compact<CachedAssetStamp>, nullptr>(
        "cached-asset-stamp"),
    mode<decode_verify_cache, nullptr, encode_verify_cache, nullptr>("verify-cache-file"),
    mode<shortcut_from_content, nullptr, shortcut_page_object, nullptr>("shortcut"),
    mode<read_one<hotkeys::Hotkeys>, nullptr, hotkeys::settings_text, nullptr>("hotkeys"),
    mode<read_one<hotkeys::HotkeyStatus>, nullptr, nullptr, nullptr>("hotkey-status"),
    mode<read_one<remote::RemoteControlStatus>, nullptr, nullptr, nullptr>("remote-control-status"),
    mode<read_one<remote::ActiveRemotePeer>, nullptr, nullptr, nullptr>("active-remote-peer"),
    mode<read_one<remote::PendingSasRequest>, nullptr, nullptr, nullptr>("pending-sas-request"),
    mode<read_one<remote::RemotePairTicket>, nullptr, nullptr, nullptr>("remote-pair-ticket"),
    mode<decode_page_message, nullptr, nullptr, nullptr>("message"),
};

}  // namespace

std::span<const Mode> modes() {
  return kModes;
}

const Mode* find(std::string_view name) {
  for (const auto& m : kModes)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace kesu::desktop_shell::inspect
