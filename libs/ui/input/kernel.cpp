#include "ui/input/kernel.h"

#include "platform/event_post.h"
#include "ui/input/text_input.h"

namespace kesu::ui::live_input {
namespace {

namespace ep = platform::event_post;
using action::Action;

std::vector<OwnedInput> modifiers_of(const std::vector<action::Modifier>& list) {
  std::vector<OwnedInput> out;
  out.reserve(list.size());
  for (auto m : list) out.push_back(owned_input_of(m));
  return out;
}

std::uint8_t button_of(action::MouseButton b) {
  return static_cast<std::uint8_t>(b);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += capture_common::decode_utf8_at(text, i).length) ++n;
  return n;
}

Outcome text_limits(const Action::TypeText& t) {
  const bool interval = t.interval_ms && *t.interval_ms > 0;
  if (interval && *t.interval_ms > kMaxIntervalMs)
    return fail(InputFailureCode::InvalidTextInterval);
  if (scalar_count(t.text) > kMaxTextCharacters) return fail(InputFailureCode::TextTooLong);
  if (!interval) {
    if (auto r = ensure_no_modifier_keys_down(); !r) return r;
  }
  if (t.text.find('\0') != std::string::npos)
    return std::unexpected(Failure::message(std::string(kTextContainsNul)));
  if (interval) return ensure_no_modifier_keys_down();
  return {};
}

Outcome hold_limit(std::uint64_t ms) {
  if (ms < 1 || ms > kMaxHoldMs) return fail(InputFailureCode::InvalidHoldDuration);
  return {};
}

struct Run {
  Sequence& seq;
  MacInputBackend& backend;

  Outcome operator()(const Action::ClickAt& a) {
    return click_sequence(seq, a.x, a.y, 0, 1, {}, std::nullopt);
  }
  Outcome operator()(const Action::DoubleClickAt& a) {
    return click_sequence(seq, a.x, a.y, 0, 2, {}, std::nullopt);
  }
  Outcome operator()(const Action::MoveTo& a) {
    if (auto r = check_cancelled(seq.guard); !r) return r;
    if (auto r = backend.validate_point(a.x, a.y); !r) return r;
    if (auto r = ensure_no_buttons_down(); !r) return r;
    return move_step(seq, a.x, a.y);
  }
  Outcome operator()(const Action::DragPath& a) { return drag(a.points, 0, {}); }
  Outcome operator()(const Action::TypeText& a) {
    if (auto r = text_limits(a); !r) return r;
    if (a.interval_ms && *a.interval_ms > 0)
      return interval_typing(seq, a.text, std::chrono::milliseconds(*a.interval_ms));
    return type_segments(seq, a.text);
  }
  Outcome operator()(const Action::PressKey& a) {
    return key_sequence(seq, owned_input_of(a.key), {}, std::nullopt);
  }
  Outcome operator()(const Action::PressModifiedKey& a) {
    return key_sequence(seq, owned_input_of(a.key), modifiers_of(a.modifiers), std::nullopt);
  }
  Outcome operator()(const Action::MouseClickAt& a) {
    return click_sequence(seq, a.x, a.y, button_of(a.button), a.clicks, modifiers_of(a.modifiers),
                          std::nullopt);
  }
  Outcome operator()(const Action::MouseDragPath& a) {
    return drag(a.points, button_of(a.button), modifiers_of(a.modifiers));
  }
  Outcome operator()(const Action::Scroll& a) {
    auto within = [](std::int32_t v) { return v >= -kMaxScroll && v <= kMaxScroll; };
    if (!within(a.horizontal) || !within(a.vertical) || (a.horizontal == 0 && a.vertical == 0))
      return fail(InputFailureCode::InvalidScrollAmount);
    if (auto r = check_cancelled(seq.guard); !r) return r;
    if (auto r = backend.validate_point(a.x, a.y); !r) return r;
    if (auto r = ensure_no_modifier_keys_down(); !r) return r;
    if (auto r = ensure_no_buttons_down(); !r) return r;
    return scroll_sequence(seq, a.x, a.y, a.horizontal, a.vertical, modifiers_of(a.modifiers));
  }
  Outcome operator()(const Action::HoldKey& a) {
    if (auto r = hold_limit(a.duration_ms); !r) return r;
    return key_sequence(seq, owned_input_of(a.key), modifiers_of(a.modifiers),
                        std::chrono::milliseconds(a.duration_ms));
  }
  Outcome operator()(const Action::HoldMouseAt& a) {
    if (auto r = hold_limit(a.duration_ms); !r) return r;
    return click_sequence(seq, a.x, a.y, button_of(a.button), 1, modifiers_of(a.modifiers),
                          std::chrono::milliseconds(a.duration_ms));
  }

  Outcome drag(const std::vector<action::Point>& points, std::uint8_t button,
               const std::vector<OwnedInput>& modifiers) {
    std::vector<std::pair<std::int32_t, std::int32_t>> path;
    path.reserve(points.size());
    for (const auto& p : points) path.emplace_back(p.x, p.y);
    return drag_sequence(seq, path, button, modifiers);
  }
};

}  // namespace

OwnedInput owned_input_of(action::Key key) {
  if (auto named = key.named()) return OwnedInput::named(static_cast<std::uint32_t>(*named));
  return {OwnedInput::kCharacter, key.code()};
}

OwnedInput owned_input_of(action::Modifier m) {
  switch (m) {
    case action::Modifier::Alt:
      return OwnedInput::named(0);
    case action::Modifier::Control:
      return OwnedInput::named(3);
    case action::Modifier::Meta:
      return OwnedInput::named(23);
    case action::Modifier::Shift:
      return OwnedInput::named(27);
  }
  return OwnedInput::named(27);
}

std::expected<Kernel, Failure> Kernel::create() {
  auto& post = ep::event_post();
  auto source = post.create_source(ep::SourceState::hid_system);
  if (!source) source = post.create_source(ep::SourceState::combined_session);
  if (!source) return std::unexpected(Failure::message("CGEventSourceCreate returned null"));
  source->set_local_events_suppression_interval(0.0);
  source->set_user_data(kSyntheticEventTag);
  post.associate_mouse_and_cursor(true);
  return Kernel(std::make_unique<MacInputBackend>(std::move(source)));
}

Outcome Kernel::execute_guarded_with_preflight_and_deadline(
    const action::Action& action, const std::atomic<bool>& cancelled, Preflight once_preflight,
    Preflight each_preflight, std::function<void()> boundary, Deadline deadline) {
  if (!each_preflight) each_preflight = [] { return Outcome{}; };
  ExecutionGuard guard{*backend_, cancelled, each_preflight, std::move(once_preflight), {}, {}};
  if (auto r = check_cancelled(guard); !r) return r;
  if (deadline && Clock::now() >= *deadline) return fail(InputFailureCode::TaskDeadlineExhausted);
  BoundarySlot slot(std::move(boundary));
  Sequence seq{guard, slot, deadline};
  if (auto r = std::visit(Run{seq, *backend_}, action.kind); !r) return r;
  if (deadline && (seq.overrun || Clock::now() >= *deadline))
    return fail(InputFailureCode::TaskDeadlineExhausted);
  return check_cancelled(guard);
}

}  // namespace kesu::ui::live_input
