#include "desktop-shell/app/ui_event.h"

namespace kesu::desktop_shell {

std::uint8_t ui_event_tag(const UiEvent& event) {
  if (const auto* page = std::get_if<ui_events::PageMessage>(&event)) {
    return static_cast<std::uint8_t>(page->message.index());
  }
  return static_cast<std::uint8_t>(67 + event.index());
}

std::optional<UiEvent> UiSender::send(UiEvent event) const {
  std::lock_guard lock(channel_->mutex);
  if (!channel_->receiver_alive) return event;
  channel_->events.push_back(std::move(event));
  return std::nullopt;
}

void UiSender::request_drain() const {
  if (channel_->request_drain) channel_->request_drain();
}

bool UiSender::drain_here() const {
  if (!channel_->drain_here) return false;
  channel_->drain_here();
  return true;
}

UiReceiver& UiReceiver::operator=(UiReceiver&& other) noexcept {
  if (this != &other) {
    disconnect();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

UiReceiver::~UiReceiver() {
  disconnect();
}

void UiReceiver::disconnect() {
  if (!channel_) return;
  std::deque<UiEvent> dropped;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    dropped.swap(channel_->events);
  }
  channel_.reset();
}

std::optional<UiEvent> UiReceiver::try_receive() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->events.empty()) return std::nullopt;
  UiEvent event = std::move(channel_->events.front());
  channel_->events.pop_front();
  return event;
}

std::pair<UiSender, UiReceiver> make_ui_channel(std::function<void()> request_drain,
                                                std::function<void()> drain_here) {
  auto channel = std::make_shared<ui_channel::Channel>();
  channel->request_drain = std::move(request_drain);
  channel->drain_here = std::move(drain_here);
  return {UiSender(channel), UiReceiver(channel)};
}

void post_to_main(const UiSender& sender, UiEvent event) {
  if (sender.send(std::move(event))) return;  // disconnected: dropped
  sender.request_drain();
}

void post_here(const UiSender& sender, UiEvent event) {
  if (sender.send(std::move(event))) return;  // disconnected: dropped
  if (!sender.drain_here()) sender.request_drain();
}

}  // namespace kesu::desktop_shell
