// The main thread's slots and its two re-entrancy mechanisms: the application state slot and the
// UI receiver slot (each borrowed exclusively by one operation at a time), the drain that hands
// every queued UiEvent to the dispatch, and the queue of deferred window operations that
// callbacks leave when they find the state busy.
//
//   auto main = std::make_shared<MainThread>(toolkit);   // work it posts holds it weakly
//   auto [sender, receiver] = make_ui_channel(main->drain_request(), main->drain_here());
//   main->install_ui_receiver(std::move(receiver));
//   main->install_app_state(std::move(state));
//   post_to_main(sender, UiEvent{ui_events::LauncherShowChat{}});   // any thread
//
//   if (auto state = main->borrow_state()) { ... }   // else busy or empty: defer
//
// Main thread only (except drain_request's function, which any thread may call). A nested loop
// (an alert run by an operation holding the state) runs posted drains: such a drain queues one
// drain-again operation and returns; the holder asks for the queue's run when it lets go.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop-shell/app/app_state.h"
#include "desktop-shell/app/deferred.h"
#include "desktop-shell/app/ui_event.h"
#include "platform/shell_toolkit.h"

namespace kesu::desktop_shell {

class MainThread;

// An exclusive borrow of the application state; letting go asks for one run of the deferred
// queue when it holds operations.
class StateBorrow {
 public:
  // Made by MainThread::borrow_state only.
  StateBorrow(MainThread& main, AppState& state) : main_(main), state_(&state) {}
  StateBorrow(const StateBorrow&) = delete;
  StateBorrow& operator=(const StateBorrow&) = delete;
  ~StateBorrow();
  AppState& operator*() const { return *state_; }
  AppState* operator->() const { return state_; }

 private:
  MainThread& main_;
  AppState* state_;
};

class MainThread : public std::enable_shared_from_this<MainThread> {
 public:
  // How an event is handled (the page-message and native-event dispatch).
  using Dispatch = std::function<void(MainThread&, AppState&, UiEvent)>;
  // How a deferred operation other than drain-again is carried out with the state borrowed.
  using Perform = std::function<void(MainThread&, AppState&, const DeferredUiOp&)>;

  explicit MainThread(platform::shell_toolkit::Toolkit& toolkit);
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  platform::shell_toolkit::Toolkit& toolkit() { return toolkit_; }

  void set_dispatch(Dispatch dispatch) { dispatch_ = std::move(dispatch); }
  void set_perform(Perform perform) { perform_ = std::move(perform); }
  // How the status menu and a menu command are carried out: they borrow the state themselves
  // (and defer themselves while it is busy), so they run without it borrowed.
  using Direct = std::function<void(MainThread&, const DeferredUiOp&)>;
  void set_direct(Direct direct) { direct_ = std::move(direct); }

  // The teardown's: every event still queued in the UI channel, taken out.
  [[nodiscard]] std::vector<UiEvent> take_ui_events();
  // Set by the teardown when it begins, so that it runs once.
  bool teardown_started = false;

  // The function a channel calls to ask for a drain: posts drain_main_events to the main loop.
  [[nodiscard]] std::function<void()> drain_request();
  // The drain itself, for the channel's post_here (main thread only).
  [[nodiscard]] std::function<void()> drain_here();

  // The slots. Installing drops a value already there.
  void install_app_state(AppState state);
  void install_ui_receiver(UiReceiver receiver);
  // The teardown's take: the slot is empty afterwards (none while borrowed or empty).
  [[nodiscard]] std::optional<AppState> take_app_state();
  // None when the state is borrowed already or there is none.
  [[nodiscard]] std::optional<StateBorrow> borrow_state();
  [[nodiscard]] bool state_borrowed() const { return state_borrowed_; }
  [[nodiscard]] bool has_state() const { return state_.has_value(); }

  // The drain (a main-loop callback): every queued event, in order, to the dispatch.
  void drain_main_events();

  // Appends the operation unless the queue itself is borrowed. Never schedules a run itself.
  void post_deferred(DeferredUiOp op);
  // Carries the operation out now when the state is free (else defers it), as a toolkit
  // callback does.
  void perform_or_defer(DeferredUiOp op);
  // A main-loop callback: takes the queued operations out and carries them out in order.
  void run_ui_event_queue();
  [[nodiscard]] std::vector<DeferredUiOp> deferred() const { return queue_; }

 private:
  friend class StateBorrow;
  void release_state();
  // When the queue holds operations and is not borrowed: one run of it on the main loop.
  void request_queue_run();

  platform::shell_toolkit::Toolkit& toolkit_;
  Dispatch dispatch_;
  Perform perform_;
  Direct direct_;
  std::optional<AppState> state_;
  bool state_borrowed_ = false;
  std::optional<UiReceiver> receiver_;
  bool receiver_borrowed_ = false;
  std::vector<DeferredUiOp> queue_;
  bool queue_borrowed_ = false;
};

// The one-shot timers (the show delay, the load watchdog, the chat retry): once `delay` has
// passed on the loop's clock the event is posted as a worker posts it, so a result whose
// generation is outdated by then is dropped by its handler as any other. Any thread.
void post_to_main_after(platform::ui_loop::UiLoop& loop, const UiSender& sender,
                        std::chrono::nanoseconds delay, UiEvent event);

}  // namespace kesu::desktop_shell
