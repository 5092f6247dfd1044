// The stand-in of the global shortcuts (global_hotkeys.h): a registry of the shortcuts held, one
// JSON line per change to a sink, presses made by the test, and refusals it scripts.
//
//   {"effect":"hotkey_register","id":2,"key_code":5,"modifiers":4608,"ok":true}
//   {"effect":"hotkey_unregister","id":2}
//   {"effect":"hotkey_press","id":2,"held":false}   (nobody holds it: it reaches other programs)
//
//   sim::GlobalHotkeys hotkeys(sink);
//   hotkeys.refuse(11, kControl | kOption);   // as if another program held Ctrl+Option+B
//   hotkeys.press(2);                         // the handler hears 2 while id 2 is held
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/global_hotkeys.h"

namespace kesu::platform::sim {

class GlobalHotkeys final : public global_hotkeys::GlobalHotkeys {
 public:
  using Sink = std::function<void(const std::string& line)>;
  explicit GlobalHotkeys(Sink sink = {}) : sink_(std::move(sink)) {}

  bool on_pressed(std::function<void(std::optional<std::uint32_t>)> handler) override;
  std::unique_ptr<global_hotkeys::Registration> register_hotkey(std::uint16_t key_code,
                                                                std::uint32_t modifiers,
                                                                std::uint32_t id) override;

  // Registrations of this key and these modifiers fail from now on.
  void refuse(std::uint16_t key_code, std::uint32_t modifiers) {
    refused_.insert({key_code, modifiers});
  }
  // A press of the shortcut registered with `id` (none: a report without an identifier, which
  // needs some shortcut held); true when the handler heard it.
  bool press(std::optional<std::uint32_t> id);
  // How many registrations of that identifier are held.
  [[nodiscard]] int held(std::uint32_t id) const;

 private:
  friend class SimRegistration;
  void release(std::uint64_t serial, std::uint32_t id);
  void emit(const std::string& line) const {
    if (sink_) sink_(line);
  }

  Sink sink_;
  std::function<void(std::optional<std::uint32_t>)> handler_;
  std::set<std::pair<std::uint16_t, std::uint32_t>> refused_;
  std::map<std::uint64_t, std::uint32_t> held_;  // serial to id
  std::uint64_t next_ = 1;
};

}  // namespace kesu::platform::sim
