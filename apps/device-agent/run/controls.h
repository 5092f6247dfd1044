// AgentControls: the one control block through which everything that may pause or stop the
// agent (console, signals, hotkeys, the service, remote peers) reaches everything that must react
// (the run loop and its tasks, the capture and input threads, the hotkey run loop).
//
//   auto controls = AgentControls::create();              // once per run
//   controls->set_pause_request(/*local=*/true, /*paused=*/true);   // console "pause"
//   controls->request_local_stop(StopReason::launcher_stop);         // console "stop", SIGTERM
//   co_await controls->wait_until_true();                  // a task: until a stop is requested
//   controls->report_stop_reason(log_path);                // "device-agent quit: launcher_stop"
//
// Every flag is a separately shared atomic cell, so a worker may keep only the cells it reads.
// input_paused is derived: local_paused or remote_paused or stop_requested or an odd link_epoch;
// writers of the pause inputs and of link_epoch recompute it under `lock`, and every change that
// leaves it true interrupts the capture-arrival log so that blocked capture waits return.
// A stop is one-way: stop_requested never clears, and stop_reason moves at most once from none.
// Lock order: `lock`, then the capture-arrival log's mutex, then a notifier's own lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async/notify.h"
#include "base/async/select.h"
#include "base/async/watch.h"
#include "platform/run_loop.h"

namespace kesu::device_agent {

// Why a local stop path stopped the agent; none for a stop without reason.
enum class StopReason : std::uint8_t {
  none = 0,
  stop_hotkey = 1,
  launcher_stop = 2,
  console_interrupt = 3
};

// "stop_hotkey", "launcher_stop", "console_interrupt"; none for none or another value.
[[nodiscard]] std::optional<std::string_view> stop_reason_code(std::uint8_t value);

// A flag with a condition variable, for operating-system threads that sleep until a stop.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  std::vector<std::function<void()>> wakes;  // AgentControls::on_stop's, until the stop
};

// The process-wide slot of the hotkey worker's run loop, which request_stop stops.
void set_hotkey_run_loop(std::shared_ptr<platform::RunLoop> loop);
void clear_hotkey_run_loop();

class AgentControls;

// The branch that completes once a stop is requested (or the stop watch's sender is gone).
class StopRequested : public base::async::AwaitableBranch<StopRequested, base::async::Elapsed> {
 public:
  explicit StopRequested(const AgentControls& controls);
  StopRequested(StopRequested&&) noexcept = default;
  std::optional<base::async::Elapsed> poll();
  void arm(const std::shared_ptr<base::async::Waker>& w);
  void disarm();

 private:
  std::shared_ptr<std::atomic<bool>> stop_requested_;
  // Heap-held so that the change branch's pointer to it survives moves of this branch.
  std::unique_ptr<base::async::watch::Receiver<bool>> receiver_;
  std::optional<base::async::watch::Receiver<bool>::Changed> changed_;
};

class AgentControls {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  [[nodiscard]] static std::shared_ptr<AgentControls> create();
  AgentControls(const AgentControls&) = delete;
  AgentControls& operator=(const AgentControls&) = delete;

  // The generic stop: sets stop_requested and input_paused, interrupts the capture-arrival log,
  // publishes true on the stop watch (when someone receives it), wakes the threads waiting on
  // stop_signal and stops the hotkey run loop. Any thread; repeating it changes nothing.
  void request_stop();
  // Calls `wake` once, at the stop (at once when it came already): for a thread that sleeps on a
  // wait of its own and must not look at stop_requested now and then to see the stop.
  void on_stop(std::function<void()> wake);
  // Records the reason unless an earlier one was recorded, marks a local stop, then stops.
  void request_local_stop(StopReason reason);
  // Console (local) and service or peer (not local) pause requests.
  void set_pause_request(bool local, bool paused);
  // The pause hotkey: lifts a local pause, else a remote one, else pauses locally.
  void toggle_local_pause();
  // The run loop: the link is lost (epoch made odd) or attached again (made even).
  void mark_link_lost();
  void mark_link_attached();

  [[nodiscard]] StopRequested wait_until_true() const { return StopRequested(*this); }

  // Last step of a run: after a local stop with a reason, prints "device-agent quit: CODE" and
  // logs CODE (no detail) when a log path is given.
  void report_stop_reason(const std::optional<std::filesystem::path>& log) const;

  [[nodiscard]] StopReason stop_reason() const {
    return static_cast<StopReason>(stop_reason_.load());
  }

  const Flag local_paused = std::make_shared<std::atomic<bool>>(false);
  const Flag remote_paused = std::make_shared<std::atomic<bool>>(false);
  const Flag stop_requested = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<StopSignal> stop_signal = std::make_shared<StopSignal>();
  const std::shared_ptr<base::async::Notify> changed = std::make_shared<base::async::Notify>();
  const Flag local_stop = std::make_shared<std::atomic<bool>>(false);
  const Flag input_paused = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<std::uint64_t>> link_epoch =
      std::make_shared<std::atomic<std::uint64_t>>(0);

 private:
  friend class StopRequested;
  explicit AgentControls(
      std::pair<base::async::watch::Sender<bool>, base::async::watch::Receiver<bool>> watch);
  // Under lock: input_paused from the inputs; interrupts the arrivals log when it is true.
  void recompute_locked();

  base::async::watch::Sender<bool> stop_watch_;
  // Never read or marked: every subscription is a copy of it, so it starts at the first value.
  const base::async::watch::Receiver<bool> stop_watch_seed_;
  std::mutex lock_;
  std::atomic<std::uint8_t> stop_reason_{0};
};

}  // namespace kesu::device_agent
