// Work for the user interface runs on the main thread: other threads box it and hand it to the
// main queue, whose loop the launcher runs on its main thread for its whole life.
//
//   main_thread_hop([state] { rebuild_status_menu(state); });   // from any thread
//   run_application();                                          // main thread, until it ends
#pragma once

#include <functional>

namespace kesu::launcher {

// Runs the application's event loop (the main queue) until it is stopped or terminated.
void run_application();

// The main queue's entry for a boxed task: runs it once on the main thread and frees it.
void run_boxed_main_task(void* boxed_task);

// Boxes the task and posts it to the main queue with run_boxed_main_task. Any thread.
void main_thread_hop(std::move_only_function<void()> task);

}  // namespace kesu::launcher
