// Accessibility on X11 through AT-SPI 2: the process counts as trusted while an accessibility
// bus can be reached, and an application's element (found by its process) answers its focused
// control as an element that answers role, title, position, size, selected text range and the
// bounds of a range, each call bounded by the messaging time-out. Roles are named as the
// service knows them (ax_role). Internal to the X11 backend.
//
//   if (x11::accessibility_bus_available()) {
//     auto app = x11::atspi_application(pid);
//     auto focused = app->copy_attribute_value("AXFocusedUIElement");
//   }
//
// Posting input never asks this: X lets any client post through XTest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/accessibility.h"

namespace kesu::platform::x11 {

// Whether an accessibility bus answers: one named by AT_SPI_BUS_ADDRESS, by the X server's
// AT_SPI_BUS root property, or by the session bus (DBUS_SESSION_BUS_ADDRESS); no bus is started
// without one of them. A missing bus is looked for again at most every few seconds.
[[nodiscard]] bool accessibility_bus_available();

// The application element of a process (its focused control read when asked).
[[nodiscard]] std::shared_ptr<accessibility::Element> atspi_application(std::int32_t process);

// The role name the service knows for an AT-SPI role name ("push button" → "AXButton"); a
// single-line "text" is a text field, a multi-line one a text area. Others keep AT-SPI's name.
[[nodiscard]] std::string ax_role(std::string_view atspi_role, bool single_line);

}  // namespace kesu::platform::x11
