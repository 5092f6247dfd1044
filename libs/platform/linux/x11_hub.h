// The X11 backend's shared state (x11_*.cpp): the displays as RandR last told them, the
// backend thread that reads RandR, damage and XInput events, the streams woken by damage and
// the key taps fed by raw key events. Internal to the backend.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/display.h"
#include "platform/event_tap.h"
#include "platform/run_loop.h"

namespace kesu::platform::x11 {

struct Monitor {
  display::DisplayId id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool main = false;
};

// The displays of a connection: RandR 1.5 monitors in the server's order, else the one screen.
[[nodiscard]] std::vector<Monitor> read_monitors(Display* d);

// A key tap's state, fed by the backend thread and drained on the tap's run loop.
struct TapCore {
  event_tap::TapCallback callback;
  std::mutex mutex;
  bool enabled = false, invalid = false;
  std::deque<event_tap::TapEvent> pending;
  std::weak_ptr<RunLoop> loop;
  std::weak_ptr<RunLoop::Source> source;
};

// One stream's damage of the root, made on the backend thread's connection: a count of the
// notifications that thread read for it.
struct DamageWatch {
  unsigned long damage = 0;  // 0: the server has no DAMAGE extension
  std::atomic<std::uint64_t> count{0};
  Display* on = nullptr;  // the backend thread's connection it was made on
};

class Hub {
 public:
  // Starts the backend thread on its own connection; false when it cannot.
  bool start();
  // After the server was lost: starts again on a new connection (a server restarted on the same
  // display), the displays read afresh; false while no server answers. True while connected.
  bool reconnect();

  std::vector<Monitor> monitors();
  std::optional<Monitor> monitor(display::DisplayId id);

  display::RegistrationId add_registration(display::ReconfigurationCallback callback);
  void remove_registration(display::RegistrationId id);

  // A damage object of the root for one stream, destroyed with the last holder.
  std::shared_ptr<DamageWatch> watch_damage();
  // Waits until `done()` holds (tested under the wake lock, and again after each wake_all), the
  // deadline passes or the server is lost. With `on_damage` every damage notification wakes it
  // too; without, damage wakes nobody who does not wait for it.
  template <class Done>
  void wait(std::chrono::steady_clock::time_point deadline, bool on_damage, Done done) {
    std::unique_lock lock(wake_mutex_);
    if (on_damage) damage_waiters_.fetch_add(1);
    wake_cv_.wait_until(lock, deadline, [&] { return done() || lost_.load(); });
    if (on_damage) damage_waiters_.fetch_sub(1);
  }
  void wake_all();
  // Pointer moves this process posted (the event poster counts each after the server has it):
  // a stream that is not looking at the screen looks once more, for the pointer wait that may
  // follow the move.
  void note_pointer_posted() {
    pointer_posts_.fetch_add(1);
    wake_all();
  }
  std::uint64_t pointer_posts() const { return pointer_posts_.load(); }

  // Called once when the backend thread loses the server, unless `owner` is gone by then (the
  // callbacks of one connection; a reconnected hub takes new ones).
  void on_lost(std::weak_ptr<void> owner, std::function<void()> callback);
  bool server_lost() const { return lost_.load(); }

  bool has_xinput() const { return xi_opcode_ >= 0; }
  void add_tap(const std::shared_ptr<TapCore>& tap);
  // A key press this process sends, with the user data of its source, for the tap to recognise.
  void note_sent_press(unsigned keycode, std::int64_t user_data);

 private:
  bool connect();  // with start_mutex_ held
  void run(Display* d);
  void refresh_monitors();
  void flush_events();  // with mutex_ held, from a thread other than the backend's
  void raw_key(Display* d, unsigned keycode, bool press);

  std::mutex mutex_;
  std::vector<Monitor> monitors_;
  struct Registration {
    display::ReconfigurationCallback callback;
    std::weak_ptr<RunLoop> loop;
  };
  std::map<display::RegistrationId, Registration> registrations_;
  display::RegistrationId next_registration_ = 1;
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> lost_callbacks_;
  std::vector<std::weak_ptr<TapCore>> taps_;
  struct Sent {
    unsigned keycode;
    std::int64_t user_data;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Sent> sent_;
  std::set<unsigned> keys_down_;  // backend thread only

  std::mutex start_mutex_;  // start and reconnect, one at a time
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  // Waits that damage ends. Counted before their test of `done` and read after a notification's
  // count went up (both sequentially consistent): a wait either sees the new count or is woken.
  std::atomic<int> damage_waiters_{0};
  std::atomic<std::uint64_t> pointer_posts_{0};
  Display* events_ = nullptr;  // the backend thread's connection
  int nudge_ = -1;             // eventfd: a flush of events_ elsewhere may have queued events
  std::map<unsigned long, std::weak_ptr<DamageWatch>> watches_;
  int damage_event_ = -1, randr_event_ = -1, xi_opcode_ = -1;
  std::atomic<bool> lost_{false};
};

}  // namespace kesu::platform::x11
