// Every devlink command, one per line; main.cpp lists them in the same order.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "devlink.h"

namespace kesu::devlink {

int cmd_json_check(Args args);
int cmd_url(Args args);
int cmd_backoff(Args args);
int cmd_source_id(Args args);
int cmd_endpoint(Args args);
int cmd_canon_command(Args args);
int cmd_gate_run(Args args);
int cmd_png_frame(Args args);
int cmd_native_image(Args args);
int cmd_frame_packet(Args args);
int cmd_jpeg(Args args);
int cmd_decode(Args args);
int cmd_hotkeys(Args args);
int cmd_seal(Args args);
int cmd_unseal(Args args);
int cmd_slug(Args args);
int cmd_pair_fragment(Args args);
int cmd_remote_peer(Args args);
int cmd_remote_selftest(Args args);
int cmd_builtin(Args args);
int cmd_connector_configs(Args args);
int cmd_connector(Args args);
int cmd_descriptors(Args args);
int cmd_expand_path(Args args);
int cmd_monitors(Args args);
int cmd_select_monitor(Args args);
int cmd_capture_dims(Args args);
int cmd_stream(Args args);
int cmd_shell_file(Args args);
int cmd_plugins(Args args);
// The `plugins --device ID` operations, on the plugins folder already made.
int cmd_plugin_store(const std::filesystem::path& plugins_dir, std::string_view device, Args args);
// The companion operations of devlink plugins (startup only with a profile folder); none for
// another operation.
std::optional<int> companion_command(const std::filesystem::path& plugins_dir,
                                     const std::optional<std::filesystem::path>& profile,
                                     std::string_view op, Args rest);
// The remote-control operations of devlink plugins --device ID remote; none for another.
std::optional<int> remote_command(const std::filesystem::path& plugins_dir,
                                  const std::filesystem::path& profile, std::string_view device,
                                  std::string_view op, Args rest);
int cmd_capture(Args args);
int cmd_focus(Args args);
int cmd_input(Args args);
int cmd_temporal(Args args);
int cmd_private(Args args);
int cmd_launcher_endpoint(Args args);
int cmd_prerequisites(Args args);
int cmd_paths(Args args);
int cmd_lock(Args args);
int cmd_second_instance(Args args);
int cmd_forget_local(Args args);
int cmd_reopen(Args args);
int cmd_exe_identity(Args args);
int cmd_rfc3339(Args args);
int cmd_jsonl_append(Args args);
int cmd_device_refusal(Args args);
int cmd_spawn_agent(Args args);
int cmd_notice(Args args);
int cmd_proxy(Args args);
int cmd_tunnel(Args args);
int cmd_relay(Args args);
int cmd_ws_connect(Args args);
int cmd_http_get(Args args);
int cmd_netwatch(Args args);
int cmd_outcome_text(Args args);
int cmd_control_call(Args args);
int cmd_login_profile(Args args);
int cmd_id_token(Args args);
int cmd_login(Args args);
int cmd_redirect_target(Args args);
int cmd_saved_authority(Args args);
int cmd_app_events(Args args);
int cmd_alert(Args args);
int cmd_update_policy(Args args);
int cmd_update_manifest(Args args);
int cmd_update_download(Args args);
int cmd_update_extract(Args args);
int cmd_update_verify(Args args);
int cmd_update_target(Args args);
int cmd_update_install(Args args);
int cmd_sha256_file(Args args);
int cmd_payload_version(Args args);
int cmd_worker_start(Args args);
int cmd_update_worker(Args args);
int cmd_check_updates(Args args);
int cmd_update_diagnostic(Args args);
int cmd_original_session(Args args);
int cmd_exit_evidence(Args args);
int cmd_task_state(Args args);
int cmd_enrollment(Args args);
int cmd_account(Args args);
int cmd_session(Args args);
int cmd_device_start(Args args);
int cmd_children(Args args);
int cmd_login_flow(Args args);
int cmd_child_configs(Args args);
int cmd_remote_config(Args args);
int cmd_remote_gate(Args args);
int cmd_remote_frame(Args args);
int cmd_remote_projection(Args args);
int cmd_remote_session(Args args);
int cmd_remote_pair(Args args);
int cmd_pair_ticket(Args args);
int cmd_draft(Args args);
int cmd_panic_report(Args args);
int cmd_voice(Args args);
int cmd_voice_failure(Args args);
int cmd_speech(Args args);
int cmd_session_request(Args args);
int cmd_url_allowed(Args args);
int cmd_account_reply(Args args);
int cmd_update_reply(Args args);
int cmd_page_intake(Args args);
int cmd_plugin_fetch(Args args);

}  // namespace kesu::devlink
