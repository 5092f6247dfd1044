#include "desktop-shell/app/page_events.h"

#include <utility>

namespace kesu::desktop_shell::page_events {
namespace {

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json typed(std::string_view type) {
  Json event = Json::object();
  event["type"] = type;
  return event;
}

}  // namespace

Json presentation(std::string_view state, std::string_view label, bool connected, bool voice_only,
                  const std::optional<std::string>& work_mode) {
  Json event = typed("presentation");
  event["state"] = state;
  event["label"] = label;
  event["connected"] = connected;
  event["voiceOnly"] = voice_only;
  event["workMode"] = text_or_null(work_mode);
  return event;
}

Json initial_presentation() {
  return presentation("offline", kNotConnectedLabel, false, false, std::nullopt);
}

Json bootstrap(const std::optional<std::string_view>& token, bool session_owner,
               bool first_enrollment) {
  Json event = typed("bootstrap");
  event["token"] = token ? Json(*token) : Json(nullptr);
  event["session_owner"] = session_owner;
  event["first_enrollment"] = first_enrollment;
  event["protocol"] = kProtocol;
  event["installed_version"] = kInstalledVersion;
  return event;
}

Json draft_restore(const std::optional<std::string_view>& text) {
  Json event = typed("draft_restore");
  event["text"] = text ? Json(*text) : Json(nullptr);
  return event;
}

Json draft_status(bool saved, std::optional<std::uint64_t> revision) {
  Json event = typed("draft_status");
  event["saved"] = saved;
  event["reason"] = saved ? "" : "draft_unavailable";
  if (revision) event["revision"] = *revision;
  return event;
}

Json device_status_notice(std::string_view status, const std::optional<std::string>& reason) {
  Json event = typed("device_status_notice");
  event["status"] = status;
  event["reason"] = text_or_null(reason);
  return event;
}

Json update_notice(const RemoteUpdateNotice& notice) {
  Json event = typed("update_notice");
  event["status"] = notice.status;
  event["reason"] = text_or_null(notice.reason);
  event["version"] = text_or_null(notice.version);
  event["update_text"] = text_or_null(notice.update_text);
  return event;
}

Json update_result(std::string_view status, const std::optional<std::string>& reason,
                   const std::optional<std::string>& version, std::string_view update_text) {
  Json event = typed("update_result");
  event["status"] = status;
  event["reason"] = text_or_null(reason);
  event["version"] = text_or_null(version);
  event["update_text"] = update_text;
  return event;
}

Json update_busy() {
  Json event = typed("update_result");
  event["status"] = "busy";
  return event;
}

Json device_start_result(std::string_view status) {
  Json event = typed("device_start_result");
  event["status"] = status;
  return event;
}

Json auth_result(std::uint64_t request_id, Json session) {
  Json event = typed("auth_result");
  event["request_id"] = request_id;
  event["session"] = std::move(session);
  return event;
}

Json auth_unavailable(std::uint64_t request_id) {
  return auth_result(request_id, Json{{"status", "temporarily_unavailable"}});
}

Json external_url_result(bool opened) {
  Json event = typed("external_url_result");
  event["opened"] = opened;
  return event;
}

Json computer_action(std::string_view action) {
  Json event = typed("computer_action");
  event["action"] = action;
  return event;
}

Json stop_reading() {
  return typed("stop_reading");
}

Json voice_status(std::uint64_t generation, std::string_view state, std::string_view reason) {
  Json event = typed("voice_status");
  event["generation"] = generation;
  event["state"] = state;
  event["reason"] = reason;
  return event;
}

Json voice_status(std::uint64_t generation, std::string_view state, std::string_view reason,
                  const std::optional<std::string>& reply_record_id) {
  Json event = voice_status(generation, state, reason);
  event["reply_record_id"] = text_or_null(reply_record_id);
  return event;
}

Json voice_partial(std::uint64_t generation, std::string_view text) {
  Json event = typed("voice_partial");
  event["generation"] = generation;
  event["text"] = text;
  return event;
}

Json voice_final(std::uint64_t generation, const std::optional<std::string>& runtime_id,
                 std::uint64_t utterance, std::string_view text) {
  Json event = typed("voice_final");
  event["generation"] = generation;
  event["runtime_id"] = text_or_null(runtime_id);
  event["utterance"] = utterance;
  event["text"] = text;
  return event;
}

Json focus_panel(std::string_view panel) {
  Json event = typed("focus_panel");
  event["panel"] = panel;
  return event;
}

Json account_action(std::string_view action) {
  Json event = typed("account_action");
  event["action"] = action;
  return event;
}

Json work_mode_set(std::string_view work_mode) {
  Json event = typed("work_mode_set");
  event["work_mode"] = work_mode;
  return event;
}

Json read_aloud_set(bool on) {
  Json event = typed("read_aloud_set");
  event["on"] = on;
  return event;
}

Json voice_only_set(bool enabled) {
  Json event = typed("voice_only_set");
  event["enabled"] = enabled;
  return event;
}

Json voice_wanted_set(bool on) {
  Json event = typed("voice_wanted_set");
  event["on"] = on;
  return event;
}

Json menu_update_action() {
  return typed("menu_update_action");
}

Json menu_task(std::string_view task) {
  Json event = typed("menu_task");
  event["task"] = task;
  return event;
}

Json theme(Json theme) {
  Json event = typed("theme");
  event["theme"] = std::move(theme);
  return event;
}

Json surface(Json surface) {
  Json event = typed("surface");
  event["surface"] = std::move(surface);
  return event;
}

Json plugin_result(std::string_view action, bool ok, std::string_view reason) {
  Json event = typed("plugin_result");
  event["action"] = action;
  event["ok"] = ok;
  event["reason"] = reason;
  return event;
}

Json plugin_profile_export(Json profile, std::string_view json_text) {
  Json event = typed("plugin_profile_export");
  event["profile"] = std::move(profile);
  event["json"] = json_text;
  return event;
}

Json market_sources(Json sources) {
  Json event = typed("market_sources");
  event["sources"] = std::move(sources);
  return event;
}

Json hotkeys(Json settings, Json status, bool agent_running) {
  Json event = typed("hotkeys");
  event["settings"] = std::move(settings);
  event["status"] = std::move(status);
  event["agent_running"] = agent_running;
  return event;
}

Json hotkeys_saved_failed(std::string_view reason) {
  Json event = typed("hotkeys_saved");
  event["ok"] = false;
  event["reason"] = reason;
  return event;
}

Json hotkeys_saved(std::uint64_t revision, bool agent_running) {
  Json event = typed("hotkeys_saved");
  event["ok"] = true;
  event["revision"] = revision;
  event["agent_running"] = agent_running;
  return event;
}

Json hotkeys_capture_cancelled() {
  return typed("hotkeys_capture_cancelled");
}

}  // namespace kesu::desktop_shell::page_events
