// The scriptable stand-in for the display, stream-capture, workspace, window-list and
// accessibility facilities, and for the application's (sim/application.h): deterministic displays
// with framebuffers, streams that deliver a sample at start and then only when the screen changed
// (at most at the configured rate), a desktop of one frontmost application, its windows and a
// focused element, and knobs for every bad answer the capture layer turns into a failure text. A
// scenario sets it up (scenario.h); the control socket it names, a test through `apply` or the
// methods below change it while it runs.
//
//   KESU_PLATFORM_SIM=libs/platform/sim/scenarios/retina.json devlink stream 2 &
//   echo '{"op":"move_pointer","x":10,"y":10}' | socat - UNIX-CONNECT:/tmp/kesu-sim-retina.sock
//
// In a test:
//   auto sim = kesu::platform::sim::use(*kesu::platform::sim::read_scenario(text));
//   (*sim)->apply(R"({"op":"set_mode","display":1,"width":1440,"height":900})");
//
// Samples are BGRA, scaled to the configured size, rows padded beyond width × 4, alpha 255,
// stamped with the capture clock; they are delivered one at a time on the stream's serial queue.
// Reconfiguration callbacks (begin, then the change) run on the registering thread's run loop;
// completions and stop callbacks on a platform thread of the stand-in. Messaging time-outs of
// accessibility elements are recorded, not applied: the stand-in answers at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"
#include "platform/display.h"
#include "platform/event_post.h"
#include "platform/event_tap.h"
#include "platform/screen_capture.h"
#include "platform/session_info.h"
#include "platform/sim/application.h"
#include "platform/sim/scenario.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace kesu::platform::sim {

class Sim {
 public:
  virtual ~Sim() = default;

  // Replaces the whole state (displays, pointer, permission, knobs); calls back for every
  // display that changed. The socket is not reopened.
  virtual void load(const Scenario& scenario) = 0;
  // One control message (scenario.h); the error text is what the socket answers after "error: ".
  [[nodiscard]] virtual std::expected<void, std::string> apply(std::string_view json_line) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> apply(const ControlMessage& message) = 0;

  [[nodiscard]] virtual display::Displays& displays() = 0;
  [[nodiscard]] virtual screen_capture::ScreenCapture& screen_capture() = 0;
  [[nodiscard]] virtual workspace::Workspace& workspace() = 0;
  [[nodiscard]] virtual window_list::WindowList& window_list() = 0;
  [[nodiscard]] virtual accessibility::Accessibility& accessibility() = 0;
  // Synthetic input and key taps (sim/events.h).
  [[nodiscard]] virtual event_post::EventPost& event_post() = 0;
  [[nodiscard]] virtual event_tap::EventTaps& event_taps() = 0;

  // The messaging time-out last set on an accessibility element, in seconds.
  [[nodiscard]] virtual std::optional<float> last_messaging_timeout() = 0;
  // How many times a stream was asked to start capturing.
  [[nodiscard]] virtual std::uint64_t start_requests() = 0;

  // The scenario's session facts (session_info.h).
  [[nodiscard]] virtual session_info::ConsoleSession console_session() = 0;
  [[nodiscard]] virtual std::optional<std::string> product_version() = 0;
  // The scenario's registry tool output (machine_identity.h); none: the tool fails.
  [[nodiscard]] virtual std::optional<std::string> ioreg_output() = 0;

  // The application facilities (alerts, browser, power, the delegate's events).
  [[nodiscard]] virtual ApplicationStandIn& application() = 0;
};

// Makes a stand-in that serves the scenario's control socket, if it names one.
[[nodiscard]] std::unique_ptr<Sim> make_sim(const Scenario& scenario);

// For tests: makes the stand-in the process's backend with this scenario (or reloads it when
// it already is). Fails when the process already chose another backend.
[[nodiscard]] std::expected<Sim*, std::string> use(const Scenario& scenario);

// The stand-in the process's backend is, or none when the process runs without it.
[[nodiscard]] Sim* active();

}  // namespace kesu::platform::sim
