// The chat page's plugin, market, profile and remote-control messages (kinds 30 to 57) on the
// main thread: each calls one plugin-store or remote-control operation, answers with a
// `plugin_result` (followed at once by a fresh plugins view) and then refreshes what the change
// touched: the theme, the surface, the orb's companion, the market sources, the remote-control
// view and its file watcher. `plugins_read` and `remote_control_read` only start background work,
// whose results the dispatch shows while their generation is still current.
//
//   ops::handle_plugin_message(main, state, message);   // from the dispatch, chat page only
//   ops::revoke_all_remote_peers(state);                // also the status menu's command
//
// Where a page alone must not decide, a native confirmation asks the user first: before a
// connector plugin is added or switched on (it may start a local program or reach an address)
// and before a pairing code is approved. Main thread only, with the state borrowed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/app/app_state.h"
#include "desktop-shell/app/main_thread.h"
#include "desktop-shell/app/workers.h"
#include "desktop-shell/messages/message.h"
#include "platform/keychain.h"
#include "platform/shell_toolkit.h"

namespace kesu::desktop_shell::ops {

void handle_plugin_message(MainThread& main, AppState& state, const Message& message);

// {"type":"plugin_result","action","ok","reason"} to the chat page, then the plugins view.
void send_plugin_result(AppState& state, std::string_view action,
                        const std::optional<std::string>& reason);
// The plugins view now (raising plugins_generation, so an older background view is dropped).
void send_plugins_view(AppState& state);
// The plugins view built on a worker thread and shown if no newer view went out meanwhile.
void request_plugins_view(AppState& state);
void send_market_sources(AppState& state);

// The remote-control view now, or from a worker thread (then also deciding the file watcher).
void send_remote_control_state(AppState& state);
void refresh_remote_control_state(AppState& state);
// Starts or stops the watcher from a fresh look at the plugin and the configuration.
void decide_remote_watch(AppState& state);
void set_remote_watch(AppState& state, bool on);
// Forgets every paired device: the answer "remote_revoke_all", then a background refresh.
void revoke_all_remote_peers(AppState& state);

// The key store the operations seal with: the file key store of the state's folder, or one that
// refuses everything when there is none.
[[nodiscard]] std::unique_ptr<platform::keychain::Keychain> open_keychain(
    const std::optional<std::filesystem::path>& folder);
// The remote-control reads of the worker threads, over that key store.
[[nodiscard]] RemoteReads remote_reads(const std::optional<std::filesystem::path>& key_store);

// The confirmations' texts, shown in a warning alert with "启用"/"取消" and "允许"/"拒绝".
[[nodiscard]] platform::alert::Alert connector_confirmation(std::string_view name,
                                                            const Connector& connector);
[[nodiscard]] platform::alert::Alert sas_confirmation(std::string_view peer_label,
                                                      std::string_view sas_code);

}  // namespace kesu::desktop_shell::ops
