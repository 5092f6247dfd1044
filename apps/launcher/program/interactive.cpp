#include "launcher/program/interactive.h"

#include <signal.h>

#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread_name.h"
#include "launcher/account/child_configs.h"
#include "launcher/account/enrollment_record.h"
#include "launcher/account/login_flow.h"
#include "launcher/account/session_backend.h"
#include "launcher/app/alert.h"
#include "launcher/app/app_delegate.h"
#include "launcher/app/main_thread.h"
#include "launcher/app/status_menu.h"
#include "launcher/files/private_files.h"
#include "launcher/ipc/session_dispatch.h"
#include "launcher/startup/prerequisites.h"
#include "launcher/supervisor/quit.h"
#include "launcher/supervisor/shell.h"
#include "launcher/updater/update_menu.h"
#include "launcher/updater/update_worker.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;

bool is_true(const Document& record, std::string_view key) {
  const Document* value = find_member(record, key);
  return value && value->is_boolean() && value->get<bool>();
}

bool text_is(const Document& record, std::string_view key, std::string_view expected) {
  return find_text_member(record, key) == expected;
}

// A fresh record for the profile, stored sealed.
std::expected<EnrollmentState, std::string> store_fresh_record(const fs::path& file,
                                                               const NativeOidcProfile& profile,
                                                               const EnrollmentCodec& codec,
                                                               bool migration) {
  auto record = base_enrollment_record(profile);
  if (!record) return std::unexpected(record.error());
  if (migration) (*record)["profile_migration_pending"] = true;
  if (auto stored = write_private_json_object(file, *record, codec.encode_step()); !stored) {
    return std::unexpected(stored.error());
  }
  return record;
}

// The record the launcher goes on with, or the code it ends with.
std::variant<EnrollmentState, int> accept_record(LaunchMode mode, EnrollmentState record,
                                                 const fs::path& file,
                                                 const NativeOidcProfile& profile,
                                                 const EnrollmentCodec& codec) {
  const std::string_view digest = profile.profile_sha256;
  const bool same_profile = text_is(record, "profile_sha256", digest);
  if (is_true(record, "registration_pending") && same_profile &&
      text_is(record, "endpoint", profile.endpoint.href())) {
    return record;
  }
  if (const Document* login = find_member(record, "email_auth");
      login && login->is_object() && saved_login_matches(record, profile, *login)) {
    return record;
  }
  if (text_is(record, "auth_state", "logged_out") && same_profile) return record;
  if (const auto stored_digest = find_text_member(record, "profile_sha256");
      stored_digest && *stored_digest != digest) {
    // The shipped profile changed: the old account state is not used.
    auto fresh = store_fresh_record(file, profile, codec, /*migration=*/true);
    if (!fresh) return kExitFailed;
    return std::move(*fresh);
  }
  return mode == LaunchMode::login_item ? kExitOk : kExitFailed;
}

// The session hooks over the launcher's shared objects.
SessionHooks make_hooks(const InteractiveSession& s, const LauncherPaths& paths,
                        const fs::path& app_dir,
                        const std::shared_ptr<SessionSubscribers>& subscribers) {
  SessionHooks hooks = device_and_flag_hooks(*s.device_control, nullptr, s.task_running);
  const NativeOidcProfile profile = *s.profile;
  hooks.login_flow = [profile](const std::optional<EnrollmentState>& old,
                               std::string_view operation) {
    return login_flow(profile, old, operation);
  };
  hooks.register_device = [profile](EnrollmentState& state) {
    return register_device_hook(profile, state);
  };
  hooks.revoke_device = [profile](EnrollmentState& state) {
    return revoke_device_hook(profile, state);
  };
  hooks.prepare_account_switch = [profile] { return base_enrollment_record(profile); };
  hooks.check_update = [paths, app_dir, subscribers] {
    return hook_check_update(paths, app_dir, *subscribers);
  };
  hooks.cancel_update = [paths] { return hook_cancel_update(paths); };
  hooks.read_update_status = [cache = paths.update_cache] {
    return hook_read_update_status(cache);
  };
  hooks.installed_version = [app_dir] { return hook_installed_version(app_dir); };
  // The renew timer starts after the session server: the hook finds it in the slot.
  hooks.notify_session_changed = [slot = s.renew_timer](bool forget_due) {
    std::lock_guard lock(slot->mutex);
    if (slot->control) wake_renew_timer(*slot->control, forget_due);
  };
  return hooks;
}

}  // namespace

void InteractiveSession::tear_down() {
  if (power_monitor) stop_power_monitor(*power_monitor);
  power_monitor.reset();
  if (reopen_server) {
    reopen_server->stop();
    reopen_server->wait();
  }
  reopen_server.reset();
  shell_first_start.reset();
  start_shell_action.reset();
  refresh_menu.reset();
  if (session_server) session_server->stop();
  session_server.reset();
  device_control.reset();
  device_start.reset();
  // The session hooks may still hold the slot: the timer is stopped here, not by its last holder.
  if (renew_timer) renew_timer->stop();
  renew_timer.reset();
  coordinator.reset();
  supervisor.reset();
  update_required.reset();
  task_running.reset();
  busy.reset();
  record.reset();
  profile.reset();
  codec.reset();
  if (lock) release_session_owner_lock(std::move(*lock));
  lock.reset();
}

std::variant<InteractiveSession, int> start_interactive(LaunchMode mode, const LauncherPaths& paths,
                                                        const AppBundlePaths& bundle,
                                                        SessionOwnerLock owner_lock) {
  InteractiveSession s;
  s.lock = std::move(owner_lock);
  // Every early return releases what is held, the lock last.
  const auto end_with = [&s](int code) -> std::variant<InteractiveSession, int> {
    s.tear_down();
    return code;
  };
  const bool login_item = mode == LaunchMode::login_item;

  if (!ensure_owned_private_dir(paths.data_dir)) return end_with(kExitFailed);
  auto key_store = platform::folders::key_store();
  if (!key_store) return end_with(kExitFailed);
  s.codec.emplace(std::make_shared<platform::keychain::FileKeychain>(std::move(*key_store)));
  const EnrollmentCodec& codec = *s.codec;

  auto profile = load_native_profile(bundle.resources_dir / "native-login.json");
  if (!profile) {
    if (!login_item) alert_login_profile_unusable(profile.error());
    return end_with(kExitFailed);
  }
  s.profile = std::move(*profile);

  const fs::path record_file = paths.data_dir / kEnrollmentFile;
  std::error_code ec;
  (void)fs::symlink_status(record_file, ec);
  if (ec) {
    if (login_item) return end_with(kExitOk);
    if (!store_fresh_record(record_file, *s.profile, codec, /*migration=*/false)) {
      return end_with(kExitFailed);
    }
  }
  auto stored = read_private_file(record_file, codec.decode_step());
  if (!stored) return end_with(kExitFailed);
  auto accepted = accept_record(mode, std::move(*stored), record_file, *s.profile, codec);
  if (const int* code = std::get_if<int>(&accepted)) return end_with(*code);
  s.record = std::move(std::get<EnrollmentState>(accepted));
  const EnrollmentState& record = *s.record;

  // A write to a child that has gone must not end the launcher.
  std::signal(SIGPIPE, SIG_IGN);
  auto subscribers = std::make_shared<SessionSubscribers>();
  s.update_required = std::make_shared<std::atomic<bool>>(false);
  s.task_running = std::make_shared<std::atomic<bool>>(false);
  s.busy = std::make_shared<std::atomic<bool>>(false);
  s.supervisor = Supervisor::create(paths, subscribers, s.update_required);
  const fs::path shell_executable = bundle.macos_dir / "kesu-desktop-shell";
  const fs::path agent_executable = bundle.macos_dir / "kesu-device-agent";
  s.coordinator = SessionCoordinator::create(
      std::make_unique<LauncherSessionBackend>(*s.profile, record_file, codec.encode_step(),
                                               s.update_required),
      record);
  s.renew_timer = std::make_shared<RenewTimerSlot>();
  s.device_start = std::make_shared<DeviceStartContext>(DeviceStartContext{
      .data_dir = paths.data_dir,
      .agent = agent_executable,
      .profile = *s.profile,
      .codec = codec,
      .coordinator = s.coordinator,
  });
  s.device_control = std::make_shared<DeviceControl>(
      DeviceControl{s.supervisor, [context = s.device_start](std::string_view kind) {
                      return start_device_flow(*context, kind);
                    }});

  const SessionHooks hooks = make_hooks(s, paths, bundle.app_dir, subscribers);
  if (auto server = start_session_server(
          paths.runtime_dir, shell_executable,
          [coordinator = s.coordinator, hooks](const SessionRequest& request) {
            return dispatch_session_request(*coordinator, hooks, request);
          },
          subscribers)) {
    s.session_server = std::move(*server);
  }

  const bool development = is_true(record, "development");
  const auto endpoint =
      validate_endpoint(find_text_member(record, "endpoint").value_or(""), development);
  if (!endpoint) return end_with(kExitFailed);
  (void)write_child_configs(paths.data_dir, record, *endpoint, &*s.profile);

  s.shell_first_start = std::make_shared<std::atomic<bool>>(true);
  const ShellLaunch launch{.executable = shell_executable,
                           .first_start = s.shell_first_start,
                           .decode = codec.decode_step(),
                           .server = s.session_server,
                           .development = development};
  s.start_shell_action = std::make_shared<const std::function<void()>>(
      [supervisor = s.supervisor, launch] { (void)start_or_show_shell(*supervisor, launch); });
  s.refresh_menu = std::make_shared<const std::function<void()>>(
      [sources = UpdateMenuSources{bundle.app_dir, paths.update_cache, s.supervisor,
                                   s.update_required, s.busy}] { refresh_update_menu(sources); });
  const std::function<void()> start_shell_action = *s.start_shell_action;
  const std::function<void()> refresh_menu = *s.refresh_menu;
  s.supervisor->set_shell_observer([refresh_menu](bool) { refresh_menu(); });
  s.supervisor->set_device_observer(refresh_menu);
  s.supervisor->set_update_required_hook(
      [paths, app_dir = bundle.app_dir] { background_update_check(paths, app_dir); });

  auto termination = std::make_shared<Termination>();
  termination->set_session_server(s.session_server);
  const QuitControl quit{s.supervisor, s.busy, [termination] { termination->post(); }};
  // Ctrl-C, kill and a closed terminal end the launcher like the menu's quit: the children
  // stopped and settled, the sockets removed.
  (void)quit_on_signals(quit, refresh_menu);
  const MenuActions actions{.paths = paths,
                            .app_dir = bundle.app_dir,
                            .start_shell_action = start_shell_action,
                            .refresh_menu = refresh_menu,
                            .task_running = s.task_running,
                            .quit = quit};
  install_app_delegate(start_shell_action,
                       [actions](std::int64_t tag) { menu_action_handler(actions, tag); });

  if (auto reopen = start_reopen_server(
          paths.runtime_dir, {.activate_chat = start_shell_action,
                              .install_request = [quit] { return quit_for_install(quit); }})) {
    termination->set_reopen_server(*reopen);
    s.reopen_server = std::move(*reopen);
  }

  start_shell_action();

  if (!is_true(record, "registration_pending") && !text_is(record, "auth_state", "logged_out")) {
    std::thread([busy = s.busy, control = s.device_control,
                 kind = login_item ? "automatic" : "user"] {
      base::set_current_thread_name("vaxo-cold-start-device");
      // A stop or quit that began first wins.
      if (!busy->load()) (void)start_device_agent(*control, kind);
    }).detach();
  }

  // The children have what they need; the launcher keeps no credential of its own in memory.
  s.record->erase("device_token");
  s.record->erase("user_token");

  {
    auto control = std::make_shared<RenewTimerControl>();
    std::lock_guard lock(s.renew_timer->mutex);
    s.renew_timer->control = control;
    s.renew_timer->thread = std::thread(renew_timer_thread, s.coordinator, control);
  }
  if (auto monitor = start_power_monitor(s.renew_timer))
    s.power_monitor.emplace(std::move(*monitor));
  (void)start_update_worker(paths.update_cache, bundle.app_dir, /*repair=*/false,
                            /*background=*/true);
  return s;
}

int run_interactive(LaunchMode mode, const LauncherPaths& paths, const AppBundlePaths& bundle,
                    SessionOwnerLock lock) {
  auto started = start_interactive(mode, paths, bundle, std::move(lock));
  if (const int* code = std::get_if<int>(&started)) return *code;
  run_application();
  std::get<InteractiveSession>(started).tear_down();
  return kExitOk;
}

}  // namespace kesu::launcher
