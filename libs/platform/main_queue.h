// The main thread's queue and event loop: work handed to the main thread from any thread runs
// there one piece at a time, in the order posted, while the loop runs. Everything that touches
// the user interface (alerts, menus, the application delegate's events) runs on it.
//
//   using namespace kesu::platform;
//   main_queue::post(&run_boxed, box.release());   // from any thread, like dispatch_async_f
//   main_queue::run();                             // on the main thread, until stop()
//
// run() returns after stop() (asked from any thread, also from a task, or before run: the next
// run returns at once). terminate() asks the loop to end the process: the task running then
// finishes and the process exits with status 0 without running the rest of the queue. Tasks
// still queued when the process ends are never run. With the real backends the loop is GLib's
// default main context (a dialog's nested loop runs posted work too); the stand-in keeps a queue
// of its own.
#pragma once

namespace kesu::platform::main_queue {

using Work = void (*)(void* context);

// Any thread.
void post(Work work, void* context);
// On the main thread: runs posted work until stop() or terminate().
void run();
// Any thread.
void stop();
// Any thread: the loop ends the process with exit status 0.
void terminate();

// Whether the caller runs on the process's main thread (the one that started it).
[[nodiscard]] bool on_main_thread() noexcept;

}  // namespace kesu::platform::main_queue
