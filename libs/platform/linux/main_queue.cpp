// The main queue. With the real backends it is GLib's default main context, which GTK's dialogs
// and the status item's D-Bus objects also run on, so that posted work goes on while a dialog
// waits (its nested loop iterates the same context). With the stand-in it is a FIFO of work
// items guarded by one mutex, drained by run() on the main thread.
#include "platform/main_queue.h"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/linux/stand_in_choice.h"

namespace kesu::platform::main_queue {
namespace {

// Chosen once, by the first call: the backends' choice (backend.cpp) or, before it is made, the
// environment's.
bool on_glib() {
  static const bool glib = !linux_backend::stand_in_selected();
  return glib;
}

struct GlibQueue {
  std::mutex mutex;
  GMainLoop* running = nullptr;
  bool stop_pending = false;
  std::atomic<bool> terminating{false};
};

GlibQueue& glib_queue() {
  static auto* q = new GlibQueue;  // never destroyed, like the queue below
  return *q;
}

struct Posted {
  Work work;
  void* context;
};

void glib_post(Work work, void* context) {
  // Idle sources of one priority run in the order attached; g_idle_add wakes the context.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const Posted posted = *static_cast<Posted*>(data);
        if (!glib_queue().terminating.load()) posted.work(posted.context);
        return G_SOURCE_REMOVE;
      },
      new Posted{work, context}, [](gpointer data) { delete static_cast<Posted*>(data); });
}

void glib_run() {
  GlibQueue& q = glib_queue();
  GMainLoop* loop = nullptr;
  {
    std::lock_guard lock(q.mutex);
    if (q.stop_pending) {
      q.stop_pending = false;
      return;
    }
    loop = g_main_loop_new(nullptr, FALSE);
    q.running = loop;
  }
  g_main_loop_run(loop);
  std::lock_guard lock(q.mutex);
  q.running = nullptr;
  g_main_loop_unref(loop);
}

void glib_stop() {
  GlibQueue& q = glib_queue();
  std::lock_guard lock(q.mutex);
  if (q.running) {
    g_main_loop_quit(q.running);
  } else {
    q.stop_pending = true;
  }
}

void glib_terminate() {
  glib_queue().terminating.store(true);
  // Before any posted work: the running task finishes, then the process ends.
  g_idle_add_full(
      G_PRIORITY_HIGH, [](gpointer) -> gboolean { std::exit(0); }, nullptr, nullptr);
}

struct Queue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<Work, void*>> work;
  bool stop_pending = false;
  bool terminate_pending = false;
};

// Never destroyed: other threads may post while the process exits.
Queue& queue() {
  static auto* q = new Queue;
  return *q;
}

}  // namespace

void post(Work work, void* context) {
  if (on_glib()) return glib_post(work, context);
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.work.emplace_back(work, context);
  q.cv.notify_all();
}

void run() {
  if (on_glib()) return glib_run();
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  for (;;) {
    if (q.terminate_pending) {
      lock.unlock();
      std::exit(0);
    }
    if (q.stop_pending) {
      q.stop_pending = false;
      return;
    }
    if (!q.work.empty()) {
      const auto [work, context] = q.work.front();
      q.work.pop_front();
      lock.unlock();
      work(context);
      lock.lock();
      continue;
    }
    q.cv.wait(lock);
  }
}

void stop() {
  if (on_glib()) return glib_stop();
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.stop_pending = true;
  q.cv.notify_all();
}

void terminate() {
  if (on_glib()) return glib_terminate();
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.terminate_pending = true;
  q.cv.notify_all();
}

bool on_main_thread() noexcept {
  return ::syscall(SYS_gettid) == ::getpid();
}

}  // namespace kesu::platform::main_queue
