// The voice engine's link with the main thread: the wake signal the engine sleeps on, the bounded
// command mailbox with its cancel-speech flag, the bounded event queue back, the process-wide
// slot that lets one engine run at a time, and the main thread's handle of a running engine.
//
//   auto wake = std::make_shared<WakeSignal>();
//   auto mailbox = std::make_shared<Mailbox>(wake);
//   mailbox->push(Speak{"你好"});                 // main thread; false when 16 wait already
//   const auto bits = wake->wait_take();          // engine thread
//
// The main thread never waits for the engine: pushing refuses at once when full, and closing an
// engine only sets flags and raises the signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kesu::desktop_shell::speech {

class WakeSignal {
 public:
  static constexpr std::uint8_t kMailbox = 1;      // a command or flag changed
  static constexpr std::uint8_t kAudio = 2;        // captured audio waits
  static constexpr std::uint8_t kSystemVoice = 4;  // the system voice finished an utterance

  // Any thread.
  void raise(std::uint8_t bits);
  // The engine: blocks until a bit is set, then takes and clears them all.
  [[nodiscard]] std::uint8_t wait_take();

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::uint8_t bits_ = 0;
};

struct Listen {};
struct Pause {};
struct Speak {
  std::string text;
};
using VoiceCommand = std::variant<Listen, Pause, Speak>;

class Mailbox {
 public:
  static constexpr std::size_t kCapacity = 16;
  explicit Mailbox(std::shared_ptr<WakeSignal> wake, std::size_t capacity = kCapacity);

  // Main thread: false (and the command dropped) when `capacity` commands wait already.
  bool push(VoiceCommand command);
  // Main thread: silences the reply in progress.
  void cancel_speech();

  // Engine: the front command, and whether more remain behind it.
  struct Taken {
    std::optional<VoiceCommand> command;
    bool more = false;
  };
  [[nodiscard]] Taken take();
  [[nodiscard]] bool take_cancel_speech() { return cancel_speech_.exchange(false); }

  [[nodiscard]] const std::shared_ptr<WakeSignal>& wake() const { return wake_; }

 private:
  std::shared_ptr<WakeSignal> wake_;
  std::mutex mutex_;
  std::deque<VoiceCommand> queue_;
  std::size_t capacity_;
  std::atomic<bool> cancel_speech_{false};
};

struct StatusEvent {
  std::uint64_t generation = 0;
  std::string state;
  std::string code;
  bool operator==(const StatusEvent&) const = default;
};
struct FinalEvent {
  std::uint64_t generation = 0;
  std::uint64_t utterance = 0;
  std::string text;
  bool operator==(const FinalEvent&) const = default;
};
struct PartialEvent {
  std::uint64_t generation = 0;
  std::string text;
  bool operator==(const PartialEvent&) const = default;
};
using VoiceEvent = std::variant<StatusEvent, FinalEvent, PartialEvent>;

using StopFlag = std::atomic<bool>;

// Events from the engine to the main thread: at most 8 queued plus one partial slot, so a stalled
// main thread cannot make the engine grow memory. The notifier runs once per batch: when an
// event arrives and the main thread has not yet taken the previous ones, it is not called again.
class VoiceEventQueue {
 public:
  static constexpr std::size_t kCapacity = 8;
  VoiceEventQueue(std::shared_ptr<StopFlag> stop, std::function<void()> notifier);

  // Engine. An overflow empties the queue, leaves only "unavailable" with
  // "voice_event_capacity_exceeded" and stops the engine.
  void push(VoiceEvent event);
  // Main thread: the queued events in order, then the partial, if any.
  [[nodiscard]] std::vector<VoiceEvent> take_all();

 private:
  std::shared_ptr<StopFlag> stop_;
  std::function<void()> notifier_;
  std::mutex mutex_;
  std::optional<PartialEvent> partial_;
  std::vector<VoiceEvent> queue_;
  bool pending_wake_ = false;
};

// At most one engine holds the microphone, the audio output and the speech runtime.
class VoiceSlot {
 public:
  // The process's own slot.
  static VoiceSlot& process();
  // Waits while another engine holds it; false (without taking it) once `stop` is set.
  [[nodiscard]] bool acquire(const StopFlag& stop);
  void release();
  // Sets the stop flag under the slot's lock, so that an engine waiting for the slot sees it.
  void stop(StopFlag& stop);

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool busy_ = false;
};

// What the engine thread is given at its start.
struct VoiceEngineLink {
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<StopFlag> stop;
  std::shared_ptr<VoiceEventQueue> events;
  std::uint64_t generation = 0;
  VoiceSlot* slot = &VoiceSlot::process();
};

// The main thread's references to a running engine; dropping it closes the engine.
struct VoiceEngineHandle {
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<StopFlag> stop;
  std::shared_ptr<VoiceEventQueue> events;
  VoiceSlot* slot = &VoiceSlot::process();

  VoiceEngineHandle(std::shared_ptr<Mailbox> m, std::shared_ptr<StopFlag> s,
                    std::shared_ptr<VoiceEventQueue> e, VoiceSlot* vs)
      : mailbox(std::move(m)), stop(std::move(s)), events(std::move(e)), slot(vs) {}
  VoiceEngineHandle(VoiceEngineHandle&&) noexcept = default;
  VoiceEngineHandle& operator=(VoiceEngineHandle&& other) noexcept;
  VoiceEngineHandle(const VoiceEngineHandle&) = delete;
  VoiceEngineHandle& operator=(const VoiceEngineHandle&) = delete;
  ~VoiceEngineHandle();
};

// A new link (empty signal, mailbox of 16, clear stop flag) and the handle on the same objects.
struct NewLink {
  VoiceEngineLink link;
  VoiceEngineHandle handle;
};
[[nodiscard]] NewLink make_voice_link(std::uint64_t generation, std::function<void()> notifier,
                                      VoiceSlot& slot = VoiceSlot::process());

// Ends a running engine without waiting for it: cancels speech, sets the stop flag under the
// slot's lock, wakes the engine and drops the handle's references.
void close_voice_engine(VoiceEngineHandle& handle);

}  // namespace kesu::desktop_shell::speech
