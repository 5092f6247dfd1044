// The engine's link on real threads: no wake-up, command or event may be lost between a producer
// and the engine.
#include "desktop-shell/speech/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kesu::desktop_shell::speech {
namespace {

std::string text_of(const VoiceCommand& command) {
  const auto* speak = std::get_if<Speak>(&command);
  return speak ? speak->text : "";
}

TEST(Mailbox, RefusesTheSeventeenthCommandAndKeepsPushOrder) {
  auto wake = std::make_shared<WakeSignal>();
  Mailbox mailbox(wake);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(mailbox.push(Speak{std::to_string(i)}));
  EXPECT_FALSE(mailbox.push(Speak{"16"}));
  EXPECT_EQ(wake->wait_take(), WakeSignal::kMailbox);
  for (int i = 0; i < 16; ++i) {
    auto taken = mailbox.take();
    ASSERT_TRUE(taken.command);
    EXPECT_EQ(text_of(*taken.command), std::to_string(i));
    EXPECT_EQ(taken.more, i < 15);
  }
  EXPECT_FALSE(mailbox.take().command);
  EXPECT_TRUE(mailbox.push(Listen{}));
}

TEST(WakeSignal, BitsRaisedBeforeTheWaitArriveInOneWakeUp) {
  WakeSignal wake;
  wake.raise(WakeSignal::kAudio);
  wake.raise(WakeSignal::kMailbox);
  EXPECT_EQ(wake.wait_take(), WakeSignal::kAudio | WakeSignal::kMailbox);
}

// A producer pushing while the consumer sleeps and takes: every command arrives, in order.
TEST(Mailbox, NoCommandIsLostBetweenThreads) {
  auto wake = std::make_shared<WakeSignal>();
  Mailbox mailbox(wake);
  constexpr int kCommands = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kCommands;) {
      if (mailbox.push(Speak{std::to_string(i)})) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  int next = 0;
  while (next < kCommands) {
    (void)wake->wait_take();
    for (auto taken = mailbox.take(); taken.command; taken = mailbox.take()) {
      ASSERT_EQ(text_of(*taken.command), std::to_string(next));
      ++next;
    }
  }
  producer.join();
}

TEST(Mailbox, CancelSpeechIsTakenOnceAndWakes) {
  auto wake = std::make_shared<WakeSignal>();
  Mailbox mailbox(wake);
  std::thread([&] { mailbox.cancel_speech(); }).join();
  EXPECT_EQ(wake->wait_take(), WakeSignal::kMailbox);
  EXPECT_TRUE(mailbox.take_cancel_speech());
  EXPECT_FALSE(mailbox.take_cancel_speech());
}

TEST(VoiceEventQueue, OverflowLeavesOnlyTheCapacityStatusAndStops) {
  auto stop = std::make_shared<StopFlag>(false);
  int notified = 0;
  VoiceEventQueue queue(stop, [&] { ++notified; });
  queue.push(PartialEvent{3, "你"});
  for (int i = 0; i < 8; ++i) queue.push(StatusEvent{3, "ready", ""});
  EXPECT_FALSE(stop->load());
  queue.push(FinalEvent{3, 1, "你好"});
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(notified, 1);  // once per batch the main thread has not taken
  const auto events = queue.take_all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<StatusEvent>(events[0]),
            (StatusEvent{3, "unavailable", "voice_event_capacity_exceeded"}));
  queue.push(StatusEvent{3, "ready", ""});
  EXPECT_EQ(notified, 2);
}

TEST(VoiceEventQueue, NewestPartialReplacesTheOlderAndComesLast) {
  VoiceEventQueue queue(std::make_shared<StopFlag>(false), [] {});
  queue.push(PartialEvent{1, "a"});
  queue.push(StatusEvent{1, "listening", ""});
  queue.push(PartialEvent{1, "ab"});
  const auto events = queue.take_all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<StatusEvent>(events[0]));
  EXPECT_EQ(std::get<PartialEvent>(events[1]).text, "ab");
  EXPECT_TRUE(queue.take_all().empty());
}

// Events pushed from the engine's thread while the main thread takes them: each is seen once,
// and every batch is announced.
TEST(VoiceEventQueue, NoEventOrNotificationIsLostBetweenThreads) {
  auto stop = std::make_shared<StopFlag>(false);
  std::mutex mutex;
  std::condition_variable condition;
  int notifications = 0;
  VoiceEventQueue queue(stop, [&] {
    std::lock_guard lock(mutex);
    ++notifications;
    condition.notify_all();
  });
  constexpr std::uint64_t kEvents = 3000;
  std::atomic<std::uint64_t> taken_count{0};
  std::thread engine([&] {
    for (std::uint64_t i = 1; i <= kEvents; ++i) {
      // Never more than the queue holds unread.
      while (i - taken_count.load() > VoiceEventQueue::kCapacity) std::this_thread::yield();
      queue.push(FinalEvent{1, i, ""});
    }
  });
  std::uint64_t expected = 1;
  int seen_notifications = 0;
  while (expected <= kEvents) {
    {
      std::unique_lock lock(mutex);
      condition.wait(lock, [&] { return notifications > seen_notifications; });
      seen_notifications = notifications;
    }
    for (const auto& event : queue.take_all()) {
      ASSERT_EQ(std::get<FinalEvent>(event).utterance, expected);
      ++expected;
    }
    taken_count.store(expected - 1);
  }
  engine.join();
  EXPECT_FALSE(stop->load());
}

TEST(VoiceSlot, ASecondHolderWaitsForTheReleaseAndAStopEndsTheWait) {
  VoiceSlot slot;
  StopFlag first{false};
  ASSERT_TRUE(slot.acquire(first));
  StopFlag second{false};
  auto waiting = std::async(std::launch::async, [&] { return slot.acquire(second); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  slot.release();
  EXPECT_TRUE(waiting.get());

  StopFlag third{false};
  auto stopped = std::async(std::launch::async, [&] { return slot.acquire(third); });
  slot.stop(third);
  EXPECT_FALSE(stopped.get());
}

}  // namespace
}  // namespace kesu::desktop_shell::speech
