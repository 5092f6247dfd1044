// JSON forms of the action model: how an action and a decision region arrive inside an action
// command, and the one form they are written back in for the command's canonical text.
//
// Including this header makes kesu::action::Action, Point, Modifier, MouseButton, Key and
// DecisionRegion readable and writable by the strict record library:
//
//   auto action = base::json::read<kesu::action::Action>(R"({"x":5,"type":"move_to","y":-7})");
//   std::string text = base::json::write(*action);   // {"type":"move_to","x":5,"y":-7}
//
// Readers accept an action as an object tagged by "type" (a tag name or its index 0 to 11) or
// as an array [tag, members...]; a point or a region as an object or an array of its members;
// a button or a modifier as its name or as a one-member object {"left":null} / {"left":{}}; a
// key as a canonical key name or one Unicode scalar. Unknown and repeated members are refused.
// Writers produce only the object forms, names as strings, and leave absent optionals out, so
// reading a written text and writing it again gives the same bytes. The readers check shape,
// types and integer ranges only; DecisionRegion::validate and the action gate check the values.
//
// The action library itself knows nothing of JSON: the descriptions below are declared in the
// action model's namespace only so that the record library finds them by argument lookup.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "action/action.h"
#include "base/json/record.h"

namespace kesu::device_link::protocol {

// Kinds as the reader fills them where the model's own type cannot be built empty: a Key has no
// default, and the compiler deems Action::ClickAt not default-constructible (its member
// initialisers are not yet parsed when Action::Kind is completed), which a variant's first
// alternative must be.
struct ClickAtForm {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct PressKeyForm {
  kesu::action::Key key = kesu::action::NamedKey::Alt;
};
struct PressModifiedKeyForm {
  std::vector<kesu::action::Modifier> modifiers;
  kesu::action::Key key = kesu::action::NamedKey::Alt;
};
struct HoldKeyForm {
  kesu::action::Key key = kesu::action::NamedKey::Alt;
  std::vector<kesu::action::Modifier> modifiers;
  std::uint64_t duration_ms = 0;
};

}  // namespace kesu::device_link::protocol

// Keys and rectangles have forms of their own (a string; an array of exactly four integers).
template <>
struct kesu::base::json::Codec<kesu::action::Key> {
  static constexpr bool has_secret = false;
  static std::string_view expecting() { return "a fixed named key or one Unicode scalar"; }
  template <class S>
  static bool read(S& s, kesu::action::Key& out) {
    if (s.peek() != Kind::string) return s.type_error({expecting()});
    std::string_view text;
    if (!s.string(text)) return false;
    auto key = kesu::action::Key::from_canonical(text);
    if (!key) return s.value_error_text(message::found_string(text, false), {expecting()});
    out = *key;
    return true;
  }
  static void write(Writer& w, const kesu::action::Key& key) { w.value_string(key.canonical()); }
};

template <>
struct kesu::base::json::Codec<kesu::action::Rect> {
  using Array = std::array<std::int32_t, 4>;
  static constexpr bool has_secret = false;
  static decltype(auto) expecting() { return Codec<Array>::expecting(); }
  template <class S>
  static bool read(S& s, kesu::action::Rect& out) {
    Array a{};
    // Four elements exactly: a fifth is an invalid length, as for the records around it.
    if (!Codec<Array>::read(s, a, ExtraElements::invalid_length)) return false;
    out = {a[0], a[1], a[2], a[3]};
    return true;
  }
  static void write(Writer& w, const kesu::action::Rect& r) {
    Codec<Array>::write(w, Array{r.x, r.y, r.width, r.height});
  }
};

namespace kesu::action {

constexpr auto json_enum(base::json::For<Modifier>) {
  return base::json::enumeration<Modifier>("Modifier", {"alt", "control", "meta", "shift"})
      .accept_empty_payload();
}
constexpr auto json_enum(base::json::For<MouseButton>) {
  return base::json::enumeration<MouseButton>("MouseButton",
                                              {"left", "right", "middle", "back", "forward"})
      .accept_empty_payload();
}

constexpr auto json_record(base::json::For<Point>) {
  namespace json = base::json;
  return json::record<Point>("Point", json::field("x", &Point::x), json::field("y", &Point::y))
      .extra_elements_invalid_length();
}

constexpr auto json_record(base::json::For<Action::DoubleClickAt>) {
  namespace json = base::json;
  using R = Action::DoubleClickAt;
  return json::record<R>("Action::DoubleClickAt", json::field("x", &R::x), json::field("y", &R::y))
      .struct_variant()
      .extra_elements_invalid_length();
}
constexpr auto json_record(base::json::For<Action::MoveTo>) {
  namespace json = base::json;
  using R = Action::MoveTo;
  return json::record<R>("Action::MoveTo", json::field("x", &R::x), json::field("y", &R::y))
      .struct_variant()
      .extra_elements_invalid_length();
}
constexpr auto json_record(base::json::For<Action::DragPath>) {
  namespace json = base::json;
  using R = Action::DragPath;
  return json::record<R>("Action::DragPath", json::field("points", &R::points))
      .struct_variant()
      .extra_elements_invalid_length();
}
constexpr auto json_record(base::json::For<Action::TypeText>) {
  namespace json = base::json;
  using R = Action::TypeText;
  return json::record<R>("Action::TypeText", json::field("text", &R::text),
                         json::field("interval_ms", &R::interval_ms, json::defaulted))
      .struct_variant()
      .extra_elements_invalid_length();
}
constexpr auto json_record(base::json::For<Action::MouseClickAt>) {
  namespace json = base::json;
  using R = Action::MouseClickAt;
  return json::record<R>("Action::MouseClickAt", json::field("x", &R::x), json::field("y", &R::y),
                         json::field("button", &R::button), json::field("clicks", &R::clicks),
                         json::field("modifiers", &R::modifiers))
      .struct_variant()
      .extra_elements_invalid_length();
}
constexpr auto json_record(base::json::For<Action::MouseDragPath>) {
  namespace json = base::json;
  using R = Action::MouseDragPath;
  return json::record<R>("Action::MouseDragPath", json::field("points", &R::points),
                         json::field("button", &R::button), json::field("modifiers", &R::modifiers))
      .struct_variant()
      .extra_elements_invalid_length();
}
constexpr auto json_record(base::json::For<Action::Scroll>) {
  namespace json = base::json;
  using R = Action::Scroll;
  return json::record<R>("Action::Scroll", json::field("x", &R::x), json::field("y", &R::y),
                         json::field("horizontal", &R::horizontal),
                         json::field("vertical", &R::vertical),
                         json::field("modifiers", &R::modifiers))
      .struct_variant()
      .extra_elements_invalid_length();
}
constexpr auto json_record(base::json::For<Action::HoldMouseAt>) {
  namespace json = base::json;
  using R = Action::HoldMouseAt;
  return json::record<R>("Action::HoldMouseAt", json::field("x", &R::x), json::field("y", &R::y),
                         json::field("button", &R::button), json::field("modifiers", &R::modifiers),
                         json::field("duration_ms", &R::duration_ms))
      .struct_variant()
      .extra_elements_invalid_length();
}

constexpr auto json_record(base::json::For<DecisionRegion>) {
  namespace json = base::json;
  using R = DecisionRegion;
  return json::record<R>("DecisionRegion", json::field("rect", &R::rect),
                         json::field("luma", &R::luma),
                         json::field("core_rect", &R::core_rect, json::defaulted),
                         json::field("core_rgb", &R::core_rgb, json::defaulted))
      .extra_elements_invalid_length();
}

}  // namespace kesu::action

namespace kesu::device_link::protocol {

constexpr auto json_record(base::json::For<ClickAtForm>) {
  namespace json = base::json;
  using R = ClickAtForm;
  return json::record<R>("Action::ClickAt", json::field("x", &R::x), json::field("y", &R::y))
      .struct_variant()
      .extra_elements_invalid_length();
}
constexpr auto json_record(base::json::For<PressKeyForm>) {
  namespace json = base::json;
  return json::record<PressKeyForm>("Action::PressKey", json::field("key", &PressKeyForm::key))
      .struct_variant()
      .extra_elements_invalid_length();
}
constexpr auto json_record(base::json::For<PressModifiedKeyForm>) {
  namespace json = base::json;
  using R = PressModifiedKeyForm;
  return json::record<R>("Action::PressModifiedKey", json::field("modifiers", &R::modifiers),
                         json::field("key", &R::key))
      .struct_variant()
      .extra_elements_invalid_length();
}
constexpr auto json_record(base::json::For<HoldKeyForm>) {
  namespace json = base::json;
  using R = HoldKeyForm;
  return json::record<R>("Action::HoldKey", json::field("key", &R::key),
                         json::field("modifiers", &R::modifiers),
                         json::field("duration_ms", &R::duration_ms))
      .struct_variant()
      .extra_elements_invalid_length();
}

// The action as the record library reads and writes it: the twelve kinds in tag order.
struct ActionForm
    : std::variant<ClickAtForm, kesu::action::Action::DoubleClickAt, kesu::action::Action::MoveTo,
                   kesu::action::Action::DragPath, kesu::action::Action::TypeText, PressKeyForm,
                   PressModifiedKeyForm, kesu::action::Action::MouseClickAt,
                   kesu::action::Action::MouseDragPath, kesu::action::Action::Scroll, HoldKeyForm,
                   kesu::action::Action::HoldMouseAt> {
  using variant::variant;
};
constexpr auto json_tagged(base::json::For<ActionForm>) {
  return base::json::tagged<ActionForm>(
             "Action", "type",
             {"click_at", "double_click_at", "move_to", "drag_path", "type_text", "press_key",
              "press_modified_key", "mouse_click_at", "mouse_drag_path", "scroll", "hold_key",
              "hold_mouse_at"})
      .accept_index();
}

[[nodiscard]] kesu::action::Action to_action(ActionForm&& form);
[[nodiscard]] ActionForm to_form(const kesu::action::Action& action);

}  // namespace kesu::device_link::protocol

// An Action reads and writes as its form.
template <>
struct kesu::base::json::Codec<kesu::action::Action> {
  using Form = kesu::device_link::protocol::ActionForm;
  static constexpr bool has_secret = false;
  static decltype(auto) expecting() { return Codec<Form>::expecting(); }
  template <class S>
  static bool read(S& s, kesu::action::Action& out) {
    Form form;
    if (!Codec<Form>::read(s, form)) return false;
    out = kesu::device_link::protocol::to_action(std::move(form));
    return true;
  }
  static void write(Writer& w, const kesu::action::Action& action) {
    Codec<Form>::write(w, kesu::device_link::protocol::to_form(action));
  }
};
