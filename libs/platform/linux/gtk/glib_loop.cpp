#include "platform/linux/gtk/glib_loop.h"

#include <glib-unix.h>
#include <glib.h>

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

namespace {

class GlibLoop final : public ui_loop::UiLoop {
 public:
  GlibLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GlibLoop() override {
    for (guint id : signal_sources_) g_source_remove(id);
    g_main_loop_unref(loop_);
  }
  void post(std::function<void()> work) override { post_to_default_context(std::move(work)); }
  void run() override { g_main_loop_run(loop_); }
  void quit() override { g_main_loop_quit(loop_); }
  void run_nested(const std::function<bool()>& done) override {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }
  void on_terminate_signal(std::function<void()> handler) override {
    terminate_ = std::move(handler);
    if (!signal_sources_.empty() || !terminate_) return;
    for (int signal : {SIGTERM, SIGINT}) {
      signal_sources_.push_back(g_unix_signal_add(
          signal,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<GlibLoop*>(data);
            if (self->terminate_) self->terminate_();
            return G_SOURCE_CONTINUE;
          },
          this));
    }
  }

 private:
  GMainLoop* loop_;
  std::function<void()> terminate_;
  std::vector<guint> signal_sources_;
};

}  // namespace

std::unique_ptr<ui_loop::UiLoop> open_glib_loop() {
  return std::make_unique<GlibLoop>();
}

}  // namespace kesu::platform::gtk
