// The user interface's main loop: work posted from any thread runs on the main thread, in the
// order posted, one piece at a time; posting never waits. Nested loops (a modal alert, a panel,
// a menu, a drag) run posted work too, so work must expect to find the state it needs busy.
//
//   toolkit.post([] { drain(); });       // any thread
//   toolkit.run();                       // main thread, until quit()
//   toolkit.post_after(1500ms, [] { ... });   // any thread: once 1.5 s have passed
//
// A termination signal (SIGTERM, SIGINT) calls the handler given to on_terminate_signal on the
// main thread; the shell answers with quit().
#pragma once

#include <chrono>
#include <functional>

namespace kesu::platform::ui_loop {

class UiLoop {
 public:
  virtual ~UiLoop() = default;
  // Any thread; after the loop is gone the work is dropped.
  virtual void post(std::function<void()> work) = 0;
  // Any thread: `work` runs on the main thread like posted work once `delay` has passed on the
  // loop's clock (the system's monotonic clock; the stand-in's test clock). The shell's timers
  // wait here, so a test moves the clock on instead of sleeping.
  virtual void post_after(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
  // Main thread: runs until quit().
  virtual void run() = 0;
  // Main thread: the running loop returns once the work in hand is done.
  virtual void quit() = 0;
  // Main thread: runs posted work in a nested loop until `done` answers true.
  virtual void run_nested(const std::function<bool()>& done) = 0;
  // Main thread: SIGTERM and SIGINT call `handler` on the main thread from now on.
  virtual void on_terminate_signal(std::function<void()> handler) = 0;
};

}  // namespace kesu::platform::ui_loop
