#include "launcher/supervisor/quit.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/thread_name.h"

#include "launcher/app/main_thread.h"
#include "launcher/supervisor/shell.h"
#include "platform/main_queue.h"

namespace kesu::launcher {
namespace {

// The write end of the pipe the quit signals go through; set once, before any handler.
int quit_signal_pipe = -1;

void on_quit_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  (void)!::write(quit_signal_pipe, &byte, 1);
  errno = saved;
}

void watch_quit_signals(base::UniqueFd signals, const QuitControl& control,
                        const std::function<void()>& refresh) {
  base::set_current_thread_name("vaxo-signals");
  for (;;) {
    unsigned char sig = 0;
    const ssize_t n = ::read(signals.get(), &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A stop of the menu holds the flag until it is done; a quit holds it until the process
    // ends, and then this one is never needed.
    while (control.busy->exchange(true))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (refresh) refresh();
    run_stop_worker(control, /*quit=*/true, refresh);
  }
}

}  // namespace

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

bool quit_on_signals(QuitControl control, std::function<void()> refresh) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return true;
  auto pipe = base::make_pipe();
  if (!pipe) return false;
  try {
    std::thread(watch_quit_signals, std::move(pipe->read), std::move(control), std::move(refresh))
        .detach();
  } catch (const std::system_error&) {
    return false;
  }
  // Never closed: a signal may come until the process ends.
  quit_signal_pipe = pipe->write.release();
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)::sigaction(sig, &action, nullptr);
  installed = true;
  return true;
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
