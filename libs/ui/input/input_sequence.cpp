#include "ui/input/input_sequence.h"

#include <algorithm>
#include <thread>

#include "platform/event_post.h"
#include "ui/input/text_input.h"

namespace kesu::ui::live_input {
namespace {

namespace ep = platform::event_post;
constexpr auto kSlice = std::chrono::milliseconds(10);

Outcome check_deadline(const Sequence& seq) {
  if (seq.deadline && (seq.overrun || deadline_passed(*seq.deadline)))
    return fail(InputFailureCode::TaskDeadlineExhausted);
  return {};
}

Outcome run_preflights(ExecutionGuard& g) {
  if (g.once_preflight) {
    auto once = std::move(g.once_preflight);
    g.once_preflight = nullptr;
    if (auto r = once(); !r) return r;
  }
  return g.each_preflight();
}

bool key_or_twin_down(std::uint16_t code) {
  auto& post = ep::event_post();
  if (post.key_state(code)) return true;
  auto twin = twin_key_code(code);
  return twin && post.key_state(*twin);
}

bool in_list(const std::vector<OwnedInput>& list, const OwnedInput& input) {
  return std::ranges::any_of(list, [&](const OwnedInput& o) { return o.same_as(input); });
}
void remove_all(std::vector<OwnedInput>& list, const OwnedInput& input) {
  std::erase_if(list, [&](const OwnedInput& o) { return o.same_as(input); });
}

Outcome backend_post(InputBackend& backend, const OwnedInput& input, bool release,
                     BoundarySlot& boundary) {
  if (input.is_mouse())
    return backend.button_event_with_boundary(static_cast<std::uint8_t>(input.code & 0xff), release,
                                              boundary);
  return backend.key_event_with_boundary(input, release, boundary);
}

bool never_pressed(const Failure& f) {
  return f.is(InputFailureCode::TaskDeadlineExhausted) ||
         f.is(InputFailureCode::TargetProcessElevated);
}

Outcome post_input(Sequence& seq, const OwnedInput& input, bool release) {
  auto& g = seq.guard;
  if (!release) {
    if (auto r = check_deadline(seq); !r) return r;
    if (auto r = check_cancelled(g); !r) return r;
    if (auto r = run_preflights(g); !r) return r;
    if (!in_list(g.held, input)) g.held.push_back(input);
  } else if (!in_list(g.held, input)) {
    return {};
  }
  auto r = backend_post(g.backend, input, release, seq.boundary);
  if (release && r) remove_all(g.held, input);
  if (!release && !r && never_pressed(r.error())) remove_all(g.held, input);
  return r;
}

// What one sequence pressed, in press order; released last to first when dropped with entries.
class PressedInputs {
 public:
  explicit PressedInputs(Sequence& seq) : seq_(seq) {}
  PressedInputs(const PressedInputs&) = delete;
  PressedInputs& operator=(const PressedInputs&) = delete;
  ~PressedInputs() {
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) (void)post_input(seq_, *it, true);
  }

  Outcome press(const OwnedInput& input) {
    if (in_list(list_, input)) return {};
    if (input.is_mouse()) {
      if (ep::event_post().button_state(input.code & 0xff))
        return fail(InputFailureCode::InputAlreadyHeld);
    } else {
      auto code = resolve_key_code(input);
      if (!code) return fail(InputFailureCode::UnsupportedKeyboardKey);
      auto& post = ep::event_post();
      const bool left_modifier = *code == 55 || *code == 56 || *code == 58 || *code == 59;
      if (post.key_state(*code) || (left_modifier && post.key_state(*twin_key_code(*code))))
        return fail(InputFailureCode::InputAlreadyHeld);
    }
    if (auto r = check_deadline(seq_); !r) return r;
    list_.push_back(input);
    auto r = post_input(seq_, input, false);
    if (!r && never_pressed(r.error())) remove_all(list_, input);
    return r;
  }

  Outcome release(const OwnedInput& input) {
    if (!in_list(list_, input)) return {};
    auto r = post_input(seq_, input, true);
    if (r) remove_all(list_, input);
    return r;
  }

  Outcome release_all() {
    Outcome first;
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
      auto r = post_input(seq_, *it, true);
      if (!r && first) first = std::move(r);
      if (r) it->kind = kReleased;
    }
    std::erase_if(list_, [](const OwnedInput& o) { return o.kind == kReleased; });
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) (void)post_input(seq_, *it, true);
    list_.clear();
    return first;
  }

 private:
  static constexpr std::uint32_t kReleased = 0xfffffffe;
  Sequence& seq_;
  std::vector<OwnedInput> list_;
};

Outcome verify_step(Sequence& seq, std::int32_t x, std::int32_t y) {
  if (auto r = check_cancelled(seq.guard); !r) return r;
  return seq.guard.backend.verify_point(x, y);
}

Outcome pointer_wait(Sequence& seq) {
  auto& g = seq.guard;
  auto stop = [&g] { return g.cancelled.load(); };
  if (!seq.deadline) return g.backend.pointer_shown_with_deadline(stop, std::nullopt);
  if (auto r = check_deadline(seq); !r) return r;
  if (auto r = g.backend.pointer_shown_with_deadline(stop, seq.deadline); !r) return r;
  return check_deadline(seq);
}

// A wait cut to the time left before the deadline (zero once it has passed); a cut marks the
// overrun.
std::chrono::nanoseconds cut_to_deadline(Sequence& seq, std::chrono::nanoseconds wait) {
  if (!seq.deadline) return wait;
  const auto left = *seq.deadline - Clock::now();
  const auto bounded = left > Clock::duration::zero()
                           ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                           : std::chrono::nanoseconds::zero();
  if (bounded >= wait) return wait;
  seq.overrun = true;
  return bounded;
}

void hold_wait(Sequence& seq, std::chrono::milliseconds duration) {
  const auto wait = cut_to_deadline(seq, duration);
  if (wait > std::chrono::nanoseconds::zero()) sleep_with_checks(seq.guard, wait);
}

Outcome press_modifiers(PressedInputs& pressed, const std::vector<OwnedInput>& modifiers) {
  for (const auto& m : modifiers) {
    if (auto r = pressed.press(m); !r) return r;
  }
  return {};
}

}  // namespace

Outcome check_cancelled(const ExecutionGuard& g) {
  if (g.cancelled.load()) return fail(InputFailureCode::Cancelled);
  if (g.failure_note) return std::unexpected(Failure::message(*g.failure_note));
  return {};
}

Outcome ensure_no_modifier_keys_down() {
  auto& post = ep::event_post();
  for (auto code : kModifierKeyCodes) {
    if (post.key_state(code)) return fail(InputFailureCode::InputAlreadyHeld);
  }
  return {};
}

Outcome ensure_no_buttons_down() {
  auto& post = ep::event_post();
  for (std::uint32_t b = 0; b < 5; ++b) {
    if (post.button_state(b)) return fail(InputFailureCode::InputAlreadyHeld);
  }
  return {};
}

void sleep_with_checks(ExecutionGuard& g, std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  const auto end = Clock::now() + duration;
  for (;;) {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return;
    Outcome r = check_cancelled(g);
    if (r) r = run_preflights(g);
    if (!r) {
      g.failure_note = r.error().text();
      return;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kSlice));
  }
}

Outcome move_step(Sequence& seq, std::int32_t x, std::int32_t y, MoveAwaited awaited) {
  if (auto r = check_deadline(seq); !r) return r;
  if (auto r = check_cancelled(seq.guard); !r) return r;
  if (auto r = run_preflights(seq.guard); !r) return r;
  return seq.guard.backend.move_to_with_boundary(x, y, seq.boundary, awaited);
}

Outcome click_sequence(Sequence& seq, std::int32_t x, std::int32_t y, std::uint8_t button,
                       std::uint8_t clicks, const std::vector<OwnedInput>& modifiers, Hold hold) {
  if (clicks != 1 && clicks != 2) return fail(InputFailureCode::InvalidClickCount);
  if (auto r = check_cancelled(seq.guard); !r) return r;
  if (auto r = seq.guard.backend.validate_point(x, y); !r) return r;
  if (auto r = ensure_no_modifier_keys_down(); !r) return r;
  if (auto r = ensure_no_buttons_down(); !r) return r;
  if (auto r = move_step(seq, x, y); !r) return r;
  if (auto r = pointer_wait(seq); !r) return r;
  PressedInputs pressed(seq);
  if (auto r = press_modifiers(pressed, modifiers); !r) return r;
  const auto mouse = OwnedInput::mouse(button);
  for (std::uint8_t i = 0; i < clicks; ++i) {
    if (auto r = verify_step(seq, x, y); !r) return r;
    if (auto r = pressed.press(mouse); !r) return r;
    if (hold) {
      if (seq.deadline) {
        hold_wait(seq, *hold);
      } else {
        sleep_with_checks(seq.guard, *hold);
      }
      auto verified = verify_step(seq, x, y);
      if (auto r = pressed.release(mouse); !r) return r;
      if (!verified) return verified;
    } else if (auto r = pressed.release(mouse); !r) {
      return r;
    }
  }
  return pressed.release_all();
}

Outcome drag_sequence(Sequence& seq,
                      const std::vector<std::pair<std::int32_t, std::int32_t>>& points,
                      std::uint8_t button, const std::vector<OwnedInput>& modifiers) {
  if (points.empty()) return std::unexpected(Failure::message("drag path is empty"));
  if (auto r = check_cancelled(seq.guard); !r) return r;
  if (auto r = seq.guard.backend.validate_path(points); !r) return r;
  if (auto r = ensure_no_modifier_keys_down(); !r) return r;
  if (auto r = ensure_no_buttons_down(); !r) return r;
  const auto [fx, fy] = points.front();
  if (auto r = move_step(seq, fx, fy); !r) return r;
  if (auto r = pointer_wait(seq); !r) return r;
  PressedInputs pressed(seq);
  if (auto r = press_modifiers(pressed, modifiers); !r) return r;
  if (auto r = verify_step(seq, fx, fy); !r) return r;
  const auto mouse = OwnedInput::mouse(button);
  if (auto r = pressed.press(mouse); !r) return r;
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (auto r = move_step(seq, points[i].first, points[i].second, MoveAwaited::no); !r) return r;
  }
  const auto [lx, ly] = points.back();
  if (auto r = verify_step(seq, lx, ly); !r) return r;
  if (auto r = pressed.release(mouse); !r) return r;
  return pressed.release_all();
}

Outcome scroll_sequence(Sequence& seq, std::int32_t x, std::int32_t y, std::int32_t horizontal,
                        std::int32_t vertical, const std::vector<OwnedInput>& modifiers) {
  if (auto r = move_step(seq, x, y); !r) return r;
  if (auto r = pointer_wait(seq); !r) return r;
  PressedInputs pressed(seq);
  if (auto r = press_modifiers(pressed, modifiers); !r) return r;
  if (auto r = verify_step(seq, x, y); !r) return r;
  for (const auto& [h, v] : {std::pair{horizontal, 0}, std::pair{0, vertical}}) {
    if (h == 0 && v == 0) continue;
    if (auto r = check_deadline(seq); !r) return r;
    if (auto r = check_cancelled(seq.guard); !r) return r;
    if (auto r = run_preflights(seq.guard); !r) return r;
    if (auto r = seq.guard.backend.scroll_with_boundary(h, v, seq.boundary); !r) return r;
  }
  return pressed.release_all();
}

Outcome key_sequence(Sequence& seq, OwnedInput key, const std::vector<OwnedInput>& modifiers,
                     Hold hold) {
  auto plan = seq.guard.backend.key_plan(key);
  if (!plan) return std::unexpected(plan.error());
  if (auto r = ensure_no_modifier_keys_down(); !r) return r;
  auto code = resolve_key_code(plan->key);
  if (!code) return fail(InputFailureCode::UnsupportedKeyboardKey);
  if (key_or_twin_down(*code)) return fail(InputFailureCode::InputAlreadyHeld);
  PressedInputs pressed(seq);
  if (auto r = press_modifiers(pressed, modifiers); !r) return r;
  if (auto r = press_modifiers(pressed, plan->modifiers); !r) return r;
  if (auto r = pressed.press(plan->key); !r) return r;
  if (hold) {
    if (seq.deadline) {
      hold_wait(seq, *hold);
    } else {
      sleep_with_checks(seq.guard, *hold);
    }
  }
  if (auto r = pressed.release(plan->key); !r) return r;
  return pressed.release_all();
}

Outcome type_segments(Sequence& seq, std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(Failure::message(std::string(kTextContainsNul)));
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end;
    const char c = text[pos];
    if (c == '\t' || c == '\n') {
      end = pos + 1;
    } else if (c == '\r') {
      end = pos + 1 < text.size() && text[pos + 1] == '\n' ? pos + 2 : pos + 1;
    } else {
      end = text.find_first_of("\t\n\r", pos);
      if (end == std::string_view::npos) end = text.size();
    }
    const auto segment = text.substr(pos, end - pos);
    pos = end;
    if (seq.deadline && deadline_passed(*seq.deadline))
      return fail(InputFailureCode::TaskDeadlineExhausted);
    if (auto r = check_cancelled(seq.guard); !r) return r;
    if (auto r = run_preflights(seq.guard); !r) return r;
    if (auto r =
            seq.guard.backend.text_with_boundary_and_deadline(segment, seq.boundary, seq.deadline);
        !r)
      return r;
  }
  return {};
}

Outcome interval_typing(Sequence& seq, std::string_view text, std::chrono::milliseconds interval) {
  bool first = true;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = capture_common::decode_utf8_at(text, pos).length;
    if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') len = 2;
    const auto unit = text.substr(pos, len);
    pos += len;
    if (!first) sleep_with_checks(seq.guard, cut_to_deadline(seq, interval));
    first = false;
    if (auto r = check_deadline(seq); !r) return r;
    if (auto r = type_segments(seq, unit); !r) return r;
  }
  return {};
}

Outcome text_key_sequence(InputBackend& backend, std::uint32_t named, BoundarySlot& boundary,
                          Deadline deadline) {
  const auto key = OwnedInput::named(named);
  if (auto r = ensure_no_modifier_keys_down(); !r) return r;
  auto code = resolve_key_code(key);
  if (!code) return fail(InputFailureCode::UnsupportedKeyboardKey);
  if (key_or_twin_down(*code)) return fail(InputFailureCode::InputAlreadyHeld);
  if (deadline && deadline_passed(*deadline)) return fail(InputFailureCode::TaskDeadlineExhausted);
  if (auto r = backend.key_event_with_boundary(key, false, boundary); !r) {
    if (!never_pressed(r.error())) (void)backend.key_event_with_boundary(key, true, boundary);
    return r;
  }
  return backend.key_event_with_boundary(key, true, boundary);
}

}  // namespace kesu::ui::live_input
