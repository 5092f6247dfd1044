// The choice of the display backend, once per process, and the answers without one.
//
// KESU_PLATFORM_SIM set (to a scenario file) selects the stand-in; otherwise DISPLAY set selects
// the X11 backend (linux/x11_backend.h) on that server; otherwise, or when the server cannot be
// opened, there is no display backend and each facility answers as a system without one would: no
// active display, no stream-capture classes, no reconfiguration, screen recording granted (nothing
// to refuse), no frontmost application, no window list, accessibility not trusted, no event source
// and no key tap (no synthetic input), no keyboard layout, and no system proxy settings (on Linux
// only the proxy variables of the environment count). The session facts come from logind
// (linux/logind.h) and the machine identity from /etc/machine-id unless the stand-in answers. The
// application's facilities (linux/application.cpp) ask sim::active() for the stand-in. The
// clipboard and the opener of the agent's tools are programs run as child processes: xsel and
// xdg-open on Linux, the stand-in's kesu-sim-tool with the scenario's knobs.
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/display.h"
#include "platform/event_post.h"
#include "platform/event_tap.h"
#include "platform/keyboard_layout.h"
#include "platform/linux/logind.h"
#include "platform/linux/stand_in_choice.h"
#include "platform/linux/x11_backend.h"
#include "platform/machine_identity.h"
#include "platform/opener.h"
#include "platform/proxy_settings.h"
#include "platform/screen_capture.h"
#include "platform/session_info.h"
#include "platform/sim/programs.h"
#include "platform/sim/sim.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace kesu::platform {
namespace {

class Unavailable final : public display::Displays,
                          public screen_capture::ScreenCapture,
                          public workspace::Workspace,
                          public window_list::WindowList,
                          public accessibility::Accessibility,
                          public event_post::EventPost,
                          public event_tap::EventTaps,
                          public keyboard_layout::KeyboardLayouts {
 public:
  display::DisplayId main_display_id() override { return 0; }
  display::ActiveDisplays active_displays(std::size_t) override { return {}; }
  display::Bounds bounds(display::DisplayId) override { return {}; }
  std::optional<display::Mode> current_mode(display::DisplayId) override { return std::nullopt; }
  std::expected<display::RegistrationId, std::int32_t> add_reconfiguration_callback(
      display::ReconfigurationCallback) override {
    return next_++;  // accepted; no display ever changes
  }
  void remove_reconfiguration_callback(display::RegistrationId) override {}
  bool preflight_screen_capture_access() override { return true; }

  bool has_class(screen_capture::Class) override { return false; }
  void get_shareable_content(bool, bool, screen_capture::ShareableContentCompletion) override {}
  std::shared_ptr<screen_capture::ContentFilter> create_content_filter(
      std::shared_ptr<const screen_capture::ShareableDisplay>) override {
    return nullptr;
  }
  std::shared_ptr<screen_capture::StreamConfiguration> create_stream_configuration() override {
    return nullptr;
  }
  std::shared_ptr<screen_capture::Stream> create_stream(
      std::shared_ptr<screen_capture::ContentFilter>, const screen_capture::StreamConfiguration&,
      std::shared_ptr<screen_capture::StreamOutput>) override {
    return nullptr;
  }

  bool has_class() override { return true; }
  bool has_shared_workspace() override { return true; }
  std::optional<workspace::RunningApplication> frontmost_application() override {
    return std::nullopt;
  }
  std::optional<std::vector<window_list::WindowInfo>> copy_window_info(std::uint32_t,
                                                                       std::uint32_t) override {
    return std::nullopt;
  }
  bool is_process_trusted() override { return false; }
  std::shared_ptr<accessibility::Element> create_application(std::int32_t) override {
    return nullptr;
  }

  std::shared_ptr<event_post::EventSource> create_source(event_post::SourceState) override {
    return nullptr;
  }
  std::optional<event_post::Event> create_mouse_event(const event_post::EventSource&, std::uint32_t,
                                                      event_post::Point, std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<event_post::Event> create_keyboard_event(const event_post::EventSource&,
                                                         std::uint16_t, bool) override {
    return std::nullopt;
  }
  std::optional<event_post::Event> create_scroll_wheel_event(const event_post::EventSource&,
                                                             std::uint32_t, std::int32_t,
                                                             std::int32_t, std::int32_t) override {
    return std::nullopt;
  }
  void post(const event_post::Event&) override {}
  bool key_state(std::uint16_t) override { return false; }
  bool button_state(std::uint32_t) override { return false; }
  std::optional<event_post::Point> pointer_location() override { return std::nullopt; }
  bool cursor_visible() override { return true; }
  void associate_mouse_and_cursor(bool) override {}
  std::shared_ptr<event_tap::Tap> create_key_down_listener(event_tap::TapCallback) override {
    return nullptr;
  }
  std::shared_ptr<keyboard_layout::Layout> current_layout() override { return nullptr; }
  std::shared_ptr<keyboard_layout::Layout> current_ascii_capable_layout() override {
    return nullptr;
  }

 private:
  std::atomic<display::RegistrationId> next_{1};
};

struct Choice {
  Facilities facilities;
  sim::Sim* sim = nullptr;
  // Guarded by choice_mutex(): what a reloaded scenario may change.
  std::optional<proxy_settings::ProxyDictionary> proxies = {};
  sim::ClipboardSpec clipboard = {};  // the stand-in's, when sim is set
  sim::OpenerSpec opener = {};
  std::optional<std::string> missing = {};  // why there is no display backend
};

std::optional<proxy_settings::ProxyDictionary> proxies_of(const sim::Scenario& scenario) {
  if (!scenario.proxy_settings) return std::nullopt;
  const auto& p = *scenario.proxy_settings;
  return proxy_settings::ProxyDictionary{
      .https = {p.https_enable, p.https_proxy, p.https_port},
      .http = {p.http_enable, p.http_proxy, p.http_port},
      .socks = {p.socks_enable, p.socks_proxy, p.socks_port},
      .exceptions = p.exceptions_list,
  };
}

Choice* choice_of(sim::Sim* s, const sim::Scenario& scenario) {
  const Facilities facilities{&s->displays(),    &s->screen_capture(), &s->workspace(),
                              &s->window_list(), &s->accessibility(),  &s->event_post(),
                              &s->event_taps()};
  return new Choice{facilities, s, proxies_of(scenario), scenario.clipboard, scenario.opener};
}

// Never destroyed: threads of the backend may still run while the process exits.
std::mutex& choice_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
Choice*& chosen() {
  static Choice* c = nullptr;
  return c;
}

Choice* choose_from_environment() {
  const char* path = std::getenv("KESU_PLATFORM_SIM");
  if (path && *path) {
    if (auto scenario = sim::load_scenario_file(path)) {
      return choice_of(sim::make_sim(*scenario).release(), *scenario);
    } else {
      std::cerr << "kesu platform stand-in: " << scenario.error() << '\n';
    }
  }
  const char* display = std::getenv("DISPLAY");
  std::string missing = "DISPLAY is not set: there is no X display to capture or to post input to";
  if (display && *display) {
    if (auto x = x11::open_backend(display)) return new Choice{.facilities = *x, .missing = {}};
    missing = std::string("cannot open the X display that DISPLAY names (\"") + display +
              "\"): no X server answers there";
  }
  auto* none = new Unavailable;
  return new Choice{.facilities = {none, none, none, none, none, none, none},
                    .missing = std::move(missing)};
}

Choice& backend() {
  std::lock_guard lock(choice_mutex());
  if (!chosen()) chosen() = choose_from_environment();
  return *chosen();
}

}  // namespace

display::Displays& display::displays() {
  return *backend().facilities.displays;
}
std::optional<std::string> display::missing_display_reason() {
  return backend().missing;
}
screen_capture::ScreenCapture& screen_capture::screen_capture() {
  return *backend().facilities.capture;
}
workspace::Workspace& workspace::workspace() {
  return *backend().facilities.workspace;
}
window_list::WindowList& window_list::window_list() {
  return *backend().facilities.window_list;
}
accessibility::Accessibility& accessibility::accessibility() {
  return *backend().facilities.accessibility;
}
event_post::EventPost& event_post::event_post() {
  return *backend().facilities.event_post;
}
event_tap::EventTaps& event_tap::event_taps() {
  return *backend().facilities.event_taps;
}
// Neither Linux nor the stand-in has a keyboard layout source.
keyboard_layout::KeyboardLayouts& keyboard_layout::keyboard_layouts() {
  static auto* none = new Unavailable;
  return *none;
}

std::optional<proxy_settings::ProxyDictionary> proxy_settings::copy_proxies() {
  Choice& c = backend();
  std::lock_guard lock(choice_mutex());
  return c.proxies;
}

session_info::ConsoleSession session_info::console_session() {
  sim::Sim* s = backend().sim;
  return s ? s->console_session() : linux_backend::logind_console_session();
}
std::optional<std::string> session_info::product_version() {
  sim::Sim* s = backend().sim;
  return s ? s->product_version() : std::nullopt;
}
bool session_info::product_version_applies() {
  return backend().sim != nullptr;
}

std::optional<std::string> machine_identity::platform_expert_device() {
  if (sim::Sim* s = backend().sim) return s->ioreg_output();
  return platform_expert_device_from_machine_id("/etc/machine-id");
}

ChildProgram clipboard::paste_program() {
  Choice& c = backend();
  std::lock_guard lock(choice_mutex());
  if (c.sim) return sim::paste_program(c.clipboard);
  return {"xsel", {"--clipboard", "--output"}};
}
ChildProgram clipboard::copy_program() {
  Choice& c = backend();
  std::lock_guard lock(choice_mutex());
  if (c.sim) return sim::copy_program(c.clipboard);
  return {"xsel", {"--clipboard", "--input"}};
}
ChildProgram opener::open_program(std::string_view target) {
  Choice& c = backend();
  std::lock_guard lock(choice_mutex());
  if (c.sim) return sim::open_program(c.opener, target);
  return {"xdg-open", {std::string(target)}};
}

bool linux_backend::stand_in_selected() {
  std::lock_guard lock(choice_mutex());
  if (chosen()) return chosen()->sim != nullptr;
  const char* path = std::getenv("KESU_PLATFORM_SIM");
  return path && *path;
}

sim::Sim* sim::active() {
  return backend().sim;
}

std::expected<sim::Sim*, std::string> sim::use(const Scenario& scenario) {
  std::lock_guard lock(choice_mutex());
  if (!chosen()) {
    sim::Sim* s = make_sim(scenario).release();
    chosen() = choice_of(s, scenario);
    return s;
  }
  if (!chosen()->sim)
    return std::unexpected(std::string("this process already runs without the stand-in"));
  chosen()->sim->load(scenario);
  chosen()->proxies = proxies_of(scenario);
  chosen()->clipboard = scenario.clipboard;
  chosen()->opener = scenario.opener;
  return chosen()->sim;
}

}  // namespace kesu::platform
