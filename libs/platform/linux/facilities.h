// The platform facilities one display backend gives (the stand-in, X11, or none): the process
// chooses one backend and hands these out (backend.cpp).
#pragma once

#include "platform/accessibility.h"
#include "platform/display.h"
#include "platform/event_post.h"
#include "platform/event_tap.h"
#include "platform/screen_capture.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace kesu::platform {

struct Facilities {
  display::Displays* displays = nullptr;
  screen_capture::ScreenCapture* capture = nullptr;
  workspace::Workspace* workspace = nullptr;
  window_list::WindowList* window_list = nullptr;
  accessibility::Accessibility* accessibility = nullptr;
  event_post::EventPost* event_post = nullptr;
  event_tap::EventTaps* event_taps = nullptr;
};

}  // namespace kesu::platform
