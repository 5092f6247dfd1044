#include "ui/input/input_failure.h"

namespace kesu::ui::live_input {
namespace {

constexpr std::array<std::string_view, 18> kNames = {
    "Cancelled",
    "TaskDeadlineExhausted",
    "CoordinateOutOfBounds",
    "CoordinateOutsideClip",
    "CursorPositionMismatch",
    "InputAlreadyHeld",
    "CharacterRequiresTypeText",
    "UnsupportedKeyboardShiftState",
    "KeyboardLayoutUnavailable",
    "UnsupportedKeyboardKey",
    "InvalidClickCount",
    "TargetProcessElevated",
    "InvalidHoldDuration",
    "InvalidTextInterval",
    "InvalidScrollAmount",
    "TextTooLong",
    "PartialTextInput",
    "PointerFrameTimeout",
};

}  // namespace

std::string InputFailure::diagnostic() const {
  std::string name(kNames[static_cast<std::size_t>(code)]);
  if (code != InputFailureCode::PartialTextInput) return name;
  return name + " { accepted: " + std::to_string(accepted) +
         ", expected: " + std::to_string(expected) + " }";
}

std::string Failure::text() const {
  if (const auto* f = std::get_if<InputFailure>(&value_)) return std::string(f->text());
  if (const auto* m = std::get_if<Message>(&value_)) return m->text;
  return std::get<InvalidInput>(value_).message;
}

}  // namespace kesu::ui::live_input
