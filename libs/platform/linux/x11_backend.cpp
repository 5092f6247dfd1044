#include "platform/linux/x11_backend.h"

#include <X11/extensions/XTest.h>

#include <cerrno>

#include "platform/linux/x11_accessibility.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_hub.h"
#include "platform/linux/x11_input.h"

namespace kesu::platform::x11 {
namespace sc = screen_capture;
namespace ax = accessibility;
namespace {

class Backend final : public display::Displays,
                      public sc::ScreenCapture,
                      public workspace::Workspace,
                      public window_list::WindowList,
                      public ax::Accessibility {
 public:
  explicit Backend(std::shared_ptr<SerialQueue> system) : system_(std::move(system)) {}
  Hub hub;

  display::DisplayId main_display_id() override {
    for (const auto& m : hub.monitors()) {
      if (m.main) return m.id;
    }
    return 0;
  }
  display::ActiveDisplays active_displays(std::size_t max_count) override {
    if (!hub.reconnect()) return {EIO, {}};
    display::ActiveDisplays out;
    for (const auto& m : hub.monitors()) {
      if (out.ids.size() < max_count) out.ids.push_back(m.id);
    }
    return out;
  }
  display::Bounds bounds(display::DisplayId id) override {
    const auto m = hub.monitor(id);
    if (!m) return {};
    return {static_cast<double>(m->x), static_cast<double>(m->y), static_cast<double>(m->width),
            static_cast<double>(m->height)};
  }
  std::optional<display::Mode> current_mode(display::DisplayId id) override {
    const auto m = hub.monitor(id);
    if (!m) return std::nullopt;
    return display::Mode{static_cast<std::size_t>(m->width), static_cast<std::size_t>(m->height)};
  }
  std::expected<display::RegistrationId, std::int32_t> add_reconfiguration_callback(
      display::ReconfigurationCallback callback) override {
    return hub.add_registration(std::move(callback));
  }
  void remove_reconfiguration_callback(display::RegistrationId id) override {
    hub.remove_registration(id);
  }
  bool preflight_screen_capture_access() override { return true; }

  bool has_class(sc::Class) override { return true; }
  void get_shareable_content(bool, bool, sc::ShareableContentCompletion done) override {
    auto content = std::make_shared<sc::ShareableContent>();
    std::optional<sc::Error> error;
    if (!hub.reconnect()) {
      error = sc::Error{std::string("X server connection lost")};
    } else {
      content->displays.emplace();
      for (const auto& m : hub.monitors()) {
        content->displays->push_back(std::make_shared<const sc::ShareableDisplay>(m.id));
      }
    }
    system_->dispatch([done = std::move(done), content = error ? nullptr : content, error] {
      done(content, error);
    });
  }
  std::shared_ptr<sc::ContentFilter> create_content_filter(
      std::shared_ptr<const sc::ShareableDisplay> display) override {
    if (!display) return nullptr;
    return std::make_shared<sc::ContentFilter>(std::move(display));
  }
  std::shared_ptr<sc::StreamConfiguration> create_stream_configuration() override {
    return std::make_shared<sc::StreamConfiguration>();
  }
  std::shared_ptr<sc::Stream> create_stream(std::shared_ptr<sc::ContentFilter> filter,
                                            const sc::StreamConfiguration& configuration,
                                            std::shared_ptr<sc::StreamOutput> delegate) override {
    if (!filter || !filter->display) return nullptr;
    return make_stream(hub, filter->display->display_id, configuration, std::move(delegate),
                       system_);
  }

  bool has_class() override { return true; }
  bool has_shared_workspace() override { return true; }
  std::optional<workspace::RunningApplication> frontmost_application() override {
    Display* d = connection();
    return d ? read_frontmost(d) : std::nullopt;
  }
  std::optional<std::vector<window_list::WindowInfo>> copy_window_info(std::uint32_t,
                                                                       std::uint32_t) override {
    Display* d = connection();
    return d ? read_windows(d) : std::nullopt;
  }
  // Elements are read through AT-SPI, so trust is a reachable accessibility bus; XTest posts
  // without it.
  bool is_process_trusted() override { return accessibility_bus_available(); }
  bool may_post_events() override { return true; }
  std::shared_ptr<ax::Element> create_application(std::int32_t process) override {
    return atspi_application(process);
  }

 private:
  std::shared_ptr<SerialQueue> system_;
};

}  // namespace

std::optional<Facilities> open_backend(const std::string& display_name) {
  configure(display_name);
  Display* d = connection();
  if (!d) return std::nullopt;
  auto system = SerialQueue::create("kesu-x11-system");
  if (!system) return std::nullopt;
  auto* b = new Backend(std::move(*system));
  if (!b->hub.start()) {
    delete b;
    return std::nullopt;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  const bool xtest = XTestQueryExtension(d, &event, &error, &major, &minor);
  auto* post = make_event_post(b->hub, xtest).release();
  auto* taps = make_event_taps(b->hub).release();
  return Facilities{b, b, b, b, b, post, taps};
}

}  // namespace kesu::platform::x11
