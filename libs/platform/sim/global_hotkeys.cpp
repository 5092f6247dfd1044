#include "platform/sim/global_hotkeys.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kesu::platform::sim {

class SimRegistration final : public global_hotkeys::Registration {
 public:
  SimRegistration(GlobalHotkeys& owner, std::uint64_t serial, std::uint32_t id)
      : owner_(owner), serial_(serial), id_(id) {}
  ~SimRegistration() override { owner_.release(serial_, id_); }

 private:
  GlobalHotkeys& owner_;
  std::uint64_t serial_;
  std::uint32_t id_;
};

bool GlobalHotkeys::on_pressed(std::function<void(std::optional<std::uint32_t>)> handler) {
  handler_ = std::move(handler);
  return true;
}

std::unique_ptr<global_hotkeys::Registration> GlobalHotkeys::register_hotkey(
    std::uint16_t key_code, std::uint32_t modifiers, std::uint32_t id) {
  const bool ok = !refused_.contains({key_code, modifiers});
  emit(nlohmann::json{{"effect", "hotkey_register"},
                      {"id", id},
                      {"key_code", key_code},
                      {"modifiers", modifiers},
                      {"ok", ok}}
           .dump());
  if (!ok) return nullptr;
  const std::uint64_t serial = next_++;
  held_[serial] = id;
  return std::make_unique<SimRegistration>(*this, serial, id);
}

void GlobalHotkeys::release(std::uint64_t serial, std::uint32_t id) {
  held_.erase(serial);
  emit(nlohmann::json{{"effect", "hotkey_unregister"}, {"id", id}}.dump());
}

int GlobalHotkeys::held(std::uint32_t id) const {
  return static_cast<int>(
      std::count_if(held_.begin(), held_.end(), [id](const auto& h) { return h.second == id; }));
}

bool GlobalHotkeys::press(std::optional<std::uint32_t> id) {
  const bool taken = id ? held(*id) > 0 : !held_.empty();
  emit(nlohmann::json{{"effect", "hotkey_press"},
                      {"id", id ? nlohmann::json(*id) : nlohmann::json()},
                      {"held", taken}}
           .dump());
  if (!taken || !handler_) return false;
  handler_(id);
  return true;
}

}  // namespace kesu::platform::sim
