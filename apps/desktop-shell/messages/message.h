// Page messages: every text a page of the shell (the orb page, the main page) posts to native
// code decodes into one Message, a variant of 68 kinds tagged by its member "type".
//
//   auto m = decode_page_message(text);     // a Message, or the strict reader's error
//   if (!m) return;                         // the intake drops it; no one sees the error
//   if (auto* resize = std::get_if<message::OrbResize>(&*m)) ...
//   m->index();                             // 0 to 67, the tag's place in the table below
//
// Envelope: an object whose "type" member may stand anywhere ({"width":120,"type":"orb_resize",
// "height":80}), or an array whose first element is the tag (["orb_resize",120,80], the other
// members then in declaration order). Any other JSON value is an invalid type; a missing tag
// (also []) a missing field, a second one a duplicate field, a tag that is not one of the 68
// texts exactly (after escapes, case counting, no trimming) an unknown variant. Only white space
// may follow; 127 levels of nesting at most, the message's own object or array counted.
//
// Members: a kind with members (its own header by family: window.h, voice.h, account.h,
// plugin.h, remote.h, market.h, surface.h) refuses unknown and repeated members and values of the
// wrong kind; the members without default must be there, optional ones may be null or left out
// (but fill their place in the array form). Numbers keep what the text said: 18446744073709551616,
// 1.0 and 8e1 are floats, which integer members refuse as an invalid type; -1 is an invalid value
// for them. A kind without members ignores any other member of the object form and refuses a
// non-empty array form (the intake takes only {"type": tag} for them).
//
// The index of a kind is the shell's UI event number of the message; native events follow from 68.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <variant>

#include "base/json/record.h"
#include "desktop-shell/messages/account.h"
#include "desktop-shell/messages/market.h"
#include "desktop-shell/messages/plugin.h"
#include "desktop-shell/messages/remote.h"
#include "desktop-shell/messages/surface.h"
#include "desktop-shell/messages/voice.h"
#include "desktop-shell/messages/window.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

namespace message {
using Kinds = std::variant<
    Ready, ShowChat, HideChat, Drag, Menu, StopReading, PauseOperation, ResumeOperation,  // 0-7
    OrbResize, Presentation, SessionReset, VoiceSession, VoiceEngine, VoiceListen,        // 8-13
    VoicePause, VoiceWanted, ConversationState, WorkModeState, MenuState, SpeechCancel,   // 14-19
    VoiceReply, AuthRequest, DraftUpdate, OpenExternalUrl, UpdateRequest, UpdateCancel,   // 20-25
    StartDeviceRequest, HotkeysRead, HotkeysSave, HotkeysCapture, PluginsRead,            // 26-30
    PluginChoose, PluginVoice, PluginStepAside, PluginStartPage, PluginInstall,           // 31-35
    PluginRemove, PluginCreateCompanion, PluginCreateTheme, PluginsOpenFolder,            // 36-39
    PluginConnectorAdd, PluginConnectorEnable, MarketInstallTheme, MarketInstallMenu,     // 40-43
    MarketInstallRemoteControl, MarketInstallSurface, MarketInstallCompanion,             // 44-46
    MarketSourcesRead, MarketSourcesSave, PluginProfileExport, PluginProfileImport,       // 47-50
    RemoteControlRead, RemoteControlSetEnabled, RemoteControlSetSlug,                     // 51-53
    RemoteControlCreatePairQr, RemoteControlConfirmSas, RemoteControlRevokePeer,          // 54-56
    RemoteControlRevokeAll, SurfaceUpdate, SurfaceReset, SurfaceClickThrough,             // 57-60
    SurfaceModalState, SurfaceInteractiveRects, AppearanceTheme, ChatDrag, ChatResize,    // 61-65
    ChatWindowAction, YieldFocus>;                                                        // 66-67
}  // namespace message

inline constexpr std::size_t kMessageKinds = 68;

struct Message : message::Kinds {
  using variant::variant;

  // The kind whose tag is the JSON string `value` (escapes resolved), 0 to 67; an unknown tag is
  // an unknown variant, any other JSON value an invalid type. The decoder reads the tag this way.
  [[nodiscard]] static std::expected<std::size_t, json::Error> tag_from_json(
      std::string_view value);
};

constexpr auto json_tagged(json::For<Message>) {
  return json::tagged<Message>("Message", "type",
                               {"ready",
                                "show_chat",
                                "hide_chat",
                                "drag",
                                "menu",
                                "stop_reading",
                                "pause_operation",
                                "resume_operation",
                                "orb_resize",
                                "presentation",
                                "session_reset",
                                "voice_session",
                                "voice_engine",
                                "voice_listen",
                                "voice_pause",
                                "voice_wanted",
                                "conversation_state",
                                "work_mode_state",
                                "menu_state",
                                "speech_cancel",
                                "voice_reply",
                                "auth_request",
                                "draft_update",
                                "open_external_url",
                                "update_request",
                                "update_cancel",
                                "start_device_request",
                                "hotkeys_read",
                                "hotkeys_save",
                                "hotkeys_capture",
                                "plugins_read",
                                "plugin_choose",
                                "plugin_voice",
                                "plugin_step_aside",
                                "plugin_start_page",
                                "plugin_install",
                                "plugin_remove",
                                "plugin_create_companion",
                                "plugin_create_theme",
                                "plugins_open_folder",
                                "plugin_connector_add",
                                "plugin_connector_enable",
                                "market_install_theme",
                                "market_install_menu",
                                "market_install_remote_control",
                                "market_install_surface",
                                "market_install_companion",
                                "market_sources_read",
                                "market_sources_save",
                                "plugin_profile_export",
                                "plugin_profile_import",
                                "remote_control_read",
                                "remote_control_set_enabled",
                                "remote_control_set_slug",
                                "remote_control_create_pair_qr",
                                "remote_control_confirm_sas",
                                "remote_control_revoke_peer",
                                "remote_control_revoke_all",
                                "surface_update",
                                "surface_reset",
                                "surface_click_through",
                                "surface_modal_state",
                                "surface_interactive_rects",
                                "appearance_theme",
                                "chat_drag",
                                "chat_resize",
                                "chat_window_action",
                                "yield_focus"})
      .big_integers_as_floats();
}

// The tag of a message's kind, as the page writes it.
[[nodiscard]] std::string_view message_tag(const Message& m);

// Decodes one page message (the intake passes at most 6291520 bytes). Pure: nothing is kept
// between calls.
[[nodiscard]] std::expected<Message, json::Error> decode_page_message(std::string_view text);

}  // namespace kesu::desktop_shell
