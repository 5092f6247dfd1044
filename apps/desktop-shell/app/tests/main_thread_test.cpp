// The hand-off to the main thread on the toolkit's stand-in: events in posting order, one drain
// for many posts, drains re-entered from an alert's nested loop, a page's post drained within
// its own callback, and deferred window operations.
#include <gtest/gtest.h>

#include <thread>

#include "desktop-shell/app/main_thread.h"
#include "desktop-shell/app/plugins_root.h"
#include "platform/sim/shell_toolkit.h"

namespace kesu::desktop_shell {
namespace {

using Kind = DeferredUiOp::Kind;

std::uint64_t generation_of(const UiEvent& event) {
  return std::get<ui_events::InitialShowTimer>(event).generation;
}

class HandOff : public ::testing::Test {
 protected:
  HandOff() {
    main_->set_dispatch([this](MainThread& main, AppState&, UiEvent event) {
      seen_.push_back(generation_of(event));
      if (on_event_) on_event_(main);
    });
    main_->set_perform(
        [this](MainThread&, AppState&, const DeferredUiOp& op) { performed_.push_back(op); });
    auto [sender, receiver] = make_ui_channel(main_->drain_request());
    sender_.emplace(sender);
    main_->install_ui_receiver(std::move(receiver));
  }
  void post(std::uint64_t generation) {
    post_to_main(*sender_, UiEvent{ui_events::InitialShowTimer{generation}});
  }

  platform::sim::ShellToolkit toolkit_{{}};
  std::shared_ptr<MainThread> main_ = std::make_shared<MainThread>(toolkit_);
  std::optional<UiSender> sender_;
  std::vector<std::uint64_t> seen_;
  std::vector<DeferredUiOp> performed_;
  std::function<void(MainThread&)> on_event_;
};

TEST(UiEventTag, NativeEventsCountFrom68AndPageMessagesKeepTheirKind) {
  EXPECT_EQ(ui_event_tag(UiEvent{ui_events::PageLoaded{}}), 68);
  EXPECT_EQ(ui_event_tag(UiEvent{ui_events::AccountReply{}}), 74);
  EXPECT_EQ(ui_event_tag(UiEvent{ui_events::LauncherQuit{}}), 87);
  EXPECT_EQ(ui_event_tag(UiEvent{
                ui_events::PageMessage{.message = message::YieldFocus{}, .from_orb = false}}),
            67);
}

TEST_F(HandOff, TenPostsFromThreadsAreHandledByTheFirstDrainInOrder) {
  main_->install_app_state({});
  std::thread([this] {
    for (std::uint64_t i = 1; i <= 10; ++i) post(i);
  }).join();
  EXPECT_EQ(toolkit_.pending(), 10u);  // one drain asked per post
  toolkit_.run_pending();
  EXPECT_EQ(seen_, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(HandOff, EventsWaitForTheStateAndVanishWithTheReceiver) {
  post(1);
  toolkit_.run_pending();  // before start-up installed the state
  EXPECT_TRUE(seen_.empty());
  main_->install_app_state({});
  post(2);
  toolkit_.run_pending();
  EXPECT_EQ(seen_, (std::vector<std::uint64_t>{1, 2}));

  // The teardown takes the state: later drains dispatch nothing.
  EXPECT_TRUE(main_->take_app_state());
  post(3);
  toolkit_.run_pending();
  EXPECT_EQ(seen_.size(), 2u);

  // A dropped receiver: the post is dropped and asks for no drain.
  main_->install_ui_receiver(make_ui_channel({}).second);
  post(4);
  EXPECT_EQ(toolkit_.pending(), 0u);
}

TEST_F(HandOff, ADrainInsideAnAlertsNestedLoopQueuesOneDrainAgain) {
  main_->install_app_state({});
  on_event_ = [this](MainThread& main) {
    if (seen_.size() != 1) return;
    // Two posts while the handler's alert shows: both drains run inside its loop.
    post(2);
    post(3);
    (void)main.toolkit().run_alert({.title = "t", .message = "m", .style = {}, .buttons = {}});
    EXPECT_EQ(main.deferred(), (std::vector<DeferredUiOp>{{Kind::drain_again}}));
    EXPECT_EQ(seen_.size(), 1u);  // nothing dispatched inside
  };
  post(1);
  toolkit_.run_pending();
  EXPECT_EQ(seen_, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(main_->deferred().empty());
}

TEST_F(HandOff, APostHereIsDispatchedWithinTheCallAfterWhatWasQueuedBefore) {
  main_->install_app_state({});
  auto [sender, receiver] = make_ui_channel(main_->drain_request(), main_->drain_here());
  main_->install_ui_receiver(std::move(receiver));
  auto here = [&](std::uint64_t generation) {
    post_here(sender, UiEvent{ui_events::InitialShowTimer{generation}});
  };
  post_to_main(sender, UiEvent{ui_events::InitialShowTimer{1}});
  here(2);
  EXPECT_EQ(seen_, (std::vector<std::uint64_t>{1, 2}));
  toolkit_.run_pending();  // the drain the first post asked for finds nothing left
  EXPECT_EQ(seen_.size(), 2u);

  // Posted inside an alert's nested loop while the state is held: queued as a drain-again.
  on_event_ = [&](MainThread& main) {
    if (seen_.back() != 3) return;
    here(4);
    (void)main.toolkit().run_alert({.title = "t", .message = "m", .style = {}, .buttons = {}});
    EXPECT_EQ(seen_.back(), 3u);
    EXPECT_EQ(main.deferred(), (std::vector<DeferredUiOp>{{Kind::drain_again}}));
  };
  here(3);
  toolkit_.run_pending();
  EXPECT_EQ(seen_, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(HandOff, APostHereOnAChannelWithoutItsDrainAsksTheLoop) {
  main_->install_app_state({});
  post_here(*sender_, UiEvent{ui_events::InitialShowTimer{1}});
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(toolkit_.pending(), 1u);
  toolkit_.run_pending();
  EXPECT_EQ(seen_, (std::vector<std::uint64_t>{1}));
}

TEST_F(HandOff, TimersFireOnlyOnceTheTestClockPassesThemInDueOrder) {
  using namespace std::chrono_literals;
  main_->install_app_state({});
  // Armed from a worker thread, as the show delay and the watchdog are started.
  std::thread([this] {
    post_to_main_after(toolkit_, *sender_, 5s, UiEvent{ui_events::InitialShowTimer{5}});
    post_to_main_after(toolkit_, *sender_, 1500ms, UiEvent{ui_events::InitialShowTimer{1}});
    post_to_main_after(toolkit_, *sender_, 1500ms, UiEvent{ui_events::InitialShowTimer{2}});
  }).join();
  toolkit_.run_pending();
  EXPECT_TRUE(seen_.empty());
  toolkit_.advance(1499ms);
  EXPECT_TRUE(seen_.empty());  // one millisecond short
  toolkit_.advance(1ms);
  EXPECT_EQ(seen_, (std::vector<std::uint64_t>{1, 2}));  // equal times keep their order
  // A ticker re-armed by its own work fires at its own times, not at the end of the advance.
  std::vector<std::chrono::nanoseconds> ticks;
  std::function<void()> tick = [&] {
    ticks.push_back(toolkit_.now());
    if (ticks.size() < 3) toolkit_.post_after(32ms, tick);
  };
  toolkit_.post_after(32ms, tick);
  toolkit_.advance(10s);
  EXPECT_EQ(seen_, (std::vector<std::uint64_t>{1, 2, 5}));
  EXPECT_EQ(ticks, (std::vector<std::chrono::nanoseconds>{1532ms, 1564ms, 1596ms}));
  EXPECT_EQ(toolkit_.now(), 11500ms);
  EXPECT_EQ(toolkit_.timers_waiting(), 0u);
}

TEST_F(HandOff, CallbacksDeferredWhileTheStateIsBusyRunLaterInOrder) {
  main_->install_app_state({});
  {
    auto held = main_->borrow_state();
    ASSERT_TRUE(held);
    EXPECT_FALSE(main_->borrow_state());  // never twice
    main_->perform_or_defer({Kind::miniaturized});
    main_->perform_or_defer({Kind::miniaturized});
    main_->perform_or_defer({Kind::hide_chat});
    EXPECT_TRUE(performed_.empty());
    EXPECT_EQ(toolkit_.pending(), 0u);  // the holder asks for the run when it lets go
  }
  EXPECT_EQ(toolkit_.pending(), 1u);
  toolkit_.run_pending();
  EXPECT_EQ(performed_, (std::vector<DeferredUiOp>{
                            {Kind::miniaturized}, {Kind::miniaturized}, {Kind::hide_chat}}));
  // With the state free, a callback carries its operation out at once.
  main_->perform_or_defer({Kind::screens_changed});
  EXPECT_EQ(performed_.back(), DeferredUiOp{Kind::screens_changed});
  // Without a state (after the teardown) queued operations are skipped.
  ASSERT_TRUE(main_->take_app_state());
  main_->post_deferred({Kind::hide_chat});
  main_->run_ui_event_queue();
  EXPECT_EQ(performed_.size(), 4u);
}

}  // namespace
}  // namespace kesu::desktop_shell

namespace kesu::desktop_shell {
namespace {

TEST(PluginsRoot, EmptyUntilSetThenTheLastFolder) {
  auto slot = std::make_shared<PluginsRootSlot>();
  EXPECT_EQ(slot->get(), std::nullopt);
  std::thread reader([slot] {
    for (int i = 0; i < 1000; ++i) {
      auto root = slot->get();
      if (root) {
        EXPECT_TRUE(*root == "/a/plugins" || *root == "/b/plugins");
      }
    }
  });
  set_plugins_root(*slot, "/a/plugins");
  set_plugins_root(*slot, "/b/plugins");
  reader.join();
  EXPECT_EQ(slot->get(), std::filesystem::path("/b/plugins"));
}

}  // namespace
}  // namespace kesu::desktop_shell
