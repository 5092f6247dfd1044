#include "device-link/protocol/action_json.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace kesu::device_link::protocol {

using kesu::action::Action;

// The JSON names are the model's names, in the model's order.
static_assert(std::ranges::equal(json_enum(base::json::For<kesu::action::Modifier>{}).names,
                                 kesu::action::kModifierNames));
static_assert(std::ranges::equal(json_enum(base::json::For<kesu::action::MouseButton>{}).names,
                                 kesu::action::kMouseButtonNames));

Action to_action(ActionForm&& form) {
  return std::visit(
      []<class K>(K&& kind) -> Action {
        using T = std::remove_cvref_t<K>;
        if constexpr (std::is_same_v<T, ClickAtForm>) {
          return Action{Action::ClickAt{kind.x, kind.y}};
        } else if constexpr (std::is_same_v<T, PressKeyForm>) {
          return Action{Action::PressKey{kind.key}};
        } else if constexpr (std::is_same_v<T, PressModifiedKeyForm>) {
          return Action{Action::PressModifiedKey{std::move(kind.modifiers), kind.key}};
        } else if constexpr (std::is_same_v<T, HoldKeyForm>) {
          return Action{Action::HoldKey{kind.key, std::move(kind.modifiers), kind.duration_ms}};
        } else {
          return Action{std::move(kind)};
        }
      },
      static_cast<base::json::VariantOf<ActionForm>&&>(form));
}

ActionForm to_form(const Action& action) {
  return std::visit(
      []<class K>(const K& kind) -> ActionForm {
        if constexpr (std::is_same_v<K, Action::ClickAt>) {
          return ClickAtForm{kind.x, kind.y};
        } else if constexpr (std::is_same_v<K, Action::PressKey>) {
          return PressKeyForm{kind.key};
        } else if constexpr (std::is_same_v<K, Action::PressModifiedKey>) {
          return PressModifiedKeyForm{kind.modifiers, kind.key};
        } else if constexpr (std::is_same_v<K, Action::HoldKey>) {
          return HoldKeyForm{kind.key, kind.modifiers, kind.duration_ms};
        } else {
          return kind;
        }
      },
      action.kind);
}

}  // namespace kesu::device_link::protocol
