#include "launcher/supervisor/quit.h"

#include <system_error>
#include <thread>

#include "launcher/app/main_thread.h"
#include "launcher/supervisor/shell.h"
#include "platform/main_queue.h"

namespace kesu::launcher {

bool agent_stop_allows_install(const ChildOutcome& agent, bool update_required) {
  if (!agent.terminated || agent.forced) return false;
  return update_required || (agent.exit_code_present && agent.exit_code == 0);
}

bool shell_stop_allows_install(const ChildOutcome& shell) {
  return shell.terminated && !shell.forced && shell.exit_code_present && shell.exit_code == 0;
}

bool quit_for_install(const QuitControl& control) {
  if (control.busy->exchange(true)) return false;
  const bool update_required = control.supervisor->update_required()->load();
  const ChildOutcome agent = stop_device_agent(*control.supervisor, /*strict=*/true);
  if (!agent_stop_allows_install(agent, update_required) ||
      !shell_stop_allows_install(stop_shell(*control.supervisor))) {
    control.busy->store(false);
    return false;
  }
  if (control.terminate) control.terminate();
  return true;
}

void run_stop_worker(const QuitControl& control, bool quit, const std::function<void()>& refresh) {
  const ChildOutcome agent = stop_device_agent(*control.supervisor, /*strict=*/false);
  if (quit && agent.terminated) {
    (void)stop_shell(*control.supervisor);
    if (control.terminate) control.terminate();
    return;
  }
  control.busy->store(false);
  if (refresh) refresh();
}

void start_stop_worker(QuitControl control, bool quit, std::function<void()> refresh) {
  try {
    std::thread([control, quit, refresh] { run_stop_worker(control, quit, refresh); }).detach();
  } catch (const std::system_error&) {
    run_stop_worker(control, quit, refresh);
  }
}

void Termination::set_session_server(std::shared_ptr<SessionServer> server) {
  std::lock_guard lock(mutex_);
  session_ = std::move(server);
}

void Termination::set_reopen_server(ReopenServer server) {
  std::lock_guard lock(mutex_);
  reopen_.emplace(std::move(server));
}

void Termination::post() {
  main_thread_hop([self = shared_from_this()] { terminate_application(*self); });
}

void terminate_application(Termination& termination) {
  std::shared_ptr<SessionServer> session;
  std::optional<ReopenServer> reopen;
  {
    std::lock_guard lock(termination.mutex_);
    session = termination.session_;
    reopen = termination.reopen_;
  }
  if (session) session->stop();
  if (reopen) {
    reopen->stop();
    reopen->wait();
  }
  platform::main_queue::terminate();
}

}  // namespace kesu::launcher
