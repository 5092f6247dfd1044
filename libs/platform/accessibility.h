// Accessibility as the capture layer and the input side call it: whether this process is trusted,
// an application's element, and the attributes of elements (the focused element, its role,
// title, position, size, selected text range and the bounds of a range), each read with a
// messaging time-out and answered with a value or the system's error number.
//
//   namespace ax = kesu::platform::accessibility;
//   auto& a = ax::accessibility();                    // the process's backend
//   if (!a.is_process_trusted()) ...
//   auto app = a.create_application(pid);             // null: none
//   app->set_messaging_timeout(0.05f);
//   auto focused = app->copy_attribute_value("AXFocusedUIElement");
//   if (!focused && focused.error() == ax::kErrorNoValue) ...
//
// The backend is chosen once per process (display.h says how). Without a backend the process is
// not trusted and no element can be made.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace kesu::platform::accessibility {

inline constexpr std::int32_t kErrorNoValue = -25212;
inline constexpr std::int32_t kErrorAttributeUnsupported = -25205;

struct Point {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};
struct Range {
  std::int64_t location = 0, length = 0;
};
struct Rect {
  Point origin;
  Size size;
};

class Element;
// An attribute's value: nothing, an element, a text, or a value holding a point, a size, a range
// or a rectangle (reading it as another kind fails).
using Value =
    std::variant<std::monostate, std::shared_ptr<Element>, std::string, Point, Size, Range, Rect>;

class Element {
 public:
  virtual ~Element() = default;
  // 0, or the system's error number.
  virtual std::int32_t set_messaging_timeout(float seconds) = 0;
  // The value, or the system's error number.
  [[nodiscard]] virtual std::expected<Value, std::int32_t> copy_attribute_value(
      std::string_view attribute) = 0;
  [[nodiscard]] virtual std::expected<Value, std::int32_t> copy_parameterized_attribute_value(
      std::string_view attribute, const Value& parameter) = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  [[nodiscard]] virtual bool is_process_trusted() = 0;
  // Whether this process may post input events: on macOS the same trust; where posting needs no
  // accessibility (X11's XTest), true even when the elements cannot be read.
  [[nodiscard]] virtual bool may_post_events() { return is_process_trusted(); }
  // The element of the application with this process; null when none was made.
  [[nodiscard]] virtual std::shared_ptr<Element> create_application(std::int32_t process) = 0;
};

// The process's backend.
[[nodiscard]] Accessibility& accessibility();

}  // namespace kesu::platform::accessibility
