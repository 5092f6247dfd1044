// The page events: what the shell tells its two pages, one JSON object each with a "type" member.
// The orb page receives only `presentation`; every other event goes to the chat page. Members sit
// in nlohmann::json's sorted map, so the delivered text lists them in ascending byte order of
// their names, whatever order a builder adds them in:
//
//   deliver_to_page(*state.chat_web_view, page_events::bootstrap("T", false, false));
//   // {"first_enrollment":false,"installed_version":"0.4.32","protocol":17,...}
//
// Texts taken from elsewhere (launcher replies, stored records, voice engine texts) are passed on
// unchanged. Builders never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop-shell/records/update_notice.h"

namespace kesu::desktop_shell::page_events {

using Json = nlohmann::json;

// The payload version of the bundle and the bridge protocol the chat page is told at ready.
inline constexpr std::string_view kInstalledVersion = "0.4.32";
inline constexpr std::uint64_t kProtocol = 17;

// Built-in labels of the orb's presentation.
inline constexpr std::string_view kPageFailedLabel = "区域界面暂时不可用，请从菜单栏重新打开。";
inline constexpr std::string_view kSessionResetLabel = "连接已断开";
inline constexpr std::string_view kNotConnectedLabel = "尚未连接";

// Update answers without a launcher channel.
inline constexpr std::string_view kUpdateUnconfirmedText =
    "当前 0.4.32；更新结果暂未确认，当前版本仍在使用。请稍后重试。";
inline constexpr std::string_view kUpdateCancelUnavailableText =
    "当前 0.4.32；取消更新的通道暂不可用，本次未启动安装。请稍后重试。";

// To the orb page.
[[nodiscard]] Json presentation(std::string_view state, std::string_view label, bool connected,
                                bool voice_only, const std::optional<std::string>& work_mode);
// The one at start-up: offline, not connected.
[[nodiscard]] Json initial_presentation();

// To the chat page.
[[nodiscard]] Json bootstrap(const std::optional<std::string_view>& token, bool session_owner,
                             bool first_enrollment);
[[nodiscard]] Json draft_restore(const std::optional<std::string_view>& text);
// At ready: no revision. Answering draft_update: the message's revision.
[[nodiscard]] Json draft_status(bool saved, std::optional<std::uint64_t> revision = std::nullopt);
[[nodiscard]] Json device_status_notice(std::string_view status,
                                        const std::optional<std::string>& reason);
[[nodiscard]] Json update_notice(const RemoteUpdateNotice& notice);
[[nodiscard]] Json update_result(std::string_view status, const std::optional<std::string>& reason,
                                 const std::optional<std::string>& version,
                                 std::string_view update_text);
// The answer to an update_request while one is outstanding: nothing but the status.
[[nodiscard]] Json update_busy();
[[nodiscard]] Json device_start_result(std::string_view status);
[[nodiscard]] Json auth_result(std::uint64_t request_id, Json session);
// The refusal's session: {"status":"temporarily_unavailable"}.
[[nodiscard]] Json auth_unavailable(std::uint64_t request_id);
[[nodiscard]] Json external_url_result(bool opened);
// "pause" or "resume".
[[nodiscard]] Json computer_action(std::string_view action);
[[nodiscard]] Json stop_reading();
// Engine status events and refusals name a reply (or null); the voice session's own events
// leave the member out.
[[nodiscard]] Json voice_status(std::uint64_t generation, std::string_view state,
                                std::string_view reason);
[[nodiscard]] Json voice_status(std::uint64_t generation, std::string_view state,
                                std::string_view reason,
                                const std::optional<std::string>& reply_record_id);
[[nodiscard]] Json voice_partial(std::uint64_t generation, std::string_view text);
[[nodiscard]] Json voice_final(std::uint64_t generation,
                               const std::optional<std::string>& runtime_id,
                               std::uint64_t utterance, std::string_view text);
// "chat_input", "settings", "upgrade", "plugins".
[[nodiscard]] Json focus_panel(std::string_view panel);
// "switch_account", "login", "logout".
[[nodiscard]] Json account_action(std::string_view action);
[[nodiscard]] Json work_mode_set(std::string_view work_mode);
[[nodiscard]] Json read_aloud_set(bool on);
[[nodiscard]] Json voice_only_set(bool enabled);
[[nodiscard]] Json voice_wanted_set(bool on);
[[nodiscard]] Json menu_update_action();
[[nodiscard]] Json menu_task(std::string_view task);
[[nodiscard]] Json theme(Json theme);
[[nodiscard]] Json surface(Json surface);
[[nodiscard]] Json plugin_result(std::string_view action, bool ok, std::string_view reason);
// The exported profile as a JSON value and as its pretty text.
[[nodiscard]] Json plugin_profile_export(Json profile, std::string_view json_text);
[[nodiscard]] Json market_sources(Json sources);
[[nodiscard]] Json hotkeys(Json settings, Json status, bool agent_running);
[[nodiscard]] Json hotkeys_saved_failed(std::string_view reason);
[[nodiscard]] Json hotkeys_saved(std::uint64_t revision, bool agent_running);
[[nodiscard]] Json hotkeys_capture_cancelled();

}  // namespace kesu::desktop_shell::page_events
