#include "desktop-shell/app/operations.h"

#include "desktop-shell/app/external_url.h"
#include "desktop-shell/app/startup.h"
#include "desktop-shell/app/workers.h"
#include "desktop-shell/plugins/remote_files.h"
#include "desktop-shell/session/launcher_ops.h"

namespace kesu::desktop_shell::ops {

void orb_menu_callback(MainThread&) {}

void load_chat_page(AppState& state) {
  if (state.chat_web_view) (void)web::load_page(*state.chat_web_view);
}

void set_task_running(AppState& state, bool running) {
  if (state.task_running == running) return;
  state.task_running = running;
  if (state.task_state) session::store_task_running(*state.task_state, running);
}




void reset_account_workers(AppState& state) {
  if (state.account_workers) state.account_workers->reset(state.session_generation);
}

bool queue_account_operation(AppState& state, const message::AuthRequest& request) {
  return state.account_workers && state.account_workers->queue(request, state.session_generation);
}

namespace {

// Runs `work(client, sender, generation)` on a thread of its own with copies of the session and
// the sender; nothing without them.
template <class Work>
void launcher_worker(AppState& state, Work work) {
  if (!state.request_session || !state.ui_sender) return;
  spawn_worker([client = session::session_client(*state.request_session), sender = *state.ui_sender,
                generation = state.session_generation, work] { work(client, sender, generation); });
}

}  // namespace

void cancel_login_worker(AppState& state, const message::AuthRequest& request) {
  launcher_worker(state, [id = request.request_id, page = request.generation](
                             const auto& client, const auto& sender, std::uint64_t generation) {
    session::cancel_login_worker(client, sender, generation, id, page);
  });
}

void check_update_worker(AppState& state) {
  launcher_worker(state, session::check_update_worker);
}

void cancel_update_worker(AppState& state) {
  launcher_worker(state, session::cancel_update_worker);
}

void start_device_worker(AppState& state) {
  launcher_worker(state, session::start_device_worker);
}

bool external_url_allowed(const AppState& state, std::string_view url) {
  return desktop_shell::external_url_allowed(url, state.identity_issuer,
                                             state.identity_account_base);
}

bool open_external_url(std::string_view url) {
  return open_url_reporting(url);
}

void request_app_terminate_later(MainThread& main) {
  // On the main queue, after the drain has let the state go.
  main.toolkit().post([weak = main.weak_from_this()] {
    if (auto held = weak.lock()) request_app_terminate(*held);
  });
}

std::optional<device_link::remote::RemoteControlStatus> load_remote_status(
    const std::filesystem::path& profile_dir) {
  return plugins::load_remote_status(profile_dir);
}

}  // namespace kesu::desktop_shell::ops
