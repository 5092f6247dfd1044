#include "platform/linux/gtk/glib_loop.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <csignal>
#include <vector>

namespace kesu::platform::gtk {

void post_to_default_context(std::function<void()> work) {
  // g_idle_add attaches to the default main context from any thread and wakes it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void post_to_default_context_after(std::chrono::nanoseconds delay, std::function<void()> work) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, {})).count();
  // A timeout source attached to the default context; g_timeout_add is safe from any thread.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::min<long long>(ms, G_MAXUINT)),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

TerminateSignals::~TerminateSignals() {
  for (guint id : sources_) g_source_remove(id);
}

void TerminateSignals::set(std::function<void()> handler) {
  handler_ = std::move(handler);
  if (!sources_.empty() || !handler_) return;
  for (int signal : {SIGTERM, SIGINT}) {
    sources_.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<TerminateSignals*>(data);
          if (self->handler_) self->handler_();
          return G_SOURCE_CONTINUE;
        },
        this));
  }
}

namespace {

class GlibLoop final : public ui_loop::UiLoop {
 public:
  GlibLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GlibLoop() override { g_main_loop_unref(loop_); }
  void post(std::function<void()> work) override { post_to_default_context(std::move(work)); }
  void post_after(std::chrono::nanoseconds delay, std::function<void()> work) override {
    post_to_default_context_after(delay, std::move(work));
  }
  void run() override { g_main_loop_run(loop_); }
  void quit() override { g_main_loop_quit(loop_); }
  void run_nested(const std::function<bool()>& done) override {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }
  void on_terminate_signal(std::function<void()> handler) override {
    terminate_.set(std::move(handler));
  }

 private:
  GMainLoop* loop_;
  TerminateSignals terminate_;
};

}  // namespace

std::unique_ptr<ui_loop::UiLoop> open_glib_loop() {
  return std::make_unique<GlibLoop>();
}

}  // namespace kesu::platform::gtk
