// The input kernel: the device agent's one entry point for turning an Action into synthetic mouse
// and keyboard events. It checks the action's limits, runs the action's sequence through its
// event backend, runs the caller's pre-flights before every posting step, tells the caller (the
// boundary) the moment the first event is about to be posted, keeps to the deadline and returns
// success or exactly one failure.
//
//   auto kernel = Kernel::create();                     // once per input worker
//   if (!kernel) stop(kernel.error().text());           // "CGEventSourceCreate returned null"
//   Outcome r = kernel->execute_guarded_with_preflight_and_deadline(
//       action, input_paused, once_preflight, each_preflight, boundary, deadline);
//
// A kernel is used by one thread at a time; a call blocks its thread until the sequence is over.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "action/action.h"
#include "ui/input/input_sequence.h"
#include "ui/input/macos_input.h"

namespace kesu::ui::live_input {

inline constexpr std::size_t kMaxTextCharacters = 4096;
inline constexpr std::uint64_t kMaxIntervalMs = 10000;
inline constexpr std::uint64_t kMaxHoldMs = 10000;
inline constexpr std::int32_t kMaxScroll = 100;

// An action's key as an input: a scalar as a character, a named key by its index.
[[nodiscard]] OwnedInput owned_input_of(action::Key key);
[[nodiscard]] OwnedInput owned_input_of(action::Modifier modifier);

class Kernel {
 public:
  // Fails with the message "CGEventSourceCreate returned null" when no event source can be made.
  [[nodiscard]] static std::expected<Kernel, Failure> create();

  // Runs one action: `once_preflight` (optional) runs at most once before the first posting
  // step, `each_preflight` before every posting step, `boundary` (optional) at most once just
  // before the first event is posted.
  [[nodiscard]] Outcome execute_guarded_with_preflight_and_deadline(
      const action::Action& action, const std::atomic<bool>& cancelled, Preflight once_preflight,
      Preflight each_preflight, std::function<void()> boundary, Deadline deadline);

  [[nodiscard]] MacInputBackend& backend() { return *backend_; }

 private:
  explicit Kernel(std::unique_ptr<MacInputBackend> backend) : backend_(std::move(backend)) {}
  std::unique_ptr<MacInputBackend> backend_;
};

}  // namespace kesu::ui::live_input
