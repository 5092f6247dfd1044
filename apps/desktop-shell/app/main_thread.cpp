#include "desktop-shell/app/main_thread.h"

#include <algorithm>

namespace kesu::desktop_shell {

StateBorrow::~StateBorrow() {
  main_.release_state();
}

MainThread::MainThread(platform::shell_toolkit::Toolkit& toolkit) : toolkit_(toolkit) {}

std::function<void()> MainThread::drain_request() {
  platform::shell_toolkit::Toolkit* toolkit = &toolkit_;
  return [toolkit, weak = weak_from_this()] {
    toolkit->post([weak] {
      if (auto main = weak.lock()) main->drain_main_events();
    });
  };
}

std::function<void()> MainThread::drain_here() {
  return [weak = weak_from_this()] {
    if (auto main = weak.lock()) main->drain_main_events();
  };
}

void MainThread::install_app_state(AppState state) {
  state_.reset();
  state_.emplace(std::move(state));
}

void MainThread::install_ui_receiver(UiReceiver receiver) {
  receiver_.reset();
  receiver_.emplace(std::move(receiver));
}

std::optional<AppState> MainThread::take_app_state() {
  if (state_borrowed_ || !state_) return std::nullopt;
  std::optional<AppState> taken = std::move(state_);
  state_.reset();
  return taken;
}

std::optional<StateBorrow> MainThread::borrow_state() {
  if (state_borrowed_ || !state_) return std::nullopt;
  state_borrowed_ = true;
  return std::optional<StateBorrow>(std::in_place, *this, *state_);
}

void MainThread::release_state() {
  state_borrowed_ = false;
  request_queue_run();
}

void MainThread::request_queue_run() {
  if (queue_borrowed_ || queue_.empty()) return;
  toolkit_.post([weak = weak_from_this()] {
    if (auto main = weak.lock()) main->run_ui_event_queue();
  });
}

void MainThread::drain_main_events() {
  // Re-entered from a nested loop of an operation that holds the state: one drain-again.
  if (state_borrowed_) {
    const DeferredUiOp again{DeferredUiOp::Kind::drain_again};
    if (!queue_borrowed_ && std::ranges::find(queue_, again) == queue_.end()) {
      queue_.push_back(again);
    }
    return;
  }
  if (state_) {
    state_borrowed_ = true;
    std::vector<UiEvent> events;
    if (receiver_ && !receiver_borrowed_) {
      receiver_borrowed_ = true;
      events.reserve(4);
      while (auto event = receiver_->try_receive()) events.push_back(std::move(*event));
      receiver_borrowed_ = false;
    }
    for (auto& event : events) {
      if (dispatch_) dispatch_(*this, *state_, std::move(event));
    }
    state_borrowed_ = false;
  }
  request_queue_run();
}

void MainThread::post_deferred(DeferredUiOp op) {
  if (queue_borrowed_) return;
  queue_.push_back(op);
}

namespace {
bool runs_directly(const DeferredUiOp& op) {
  return op.kind == DeferredUiOp::Kind::show_status_menu ||
         op.kind == DeferredUiOp::Kind::menu_command;
}
}  // namespace

std::vector<UiEvent> MainThread::take_ui_events() {
  std::vector<UiEvent> events;
  if (!receiver_ || receiver_borrowed_) return events;
  while (auto event = receiver_->try_receive()) events.push_back(std::move(*event));
  return events;
}

void MainThread::perform_or_defer(DeferredUiOp op) {
  if (op.kind == DeferredUiOp::Kind::drain_again) {
    drain_main_events();
    return;
  }
  if (runs_directly(op) && direct_) {
    direct_(*this, op);
    return;
  }
  auto state = borrow_state();
  if (!state) {
    if (state_borrowed_) post_deferred(op);
    return;
  }
  if (perform_) perform_(*this, **state, op);
}

void MainThread::run_ui_event_queue() {
  if (queue_borrowed_) return;
  queue_borrowed_ = true;
  std::vector<DeferredUiOp> taken;
  taken.swap(queue_);
  queue_borrowed_ = false;
  for (const auto& op : taken) {
    switch (op.kind) {
      case DeferredUiOp::Kind::drain_again:
        drain_main_events();
        break;
      case DeferredUiOp::Kind::show_status_menu:
      case DeferredUiOp::Kind::menu_command:
        if (direct_) direct_(*this, op);
        break;
      default:
        // Each borrows the state itself and queues itself again while it is busy; a later
        // run, not this one, carries out what is queued meanwhile.
        if (state_borrowed_) {
          post_deferred(op);
        } else if (auto state = borrow_state()) {
          if (perform_) perform_(*this, **state, op);
        }
        break;
    }
  }
}

void post_to_main_after(platform::ui_loop::UiLoop& loop, const UiSender& sender,
                        std::chrono::nanoseconds delay, UiEvent event) {
  loop.post_after(delay, [sender, event = std::move(event)]() mutable {
    post_to_main(sender, std::move(event));
  });
}

}  // namespace kesu::desktop_shell
