// The input sequences: the step lists that turn one action into backend calls (moves, presses,
// releases, waits, verifications, text), with the duties every sequence keeps: what it pressed is
// released again in reverse press order on success and on failure; nothing the user already
// holds is pressed; the cancellation flag and the caller's pre-flights get a say before every
// posting step; the pointer is confirmed at its target before a button goes down.
//
//   ExecutionGuard guard{backend, cancelled, each_preflight, std::move(once_preflight)};
//   Sequence seq{guard, boundary, deadline};
//   Outcome r = click_sequence(seq, x, y, 0, 1, {}, std::nullopt);
//
// A sequence with a deadline refuses every press, move, segment and wheel event once the
// deadline has passed, cuts its waits at the deadline and marks the overrun; releases ignore it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/input/macos_input.h"

namespace kesu::ui::live_input {

using Preflight = std::function<Outcome()>;

// The context of one kernel call.
struct ExecutionGuard {
  InputBackend& backend;
  const std::atomic<bool>& cancelled;
  Preflight& each_preflight;
  Preflight once_preflight;  // empty once taken (or when none was given)
  std::vector<OwnedInput> held;
  std::optional<std::string> failure_note;
};

struct Sequence {
  ExecutionGuard& guard;
  BoundarySlot& boundary;
  Deadline deadline;
  bool overrun = false;
};

// Cancelled, else the failure note as a message, else success.
[[nodiscard]] Outcome check_cancelled(const ExecutionGuard& guard);
// Fails with InputAlreadyHeld when one of the eight modifier keys or buttons 0..4 is down.
[[nodiscard]] Outcome ensure_no_modifier_keys_down();
[[nodiscard]] Outcome ensure_no_buttons_down();
// Waits `duration` in slices of at most 10 ms, testing the cancellation and the pre-flights
// before each; a failure becomes the failure note and ends the wait.
void sleep_with_checks(ExecutionGuard& guard, std::chrono::nanoseconds duration);

using Hold = std::optional<std::chrono::milliseconds>;

[[nodiscard]] Outcome click_sequence(Sequence& seq, std::int32_t x, std::int32_t y,
                                     std::uint8_t button, std::uint8_t clicks,
                                     const std::vector<OwnedInput>& modifiers, Hold hold);
[[nodiscard]] Outcome drag_sequence(
    Sequence& seq, const std::vector<std::pair<std::int32_t, std::int32_t>>& points,
    std::uint8_t button, const std::vector<OwnedInput>& modifiers);
[[nodiscard]] Outcome move_step(Sequence& seq, std::int32_t x, std::int32_t y,
                                MoveAwaited awaited = MoveAwaited::yes);
[[nodiscard]] Outcome scroll_sequence(Sequence& seq, std::int32_t x, std::int32_t y,
                                      std::int32_t horizontal, std::int32_t vertical,
                                      const std::vector<OwnedInput>& modifiers);
[[nodiscard]] Outcome key_sequence(Sequence& seq, OwnedInput key,
                                   const std::vector<OwnedInput>& modifiers, Hold hold);
// Whole-text typing: the text cut into runs, tabs and line breaks, each typed as one segment.
[[nodiscard]] Outcome type_segments(Sequence& seq, std::string_view text);
// One character at a time (a carriage return with its line feed as one), `interval` apart.
[[nodiscard]] Outcome interval_typing(Sequence& seq, std::string_view text,
                                      std::chrono::milliseconds interval);

// The key sequence of a tab (29) or enter (7) inside a text segment: no cancellation test, no
// pre-flight, its own list; presses test the deadline, releases ignore it.
[[nodiscard]] Outcome text_key_sequence(InputBackend& backend, std::uint32_t named,
                                        BoundarySlot& boundary, Deadline deadline);

}  // namespace kesu::ui::live_input
