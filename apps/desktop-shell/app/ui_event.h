// What the rest of the shell tells the main thread: one `UiEvent` per piece of news (a page
// message, a finished load, a launcher reply or event, a timer, the voice engine), sent over one
// unbounded channel from any thread. The main thread's drain (main_thread.h) takes them out in
// posting order.
//
//   auto [sender, receiver] = make_ui_channel(request_drain);
//   post_to_main(sender, UiEvent{LauncherShowChat{}});   // any thread; never waits
//
// Tags: 0 to 67 are page messages (the message's own kind), 68 to 87 the native events in the
// order of the variant below.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop-shell/messages/message.h"
#include "desktop-shell/records/update_notice.h"

namespace kesu::desktop_shell {

namespace ui_events {

// A page message admitted by the intake (web/page_intake.h), with the page it came from. The
// message is carried as the intake decoded it; its kind's number (0 to 67) is the event's tag.
struct PageMessage {
  Message message;
  bool from_orb = false;
};
struct PageLoaded {
  bool from_orb = false;
};
struct InitialShowTimer {
  std::uint64_t generation = 0;
};
struct ChatLoadWatchdog {
  std::uint64_t counter = 0;
};
struct PointerWatchTick {};
struct PageFailed {
  bool from_orb = false;
};
struct ChatRetryTimer {
  std::uint64_t reload_generation = 0;
};
struct AccountReply {
  nlohmann::json reply;
  std::uint64_t generation = 0;
  std::uint64_t request_id = 0;
};
// The launcher's validated answer to check_update or cancel_update.
struct UpdateRequestReply {
  nlohmann::json reply;
  std::uint64_t generation = 0;
};
struct UpdateCancelReply {
  nlohmann::json reply;
  std::uint64_t generation = 0;
};
struct DeviceStartReply {
  std::string status;
  std::uint64_t generation = 0;
};
struct DeviceStatus {
  std::string status;
  std::optional<std::string> reason;
};
struct UpdateNotice {
  RemoteUpdateNotice notice;
};
struct VoiceEventsReady {};
struct HotkeyStatusChanged {};
struct RemoteFilesChanged {};
struct PluginsViewReady {
  nlohmann::json event;
  std::uint64_t generation = 0;
};
struct RemoteViewReady {
  nlohmann::json event;
  std::uint64_t generation = 0;
  bool update_watch = false;
  bool installed_and_enabled = false;
};
struct RemotePluginChecked {
  std::uint64_t generation = 0;
  bool enabled = false;
};
struct LauncherShowChat {};
struct LauncherQuit {};

}  // namespace ui_events

using UiEvent = std::variant<
    ui_events::PageMessage, ui_events::PageLoaded, ui_events::InitialShowTimer,
    ui_events::ChatLoadWatchdog, ui_events::PointerWatchTick, ui_events::PageFailed,
    ui_events::ChatRetryTimer, ui_events::AccountReply, ui_events::UpdateRequestReply,
    ui_events::UpdateCancelReply, ui_events::DeviceStartReply, ui_events::DeviceStatus,
    ui_events::UpdateNotice, ui_events::VoiceEventsReady, ui_events::HotkeyStatusChanged,
    ui_events::RemoteFilesChanged, ui_events::PluginsViewReady, ui_events::RemoteViewReady,
    ui_events::RemotePluginChecked, ui_events::LauncherShowChat, ui_events::LauncherQuit>;

// 0 to 67 for a page message (its kind), 68 to 87 for the native events.
[[nodiscard]] std::uint8_t ui_event_tag(const UiEvent& event);

namespace ui_channel {

// The channel both ends share.
struct Channel {
  std::mutex mutex;
  std::deque<UiEvent> events;
  bool receiver_alive = true;
  // Asks the main loop for one run of the drain; never waits.
  std::function<void()> request_drain;
  // Runs the drain at once, on the main thread; none when the channel has no such drain.
  std::function<void()> drain_here;
};

}  // namespace ui_channel

// The sending end: copied into every thread and callback that posts.
class UiSender {
 public:
  explicit UiSender(std::shared_ptr<ui_channel::Channel> channel) : channel_(std::move(channel)) {}
  // Queues the event; gives it back when the receiver is gone.
  [[nodiscard]] std::optional<UiEvent> send(UiEvent event) const;
  void request_drain() const;
  // Runs the drain at once when the channel has a drain of its own; false when it has none.
  bool drain_here() const;

 private:
  std::shared_ptr<ui_channel::Channel> channel_;
};

// The receiving end: lives in the main thread's receiver slot; dropping it disconnects the
// channel, so later posts are dropped.
class UiReceiver {
 public:
  explicit UiReceiver(std::shared_ptr<ui_channel::Channel> channel)
      : channel_(std::move(channel)) {}
  UiReceiver(UiReceiver&&) noexcept = default;
  UiReceiver& operator=(UiReceiver&& other) noexcept;
  UiReceiver(const UiReceiver&) = delete;
  UiReceiver& operator=(const UiReceiver&) = delete;
  ~UiReceiver();
  // Non-blocking: the next event, or none when the channel is empty.
  [[nodiscard]] std::optional<UiEvent> try_receive();

 private:
  void disconnect();
  std::shared_ptr<ui_channel::Channel> channel_;
};

// A new channel whose posts ask `request_drain` (the main loop's post of the drain) once each;
// `drain_here`, when given, is the drain itself, for post_here.
[[nodiscard]] std::pair<UiSender, UiReceiver> make_ui_channel(
    std::function<void()> request_drain, std::function<void()> drain_here = {});

// Sends the event and, when it was queued, asks for one drain. A disconnected channel drops the
// event and asks for nothing. Any thread, the main thread included.
void post_to_main(const UiSender& sender, UiEvent event);

// For a main-thread callback that the main loop runs for an outside event (a page's post, which
// WebKit hands over on the main thread): sends the event and drains at once, instead of asking
// the loop for a drain one turn later, so that a page's request is answered within the callback
// that brought it. The drain is the posted one's: events queued before go first, and a drain
// that finds the state held (an operation's nested loop) queues a drain-again as a posted one
// does. Without a drain of its own the channel is asked as post_to_main asks it.
void post_here(const UiSender& sender, UiEvent event);

}  // namespace kesu::desktop_shell
