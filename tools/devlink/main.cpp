#include <iostream>
#include <string_view>
#include <vector>

#include "commands.h"

namespace {

struct Entry {
  std::string_view name;
  std::string_view synopsis;
  int (*run)(kesu::devlink::Args);
};

constexpr Entry kCommands[] = {
    {"json-check", "json-check < FILE", kesu::devlink::cmd_json_check},
    {"url", "url [--base BASE] INPUT", kesu::devlink::cmd_url},
    {"backoff", "backoff BASE_MS MAX_MS ATTEMPT [--samples N]", kesu::devlink::cmd_backoff},
    {"source-id", "source-id TENANT DEVICE SESSION CLOCK KEY", kesu::devlink::cmd_source_id},
    {"endpoint", "endpoint [--allow-loopback] URL", kesu::devlink::cmd_endpoint},
    {"canon-command", "canon-command < COMMAND.json", kesu::devlink::cmd_canon_command},
    {"gate-run", "gate-run < SCRIPT.jsonl", kesu::devlink::cmd_gate_run},
    {"png-frame", "png-frame --size WxH [--opaque-rgb] IN.rgba OUT.png",
     kesu::devlink::cmd_png_frame},
    {"native-image",
     "native-image --size WxH --origin X,Y --rect X,Y,W,H --sent W,H --encoding "
     "rgba_triangle|opaque_rgb_catmull_rom IN.rgba OUT.png",
     kesu::devlink::cmd_native_image},
    {"frame-packet", "frame-packet --size WxH [--base BASE.rgba] [--opaque-rgb] NEXT.rgba",
     kesu::devlink::cmd_frame_packet},
    {"jpeg", "jpeg --size WxH --quality Q [--subsample|--no-subsample] IN.rgba OUT.jpg",
     kesu::devlink::cmd_jpeg},
    {"decode",
     "decode KIND < message.json | decode shell:MODE [--written|--page] [--content] < FILE",
     kesu::devlink::cmd_decode},
    {"hotkeys", "hotkeys load|save-status|capture-held|save|status|capture-lock DIR ...",
     kesu::devlink::cmd_hotkeys},
    {"seal",
     "seal (--key-file KEY | --keychain remote-control|connector-secrets|drafts|enrollment) "
     "--label LABEL IN OUT",
     kesu::devlink::cmd_seal},
    {"unseal",
     "unseal (--key-file KEY | --keychain remote-control|connector-secrets|drafts|enrollment) "
     "--label LABEL IN OUT",
     kesu::devlink::cmd_unseal},
    {"slug", "slug SEED", kesu::devlink::cmd_slug},
    {"pair-fragment", "pair-fragment SESSION SLUG PUBKEY_B64URL PSK_HEX32 EXPIRY_SECONDS",
     kesu::devlink::cmd_pair_fragment},
    {"remote-peer", "remote-peer --psk HEX32 --binding TEXT", kesu::devlink::cmd_remote_peer},
    {"remote-selftest", "remote-selftest", kesu::devlink::cmd_remote_selftest},
    {"builtin",
     "builtin filesystem|clipboard|system|market TOOL ARGUMENTS_JSON [TOOL ARGUMENTS_JSON]...",
     kesu::devlink::cmd_builtin},
    {"connector-configs", "connector-configs [--keychain DIR] PLUGINS_DIR",
     kesu::devlink::cmd_connector_configs},
    {"connector", "connector [--keychain DIR] PLUGINS_DIR PLUGIN_ID [TOOL ARGUMENTS_JSON]...",
     kesu::devlink::cmd_connector},
    {"descriptors", "descriptors filesystem|clipboard|system|market",
     kesu::devlink::cmd_descriptors},
    {"expand-path", "expand-path TEXT", kesu::devlink::cmd_expand_path},
    {"monitors", "monitors", kesu::devlink::cmd_monitors},
    {"select-monitor", "select-monitor [ID]", kesu::devlink::cmd_select_monitor},
    {"capture-dims", "capture-dims W H SCALE [--max WxH] [--max-bytes N]",
     kesu::devlink::cmd_capture_dims},
    {"stream", "stream SECONDS", kesu::devlink::cmd_stream},
    {"shell-file",
     "shell-file config|window-position|choice|surface-state|migrations|update-notice|"
     "speech-cache ...",
     kesu::devlink::cmd_shell_file},
    {"plugins",
     "plugins list|check DIR|install DIR|remove ID|choose companion|theme [ID] [--base B]|"
     "set voice|step_aside|start_page on|off|connector ID on|off|chosen companion|theme|voice|"
     "write-settings DIR NAME < BYTES|create-companion NAME PICTURE --whole|--round|"
     "create-theme NAME BASE TINT BLUR [--accent C] [--picture P]|choose-default-companion|"
     "market-install-companion ID|--device ID startup",
     kesu::devlink::cmd_plugins},
    {"capture", "capture --seconds N [--interval-ms M] [--save FILE]", kesu::devlink::cmd_capture},
    {"focus", "focus [--around]", kesu::devlink::cmd_focus},
    {"input", "input [--deadline-ms N] [--capture]", kesu::devlink::cmd_input},
    {"temporal", "temporal --rect X,Y,W,H --duration-ms D --samples S [--trigger-after-ms T]",
     kesu::devlink::cmd_temporal},
    {"private",
     "private write PATH < BYTES | private json FOLDER NAME < VALUE.json | private read PATH | "
     "private ensure-dir DIR",
     kesu::devlink::cmd_private},
    {"launcher-endpoint", "launcher-endpoint [--development] TEXT",
     kesu::devlink::cmd_launcher_endpoint},
    {"prerequisites", "prerequisites [--mode MODE]", kesu::devlink::cmd_prerequisites},
    {"paths", "paths", kesu::devlink::cmd_paths},
    {"lock", "lock DATA_DIR [--hold SECONDS]", kesu::devlink::cmd_lock},
    {"second-instance", "second-instance MODE RUNTIME_DIR", kesu::devlink::cmd_second_instance},
    {"forget-local", "forget-local DATA_DIR", kesu::devlink::cmd_forget_local},
    {"reopen",
     "reopen serve RUNTIME_DIR [--install-answer true|false] | reopen activate RUNTIME_DIR | "
     "reopen install RUNTIME_DIR",
     kesu::devlink::cmd_reopen},
    {"exe-identity", "exe-identity PATH", kesu::devlink::cmd_exe_identity},
    {"rfc3339", "rfc3339 SECONDS NANOS", kesu::devlink::cmd_rfc3339},
    {"jsonl-append", "jsonl-append FILE < VALUE.json", kesu::devlink::cmd_jsonl_append},
    {"device-refusal", "device-refusal FOLDER OFFSET", kesu::devlink::cmd_device_refusal},
    {"spawn-agent", "spawn-agent --agent EXE --data-dir DIR --kind KIND [--development] < TOKEN",
     kesu::devlink::cmd_spawn_agent},
    {"notice",
     "notice write CACHE STATUS [--reason R] [--installed V] [--offered V] | notice read FILE | "
     "notice text STATUS [--reason R] [--installed V] [--offered V]",
     kesu::devlink::cmd_notice},
    {"proxy", "proxy candidates HOST [PORT] [--proxy-loopback] | proxy choice [HOST]",
     kesu::devlink::cmd_proxy},
    {"tunnel", "tunnel direct|PROXY_URL|URL,URL,... HOST PORT [--limit-ms N]",
     kesu::devlink::cmd_tunnel},
    {"relay",
     "relay --endpoint URL --provider-host HOST [--allow-loopback-development] "
     "[--frame REV:WxH:FILE.rgba]...",
     kesu::devlink::cmd_relay},
    {"ws-connect",
     "ws-connect URL [--authorization-env VAR] [--limit-ms N] [--proxy-loopback] [--repeat K]",
     kesu::devlink::cmd_ws_connect},
    {"http-get", "http-get URL [--proxied]", kesu::devlink::cmd_http_get},
    {"netwatch", "netwatch SECONDS", kesu::devlink::cmd_netwatch},
    {"outcome-text", "outcome-text cancelled|not_enabled|unauthorized|refused|failed STAGE",
     kesu::devlink::cmd_outcome_text},
    {"control-call",
     "control-call --endpoint URL --path PATH [--method DELETE] [--body JSON] [--repeat N] "
     "< TOKEN",
     kesu::devlink::cmd_control_call},
    {"login-profile", "login-profile [--pin HEX] PATH", kesu::devlink::cmd_login_profile},
    {"id-token",
     "id-token --profile PATH [--pin HEX] --jwks-url URL --nonce N [--subject S] [--now SECONDS] "
     "< TOKEN_RESPONSES",
     kesu::devlink::cmd_id_token},
    {"login", "login --profile PATH [--pin HEX] [--register] [--cancel-after-ms N] [--repeat N]",
     kesu::devlink::cmd_login},
    {"redirect-target", "redirect-target --issuer TEXT --state S TARGET",
     kesu::devlink::cmd_redirect_target},
    {"saved-authority", "saved-authority --profile PATH [--pin HEX] < RECORD.json",
     kesu::devlink::cmd_saved_authority},
    {"app-events", "app-events SECONDS", kesu::devlink::cmd_app_events},
    {"alert", "alert TITLE TEXT warning|informational BUTTON...", kesu::devlink::cmd_alert},
    {"update-policy", "update-policy [--policy FILE --pin HEX]", kesu::devlink::cmd_update_policy},
    {"update-manifest", "update-manifest [--envelope FILE] [--policy FILE --pin HEX]",
     kesu::devlink::cmd_update_manifest},
    {"update-download",
     "update-download URL BYTES PARTIAL [--cancel-after-bytes N] [--policy FILE --pin HEX]",
     kesu::devlink::cmd_update_download},
    {"update-extract", "update-extract ARCHIVE DEST", kesu::devlink::cmd_update_extract},
    {"update-verify", "update-verify BUNDLE [--envelope FILE] [--policy FILE --pin HEX]",
     kesu::devlink::cmd_update_verify},
    {"update-target", "update-target [PATH]", kesu::devlink::cmd_update_target},
    {"update-install", "update-install TARGET NEW [--envelope FILE] [--policy FILE --pin HEX]",
     kesu::devlink::cmd_update_install},
    {"sha256-file", "sha256-file PATH", kesu::devlink::cmd_sha256_file},
    {"payload-version", "payload-version BUNDLE", kesu::devlink::cmd_payload_version},
    {"worker-start",
     "worker-start --cache C --target T [--repair] [--background] [--executable PATH] "
     "[--policy FILE --pin HEX]",
     kesu::devlink::cmd_worker_start},
    {"update-worker", "update-worker [--repair] [--policy FILE --pin HEX]",
     kesu::devlink::cmd_update_worker},
    {"check-updates", "check-updates BUNDLE [--repair]", kesu::devlink::cmd_check_updates},
    {"update-diagnostic", "update-diagnostic BUNDLE [--policy FILE --pin HEX]",
     kesu::devlink::cmd_update_diagnostic},
    {"original-session", "original-session DATA_DIR", kesu::devlink::cmd_original_session},
    {"exit-evidence", "exit-evidence DATA_DIR", kesu::devlink::cmd_exit_evidence},
    {"task-state", "task-state --device-id D < ANSWER.json", kesu::devlink::cmd_task_state},
    {"enrollment", "enrollment put|show --data-dir DIR [< RECORD.json]",
     kesu::devlink::cmd_enrollment},
    {"account",
     "account login|register|refresh|renew|logout|forget --data-dir DIR [--profile PATH "
     "[--pin HEX]] [--user U --tenant T [--register]] [--label L]",
     kesu::devlink::cmd_account},
    {"session",
     "session session|renew --generation N|revoke-device|timer SECONDS --data-dir DIR "
     "--profile PATH [--pin HEX]",
     kesu::devlink::cmd_session},
    {"device-start",
     "device-start --kind KIND --agent EXE --data-dir DIR --profile PATH [--pin HEX]",
     kesu::devlink::cmd_device_start},
    {"children", "children --bundle APP --data-dir DIR --profile PATH [--pin HEX]",
     kesu::devlink::cmd_children},
    {"login-flow", "login-flow OPERATION --data-dir DIR --profile PATH [--pin HEX]",
     kesu::devlink::cmd_login_flow},
    {"child-configs", "child-configs --data-dir DIR --profile PATH [--pin HEX]",
     kesu::devlink::cmd_child_configs},
    {"remote-config",
     "remote-config PROFILE DEVICE_ID show|enable|disable|pair|epoch|remove-peer PEER|"
     "decide SESSION approve|reject [TIER] [--peer ID]|record-peer PEER LABEL TIER SESSION "
     "< TOKEN|forget-decision SESSION|revoke-all [--lock-wait-ms N]",
     kesu::devlink::cmd_remote_config},
    {"remote-gate", "remote-gate PLUGINS_DIR", kesu::devlink::cmd_remote_gate},
    {"remote-frame", "remote-frame --size WxH [--revision N] IN.rgba OUT.jpg",
     kesu::devlink::cmd_remote_frame},
    {"remote-projection",
     "remote-projection [--revision N] [--state S] [--line L] [--paused-local] "
     "[--paused-remote] [< SNAPSHOT.json]",
     kesu::devlink::cmd_remote_projection},
    {"remote-session",
     "remote-session --endpoint URL --session ID --psk HEX32 [--tier T] "
     "[--allow-loopback-development] [--frames IN.rgba --size WxH] [--projections FILE.jsonl] "
     "[--profile DIR] (token in KESU_DEVICE_TOKEN; commands on standard input: pause-local, "
     "resume-local, stop, link-offline, link-online, frame, projection, network-change)",
     kesu::devlink::cmd_remote_session},
    {"remote-pair",
     "remote-pair --profile DIR --plugins DIR --endpoint URL --device-id ID "
     "[--allow-loopback-development] [--confirmation-ms N] (token in KESU_DEVICE_TOKEN)",
     kesu::devlink::cmd_remote_pair},
    {"pair-ticket", "pair-ticket [--key-file KEY] FILE", kesu::devlink::cmd_pair_ticket},
    {"draft", "draft save|load --profile DIR --endpoint E --device D", kesu::devlink::cmd_draft},
    {"panic-report", "panic-report DIR FILE LINE", kesu::devlink::cmd_panic_report},
    {"voice", "voice speak [--wav OUT.wav] TEXT", kesu::devlink::cmd_voice},
    {"voice-failure", "voice-failure DIR CODE", kesu::devlink::cmd_voice_failure},
    {"speech", "speech verify|listen|speak --bundle DIR ...", kesu::devlink::cmd_speech},
    {"session-request", "session-request JSON", kesu::devlink::cmd_session_request},
    {"url-allowed", "url-allowed URL [--issuer I] [--account-base B]",
     kesu::devlink::cmd_url_allowed},
    {"account-reply", "account-reply < REPLY.json", kesu::devlink::cmd_account_reply},
    {"update-reply", "update-reply check|cancel < REPLY.json", kesu::devlink::cmd_update_reply},
    {"page-intake", "page-intake --from orb|chat < MSG.json", kesu::devlink::cmd_page_intake},
    {"plugin-fetch", "plugin-fetch URL", kesu::devlink::cmd_plugin_fetch},
};

int help() {
  std::cerr << "devlink COMMAND ...\n";
  for (const auto& e : kCommands) std::cerr << "  devlink " << e.synopsis << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc < 2) return help();
  std::vector<std::string_view> args(argv + 2, argv + argc);
  std::string_view name = argv[1];
  // A copy of devlink started as the update worker gets exactly this one argument.
  if (argc == 2 && (name == "--update-worker" || name == "--repair-update-worker")) {
    const std::string_view repair[] = {"--repair"};
    return kesu::devlink::cmd_update_worker(
        name == "--update-worker" ? kesu::devlink::Args() : kesu::devlink::Args(repair));
  }
  for (const auto& e : kCommands) {
    if (e.name == name) return e.run(args);
  }
  std::cerr << "devlink: unknown command '" << name << "'\n";
  return help();
}
