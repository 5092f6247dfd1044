#include "device-agent/run/signals.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "device-agent/run/device_error_log.h"
#include "device-agent/run/status_lines.h"

namespace kesu::device_agent {
namespace {

namespace asio = base::async::asio;

// The listeners live as long as the process: removing one would give its signal back its
// default action (a second SIGTERM would kill the agent mid-stop).
struct Listeners {
  std::unique_ptr<asio::signal_set> interrupt;
  std::unique_ptr<asio::signal_set> terminate;
};

std::unique_ptr<asio::signal_set> listen(asio::any_io_executor ex, int signal) {
  auto set = std::make_unique<asio::signal_set>(ex);
  boost::system::error_code ec;
  set->add(signal, ec);
  if (ec) return nullptr;
  return set;
}

asio::awaitable<void> console_interrupt_task(asio::signal_set& listener,
                                             std::optional<std::filesystem::path> log,
                                             std::shared_ptr<AgentControls> controls, bool probe,
                                             bool terminal) {
  for (;;) {
    auto [ec, signal] = co_await listener.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (probe) {
      controls->request_stop();
      co_return;
    }
    if (terminal) {
      controls->request_local_stop(StopReason::console_interrupt);
      co_return;
    }
    print_status_line("device-agent ignored a console interrupt: the launcher owns this device");
    if (log) (void)append_device_error(*log, "console_interrupt_ignored", std::nullopt);
  }
}

asio::awaitable<void> terminate_signal_task(asio::signal_set& listener,
                                            std::shared_ptr<AgentControls> controls, bool probe) {
  auto [ec, signal] = co_await listener.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (probe) {
    controls->request_stop();
  } else {
    controls->request_local_stop(StopReason::launcher_stop);
  }
}

}  // namespace

void install_signal_handlers(base::async::Runtime& runtime, std::shared_ptr<AgentControls> controls,
                             bool transport_probe, std::optional<std::filesystem::path> log) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  // Never destroyed (see Listeners); reachable from here for leak checkers.
  static auto* listeners = new Listeners;
  if (!listeners->interrupt) {
    listeners->interrupt = listen(runtime.executor(), SIGINT);
    if (listeners->interrupt)
      (void)runtime.spawn(console_interrupt_task(*listeners->interrupt, std::move(log), controls,
                                                 transport_probe, terminal));
  }
  if (!listeners->terminate) {
    listeners->terminate = listen(runtime.executor(), SIGTERM);
    if (listeners->terminate)
      (void)runtime.spawn(
          terminate_signal_task(*listeners->terminate, std::move(controls), transport_probe));
  }
}

}  // namespace kesu::device_agent
