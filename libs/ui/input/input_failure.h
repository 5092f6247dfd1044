// The input kernel's failures: InputFailure, the 18 typed failures of the agent's failure
// vocabulary ("input:" codes), and Failure, what a kernel operation returns on failure: an
// InputFailure, a message (platform refusals, an empty drag path, NUL in text, closure failures
// that passed through a timed wait), or the text planner's invalid-input message. Callers tell an
// InputFailure apart by its type and use the text form of everything else.
//
//   Outcome r = kernel.execute_guarded_with_preflight_and_deadline(...);
//   if (!r) {
//     if (const InputFailure* f = r.error().input()) use(f->text());   // "input:cancelled"
//     else log(r.error().text());
//   }
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace kesu::ui::live_input {

enum class InputFailureCode : std::uint32_t {
  Cancelled,
  TaskDeadlineExhausted,
  CoordinateOutOfBounds,
  CoordinateOutsideClip,
  CursorPositionMismatch,
  InputAlreadyHeld,
  CharacterRequiresTypeText,
  UnsupportedKeyboardShiftState,
  KeyboardLayoutUnavailable,
  UnsupportedKeyboardKey,
  InvalidClickCount,
  TargetProcessElevated,
  InvalidHoldDuration,
  InvalidTextInterval,
  InvalidScrollAmount,
  TextTooLong,
  PartialTextInput,
  PointerFrameTimeout,
};

// The text forms in variant order.
inline constexpr std::array<std::string_view, 18> kInputFailureTexts = {
    "input:cancelled",
    "input:task_deadline_exhausted",
    "input:coordinate_out_of_bounds",
    "input:coordinate_outside_clip",
    "input:cursor_position_mismatch",
    "input:input_already_held",
    "input:character_requires_type_text",
    "input:unsupported_keyboard_shift_state",
    "input:keyboard_layout_unavailable",
    "input:unsupported_keyboard_key",
    "input:invalid_click_count",
    "input:target_process_elevated_uipi",
    "input:invalid_hold_duration",
    "input:invalid_type_text_interval",
    "input:invalid_scroll_amount",
    "input:type_text_too_long",
    "input:partial_text_input",
    "input:pointer_frame_timeout",
};

struct InputFailure {
  InputFailureCode code = InputFailureCode::Cancelled;
  std::uint32_t accepted = 0;  // PartialTextInput only
  std::uint32_t expected = 0;

  // "input:" and the code; PartialTextInput shows no numbers.
  [[nodiscard]] std::string_view text() const {
    return kInputFailureTexts[static_cast<std::size_t>(code)];
  }
  // The variant's name; PartialTextInput shows its fields by name.
  [[nodiscard]] std::string diagnostic() const;
  bool operator==(const InputFailure&) const = default;
};

class Failure {
 public:
  struct Message {
    std::string text;
  };
  // The text planner's refusal.
  struct InvalidInput {
    std::string message;
  };

  Failure(InputFailureCode code) : value_(InputFailure{code}) {}  // NOLINT: implicit by design
  Failure(InputFailure f) : value_(f) {}                          // NOLINT
  [[nodiscard]] static Failure message(std::string text) {
    return Failure(Message{std::move(text)});
  }
  [[nodiscard]] static Failure invalid_input(std::string message) {
    return Failure(InvalidInput{std::move(message)});
  }

  [[nodiscard]] const InputFailure* input() const { return std::get_if<InputFailure>(&value_); }
  [[nodiscard]] bool is(InputFailureCode code) const {
    const auto* f = input();
    return f && f->code == code;
  }
  [[nodiscard]] std::string text() const;

 private:
  template <class V>
  explicit Failure(V v) : value_(std::move(v)) {}
  std::variant<InputFailure, Message, InvalidInput> value_;
};

using Outcome = std::expected<void, Failure>;

// The outcome that failed with `code`.
[[nodiscard]] inline Outcome fail(InputFailureCode code) {
  return std::unexpected(Failure(code));
}

inline constexpr std::string_view kAccessibilityRequired =
    "macOS Accessibility permission is required (AXIsProcessTrusted returned false)";
inline constexpr std::string_view kTextContainsNul = "text input contains NUL";

}  // namespace kesu::ui::live_input
