#include "platform/sim/sim.h"
#include "platform/sim/events.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread_name.h"
#include "platform/capture_clock.h"
#include "platform/run_loop.h"

namespace kesu::platform::sim {
namespace {

using namespace screen_capture;
using Clock = std::chrono::steady_clock;

// A padded BGRA image: rows are longer than width × 4, as the system's buffers often are.
class SimImage final : public ImageBuffer {
 public:
  SimImage(std::size_t w, std::size_t h)
      : w_(w), h_(h), bpr_((w * 4 + 64 + 15) & ~std::size_t{15}), bytes_(bpr_ * h) {}
  std::int32_t lock_read_only() override { return 0; }
  void unlock_read_only() override {}
  std::size_t width() const override { return w_; }
  std::size_t height() const override { return h_; }
  std::size_t bytes_per_row() const override { return bpr_; }
  const std::uint8_t* base_address() const override { return bytes_.data(); }
  std::uint8_t* pixels() { return bytes_.data(); }

 private:
  std::size_t w_, h_, bpr_;
  std::vector<std::uint8_t> bytes_;
};

// The desktop the workspace, window-list and accessibility facilities show; shared with the
// samples, whose reads may change it (the copy knobs).
struct Desk {
  std::mutex mutex;
  std::optional<AppSpec> frontmost;
  std::vector<WindowSpec> windows;
  FocusSpec focus;
  // Read before every posted event: a flag on its own needs no lock.
  std::atomic<bool> trusted{true};
  bool windows_shifted = false;  // moved one point right by the last read
  bool focus_dropped = false;    // lost by the last read
  std::optional<float> last_timeout;

  void replace(const Scenario& s) {
    std::lock_guard lock(mutex);
    frontmost = s.frontmost;
    windows = s.windows;
    focus = s.focus;
    trusted.store(s.accessibility);
    windows_shifted = focus_dropped = false;
  }
  // A sample's pixels were read with these knobs.
  void after_copy(bool move_windows, bool lose_focus) {
    std::lock_guard lock(mutex);
    if (move_windows) windows_shifted = !windows_shifted;
    if (lose_focus) focus_dropped = !focus_dropped;
  }
};

// A window dictionary's number: it reads as 32 bits only when it fits.
window_list::Number number_of(std::int64_t v) {
  window_list::Number n{v, std::nullopt};
  if (v >= INT32_MIN && v <= INT32_MAX) n.as_int32 = static_cast<std::int32_t>(v);
  return n;
}

// One sample's view of a pooled image, with the knobs of the moment it was made.
class SampleImage final : public ImageBuffer {
 public:
  SampleImage(std::shared_ptr<SimImage> image, const Knobs& k, std::shared_ptr<Desk> desk)
      : image_(std::move(image)),
        short_rows_(k.short_rows),
        null_base_(k.null_base_address),
        lock_status_(k.lock_status),
        move_windows_(k.window_moves_during_copy),
        lose_focus_(k.focus_lost_during_copy),
        desk_(std::move(desk)) {}
  std::int32_t lock_read_only() override { return lock_status_; }
  void unlock_read_only() override { desk_->after_copy(move_windows_, lose_focus_); }
  std::size_t width() const override { return image_->width(); }
  std::size_t height() const override { return image_->height(); }
  std::size_t bytes_per_row() const override {
    return short_rows_ ? image_->width() * 4 - 1 : image_->bytes_per_row();
  }
  const std::uint8_t* base_address() const override {
    return null_base_ ? nullptr : image_->base_address();
  }

 private:
  std::shared_ptr<SimImage> image_;
  bool short_rows_, null_base_;
  std::int32_t lock_status_;
  bool move_windows_, lose_focus_;
  std::shared_ptr<Desk> desk_;
};

class SimSample final : public SampleBuffer, public std::enable_shared_from_this<SimSample> {
 public:
  SimSample(std::optional<std::vector<SampleAttachments>> a, Time pts,
            std::shared_ptr<ImageBuffer> image, bool retain_fails)
      : attachments_(std::move(a)),
        pts_(pts),
        image_(std::move(image)),
        retain_fails_(retain_fails) {}
  std::optional<std::vector<SampleAttachments>> attachments() const override {
    return attachments_;
  }
  Time presentation_time() const override { return pts_; }
  std::shared_ptr<ImageBuffer> image_buffer() const override { return image_; }
  std::shared_ptr<SampleBuffer> retain() override {
    if (retain_fails_) return nullptr;
    return shared_from_this();
  }

 private:
  std::optional<std::vector<SampleAttachments>> attachments_;
  Time pts_;
  std::shared_ptr<ImageBuffer> image_;
  bool retain_fails_;
};

namespace ax = ::kesu::platform::accessibility;
namespace ws = ::kesu::platform::workspace;
namespace wl = ::kesu::platform::window_list;

// The frontmost application's element and its focused element; answers from the desk at once
// (time-outs are recorded, not applied).
class SimElement final : public ax::Element {
 public:
  SimElement(std::shared_ptr<Desk> desk, std::optional<ElementSpec> focused)
      : desk_(std::move(desk)), focused_(std::move(focused)) {}

  std::int32_t set_messaging_timeout(float seconds) override {
    std::lock_guard lock(desk_->mutex);
    desk_->last_timeout = seconds;
    return 0;
  }

  std::expected<ax::Value, std::int32_t> copy_attribute_value(std::string_view name) override {
    if (!focused_) {  // the application
      if (name != "AXFocusedUIElement") return std::unexpected(ax::kErrorAttributeUnsupported);
      std::lock_guard lock(desk_->mutex);
      if (desk_->focus.error != 0) return std::unexpected(desk_->focus.error);
      if (!desk_->focus.element || desk_->focus_dropped) return std::unexpected(ax::kErrorNoValue);
      return std::make_shared<SimElement>(desk_, desk_->focus.element);
    }
    const ElementSpec& e = *focused_;
    auto text = [](const std::optional<std::string>& t) -> std::expected<ax::Value, std::int32_t> {
      if (!t) return std::unexpected(ax::kErrorNoValue);
      return *t;
    };
    if (name == "AXRole") return text(e.role);
    if (name == "AXTitle") return text(e.title);
    if (name == "AXPosition" && e.position) return ax::Point{(*e.position)[0], (*e.position)[1]};
    if (name == "AXSize" && e.size) return ax::Size{(*e.size)[0], (*e.size)[1]};
    if (name == "AXSelectedTextRange" && e.selection_bounds) return ax::Range{0, 1};
    return std::unexpected(ax::kErrorNoValue);
  }

  std::expected<ax::Value, std::int32_t> copy_parameterized_attribute_value(
      std::string_view name, const ax::Value& parameter) override {
    if (!focused_ || name != "AXBoundsForRange")
      return std::unexpected(ax::kErrorAttributeUnsupported);
    if (!std::holds_alternative<ax::Range>(parameter) || !focused_->selection_bounds)
      return std::unexpected(ax::kErrorNoValue);
    const auto& b = *focused_->selection_bounds;
    return ax::Rect{{b[0], b[1]}, {b[2], b[3]}};
  }

 private:
  std::shared_ptr<Desk> desk_;
  std::optional<ElementSpec> focused_;  // none: the application's element
};

struct DisplayState {
  DisplaySpec spec;
  std::uint64_t version = 0;  // raised by every change of what the display shows
};

// Pixel size of a display: its mode, or its logical size when it has none.
std::pair<std::size_t, std::size_t> pixel_size(const DisplaySpec& d) {
  if (d.mode && (*d.mode)[0] > 0 && (*d.mode)[1] > 0) return {(*d.mode)[0], (*d.mode)[1]};
  auto clamp = [](double v) {
    return std::isfinite(v) && v >= 1 ? static_cast<std::size_t>(std::min(v, 16384.0))
                                      : std::size_t{1};
  };
  return {clamp(d.bounds[2]), clamp(d.bounds[3])};
}

void fill(SimImage& img, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
          std::uint32_t bgra) {
  const auto w = static_cast<std::int64_t>(img.width()),
             h = static_cast<std::int64_t>(img.height());
  x0 = std::clamp<std::int64_t>(x0, 0, w), x1 = std::clamp<std::int64_t>(x1, 0, w);
  y0 = std::clamp<std::int64_t>(y0, 0, h), y1 = std::clamp<std::int64_t>(y1, 0, h);
  for (auto y = y0; y < y1; ++y) {
    std::uint8_t* row = img.pixels() + static_cast<std::size_t>(y) * img.bytes_per_row();
    for (auto x = x0; x < x1; ++x) std::memcpy(row + x * 4, &bgra, 4);
  }
}

struct Frame {
  DisplaySpec spec;
  double pointer_x, pointer_y;
  std::uint64_t tick;
};

// Draws what the display shows, scaled from its pixel size to the image's size.
void render(const Frame& f, bool shows_cursor, SimImage& img) {
  const auto [mw, mh] = pixel_size(f.spec);
  const double sx = static_cast<double>(img.width()) / static_cast<double>(mw);
  const double sy = static_cast<double>(img.height()) / static_cast<double>(mh);
  auto box = [&](double x, double y, double w, double h, std::uint32_t c) {
    fill(img, static_cast<std::int64_t>(std::floor(x * sx)),
         static_cast<std::int64_t>(std::floor(y * sy)),
         static_cast<std::int64_t>(std::ceil((x + w) * sx)),
         static_cast<std::int64_t>(std::ceil((y + h) * sy)), c);
  };
  box(0, 0, static_cast<double>(mw), static_cast<double>(mh), *bgra_of(f.spec.background));
  for (const auto& r : f.spec.rects)
    box(r.rect[0], r.rect[1], r.rect[2], r.rect[3], *bgra_of(r.color));
  if (f.spec.animation_hz > 0) {
    const double span = std::max(1.0, static_cast<double>(mw) - 64);
    const double x = std::fmod(static_cast<double>(f.tick) * 16.0, span);
    box(x, static_cast<double>(mh) / 2, 64, 64, (f.tick & 1) ? 0xffe0b040u : 0xff40b0e0u);
  }
  const auto& b = f.spec.bounds;
  if (shows_cursor && b[2] > 0 && b[3] > 0 && f.pointer_x >= b[0] && f.pointer_x < b[0] + b[2] &&
      f.pointer_y >= b[1] && f.pointer_y < b[1] + b[3]) {
    const double scale = static_cast<double>(mw) / b[2];
    const double cx = (f.pointer_x - b[0]) * scale,
                 cy = (f.pointer_y - b[1]) * (static_cast<double>(mh) / b[3]);
    box(cx, cy, 12 * scale, 12 * scale, 0xffffffffu);
    box(cx + 2 * scale, cy + 2 * scale, 8 * scale, 8 * scale, 0xff000000u);
  }
}

class SimImpl;
class ControlSocket;

// One stream: its configuration, its output and the thread that produces its samples.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(SimImpl& sim, display::DisplayId display, StreamConfiguration config,
             std::shared_ptr<StreamOutput> delegate)
      : sim_(sim), display_(display), config_(config), delegate_(std::move(delegate)) {}
  ~StreamCore() { halt(); }

  std::expected<void, std::optional<Error>> add_output(std::shared_ptr<StreamOutput> output,
                                                       std::shared_ptr<SerialQueue> queue) {
    std::lock_guard lock(mutex_);
    output_ = std::move(output);
    queue_ = std::move(queue);
    return {};
  }
  void start();
  // Ends sample production; safe from any thread but the producer's.
  void halt();
  bool running() {
    std::lock_guard lock(mutex_);
    return producer_.joinable();
  }
  std::shared_ptr<StreamOutput> delegate() const { return delegate_; }

 private:
  void produce();

  SimImpl& sim_;
  const display::DisplayId display_;
  const StreamConfiguration config_;
  const std::shared_ptr<StreamOutput> delegate_;
  std::mutex mutex_;
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;
  std::thread producer_;
  std::atomic<bool> stop_{false};
  // The producer waits for each delivery before making the next: one sample at a time.
  std::mutex delivery_mutex_;
  std::condition_variable delivery_cv_;
  std::uint64_t delivered_ = 0;
};

class SimStream final : public Stream {
 public:
  SimStream(SimImpl& sim, std::shared_ptr<StreamCore> core) : sim_(sim), core_(std::move(core)) {}
  ~SimStream() override { core_->halt(); }
  std::expected<void, std::optional<Error>> add_stream_output(
      std::shared_ptr<StreamOutput> output, OutputType,
      std::shared_ptr<SerialQueue> queue) override;
  void start_capture(Completion done) override;
  void stop_capture(Completion done) override;

 private:
  SimImpl& sim_;
  std::shared_ptr<StreamCore> core_;
};

std::optional<Error> error_of(const std::optional<std::string>& description) {
  return Error{description};
}

class SimImpl final : public Sim,
                      public display::Displays,
                      public ScreenCapture,
                      public ws::Workspace,
                      public wl::WindowList,
                      public ax::Accessibility {
 public:
  ~SimImpl() override;  // closes the control socket; the streams must be gone
  void serve_socket(const std::string& path);

  explicit SimImpl(const Scenario& s)
      : app_(s),
        events_({&pointer_,
                 [this](double x, double y) {
                   (void)apply_op(op::MovePointer{x, y});
                 }}),
        desk_(std::make_shared<Desk>()) {
    events_.load(s);
    if (auto q = SerialQueue::create("kesu-sim-system")) system_queue_ = std::move(*q);
    epoch_ = Clock::now();
    std::lock_guard lock(mutex_);
    replace_locked(s);
  }

  // ---- Sim
  void load(const Scenario& s) override {
    app_.load(s);
    events_.load(s);
    std::lock_guard lock(mutex_);
    replace_locked(s);
  }
  ApplicationStandIn& application() override { return app_; }
  std::expected<void, std::string> apply(std::string_view line) override {
    auto m = read_control_message(line);
    if (!m) return std::unexpected(m.error());
    return apply(*m);
  }
  std::expected<void, std::string> apply(const ControlMessage& m) override {
    return std::visit([&](const auto& op) { return apply_op(op); },
                      static_cast<const ControlMessage::variant&>(m));
  }
  display::Displays& displays() override { return *this; }
  screen_capture::ScreenCapture& screen_capture() override { return *this; }
  session_info::ConsoleSession console_session() override {
    std::lock_guard lock(mutex_);
    if (!console_session_) return session_info::ConsoleSession::unknown;
    return *console_session_ ? session_info::ConsoleSession::yes : session_info::ConsoleSession::no;
  }
  std::optional<std::string> product_version() override {
    std::lock_guard lock(mutex_);
    return product_version_;
  }
  std::optional<std::string> ioreg_output() override {
    std::lock_guard lock(mutex_);
    return ioreg_output_;
  }
  ws::Workspace& workspace() override { return *this; }
  wl::WindowList& window_list() override { return *this; }
  ax::Accessibility& accessibility() override { return *this; }
  event_post::EventPost& event_post() override { return events_; }
  event_tap::EventTaps& event_taps() override { return events_; }
  std::optional<float> last_messaging_timeout() override {
    std::lock_guard lock(desk_->mutex);
    return desk_->last_timeout;
  }
  std::uint64_t start_requests() override { return start_requests_.load(); }

  // ---- Workspace
  bool has_class() override {
    std::lock_guard lock(mutex_);
    return !(knobs_.missing_class && *knobs_.missing_class == "NSWorkspace");
  }
  bool has_shared_workspace() override { return !refuses("NSWorkspace.sharedWorkspace"); }
  std::optional<ws::RunningApplication> frontmost_application() override {
    std::lock_guard lock(desk_->mutex);
    if (!desk_->frontmost) return std::nullopt;
    return ws::RunningApplication{desk_->frontmost->pid, desk_->frontmost->bundle_id,
                                  desk_->frontmost->name};
  }

  // ---- WindowList
  std::optional<std::vector<wl::WindowInfo>> copy_window_info(std::uint32_t options,
                                                              std::uint32_t) override {
    std::lock_guard lock(desk_->mutex);
    std::vector<wl::WindowInfo> out;
    for (const auto& w : desk_->windows) {
      if ((options & wl::kOptionOnScreenOnly) && !w.on_screen) continue;
      if ((options & wl::kOptionExcludeDesktopElements) && w.desktop) continue;
      wl::WindowInfo info;
      info.owner_pid.emplace();
      if (w.pid_width == 32) {
        info.owner_pid->as_int32 = static_cast<std::int32_t>(w.pid);
      } else {
        info.owner_pid->as_int64 = w.pid;
      }
      if (w.layer) info.layer = number_of(*w.layer);
      if (w.number) info.number = number_of(*w.number);
      info.name = w.name;
      if (w.bounds) {
        const auto& b = *w.bounds;
        info.bounds = wl::Rect{b[0] + (desk_->windows_shifted ? 1 : 0), b[1], b[2], b[3]};
      }
      info.alpha = w.alpha;
      out.push_back(std::move(info));
    }
    return out;
  }

  // ---- Accessibility
  bool is_process_trusted() override { return desk_->trusted.load(); }
  std::shared_ptr<ax::Element> create_application(std::int32_t) override {
    if (refuses("AXUIElementCreateApplication")) return nullptr;
    return std::make_shared<SimElement>(desk_, std::nullopt);
  }

  // ---- Displays
  display::DisplayId main_display_id() override {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_) {
      if (d.spec.main) return d.spec.id;
    }
    return 0;
  }
  display::ActiveDisplays active_displays(std::size_t max_count) override {
    std::lock_guard lock(mutex_);
    display::ActiveDisplays out;
    if (knobs_.active_list_error != 0) {
      out.error = knobs_.active_list_error;
      return out;
    }
    for (const auto& d : displays_) {
      out.ids.push_back(d.spec.id);
      if (d.spec.main && knobs_.duplicate_main) out.ids.push_back(d.spec.id);
    }
    if (out.ids.size() > max_count) out.ids.resize(max_count);
    return out;
  }
  display::Bounds bounds(display::DisplayId id) override {
    std::lock_guard lock(mutex_);
    const auto* d = find_locked(id);
    if (!d) return {};
    return {d->spec.bounds[0], d->spec.bounds[1], d->spec.bounds[2], d->spec.bounds[3]};
  }
  std::optional<display::Mode> current_mode(display::DisplayId id) override {
    std::lock_guard lock(mutex_);
    const auto* d = find_locked(id);
    if (!d || !d->spec.mode) return std::nullopt;
    return display::Mode{(*d->spec.mode)[0], (*d->spec.mode)[1]};
  }
  std::expected<display::RegistrationId, std::int32_t> add_reconfiguration_callback(
      display::ReconfigurationCallback callback) override {
    std::lock_guard lock(mutex_);
    if (knobs_.reconfiguration_callback_error != 0)
      return std::unexpected(knobs_.reconfiguration_callback_error);
    const auto id = next_registration_++;
    registrations_.emplace(id, Registration{std::move(callback), RunLoop::current()});
    return id;
  }
  void remove_reconfiguration_callback(display::RegistrationId id) override {
    std::lock_guard lock(mutex_);
    registrations_.erase(id);
  }
  bool preflight_screen_capture_access() override {
    std::lock_guard lock(mutex_);
    return permission_;
  }

  // ---- ScreenCapture
  bool has_class(Class c) override {
    static constexpr std::string_view kNames[] = {"SCShareableContent", "SCContentFilter",
                                                  "SCStreamConfiguration", "SCStream"};
    std::lock_guard lock(mutex_);
    return !(knobs_.missing_class && *knobs_.missing_class == kNames[static_cast<int>(c)]);
  }
  void get_shareable_content(bool, bool, ShareableContentCompletion done) override {
    std::shared_ptr<ShareableContent> content;
    std::optional<Error> error;
    ContentAnswer answer;
    {
      std::lock_guard lock(mutex_);
      answer = knobs_.content;
      if (answer == ContentAnswer::error) error = error_of(knobs_.content_error);
      if (answer == ContentAnswer::ok || answer == ContentAnswer::no_displays ||
          answer == ContentAnswer::missing_display) {
        content = std::make_shared<ShareableContent>();
        if (answer != ContentAnswer::no_displays) content->displays.emplace();
        if (answer == ContentAnswer::ok) {
          for (const auto& d : displays_) {
            content->displays->push_back(
                std::make_shared<ShareableDisplay>(ShareableDisplay{d.spec.id}));
          }
        }
      }
    }
    if (answer == ContentAnswer::silent) return;
    on_system_thread([done = std::move(done),
                      content = std::shared_ptr<const ShareableContent>(std::move(content)),
                      error] { done(content, error); });
  }
  std::shared_ptr<ContentFilter> create_content_filter(
      std::shared_ptr<const ShareableDisplay> display) override {
    if (refuses("SCContentFilter") || !display) return nullptr;
    return std::make_shared<ContentFilter>(ContentFilter{std::move(display)});
  }
  std::shared_ptr<StreamConfiguration> create_stream_configuration() override {
    if (refuses("SCStreamConfiguration")) return nullptr;
    return std::make_shared<StreamConfiguration>();
  }
  std::shared_ptr<Stream> create_stream(std::shared_ptr<ContentFilter> filter,
                                        const StreamConfiguration& config,
                                        std::shared_ptr<StreamOutput> delegate) override {
    if (refuses("SCStream") || !filter || !filter->display) return nullptr;
    auto core = std::make_shared<StreamCore>(*this, filter->display->display_id, config,
                                             std::move(delegate));
    {
      std::lock_guard lock(mutex_);
      std::erase_if(streams_, [](const auto& w) { return w.expired(); });
      streams_.push_back(core);
    }
    return std::make_shared<SimStream>(*this, std::move(core));
  }
  std::optional<std::string> output_class_registration_failure() override {
    std::lock_guard lock(mutex_);
    return knobs_.class_registration_error;
  }
  OutputObjectRefusal output_object_refusal() override {
    if (refuses("KesuSCStreamDelegate.alloc")) return OutputObjectRefusal::alloc;
    if (refuses("KesuSCStreamDelegate.init")) return OutputObjectRefusal::init;
    return OutputObjectRefusal::none;
  }

  // ---- for streams
  const std::shared_ptr<Desk>& desk() const { return desk_; }
  void count_start() { start_requests_.fetch_add(1); }
  Knobs knobs() {
    std::lock_guard lock(mutex_);
    return knobs_;
  }
  void on_system_thread(std::function<void()> f) {
    if (system_queue_) return system_queue_->dispatch(std::move(f));
    try {
      std::thread(std::move(f)).detach();
    } catch (const std::system_error&) {
      // Nowhere to run it: the completion is dropped, as a platform that never answers.
    }
  }
  // Waits until the display shows something not yet delivered (or the stream stops) and copies
  // it; none when stopped. `delivered` identifies the last delivered picture.
  std::optional<Frame> next_frame(display::DisplayId id,
                                  std::pair<std::uint64_t, std::uint64_t>& delivered,
                                  std::optional<Clock::time_point> not_before,
                                  const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop) return std::nullopt;
      const auto now = Clock::now();
      if (not_before && now < *not_before) {
        changed_.wait_until(lock, *not_before);
        continue;
      }
      const auto* d = find_locked(id);
      if (!d) {
        changed_.wait(lock);
        continue;
      }
      std::uint64_t tick = 0;
      std::optional<Clock::time_point> next_tick;
      if (d->spec.animation_hz > 0) {
        const double elapsed = std::chrono::duration<double>(now - epoch_).count();
        tick = static_cast<std::uint64_t>(elapsed * d->spec.animation_hz);
        next_tick =
            epoch_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(tick + 1) / d->spec.animation_hz));
      }
      const std::pair key{d->version, tick};
      if (key != delivered) {
        delivered = key;
        const auto pointer = pointer_.load();
        return Frame{d->spec, pointer[0], pointer[1], tick};
      }
      if (next_tick) {
        changed_.wait_until(lock, *next_tick);
      } else {
        changed_.wait(lock);
      }
    }
  }
  void wake_producers() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

 private:
  struct Registration {
    display::ReconfigurationCallback callback;
    std::weak_ptr<RunLoop> loop;
  };

  bool refuses(std::string_view object) {
    std::lock_guard lock(mutex_);
    return knobs_.null_object && *knobs_.null_object == object;
  }
  DisplayState* find_locked(display::DisplayId id) {
    for (auto& d : displays_) {
      if (d.spec.id == id) return &d;
    }
    return nullptr;
  }
  DisplayState* display_at_locked(double x, double y) {
    for (auto& d : displays_) {
      const auto& b = d.spec.bounds;
      if (x >= b[0] && x < b[0] + b[2] && y >= b[1] && y < b[1] + b[3]) return &d;
    }
    return nullptr;
  }

  // Each change calls back twice on the registering thread's loop: begin, then the change.
  void reconfigured_locked(
      const std::vector<std::pair<display::DisplayId, std::uint32_t>>& changes) {
    changed_.notify_all();
    if (changes.empty()) return;
    for (const auto& [id, r] : registrations_) {
      auto loop = r.loop.lock();
      if (!loop) continue;
      loop->perform([cb = r.callback, changes] {
        for (const auto& [display, flags] : changes) {
          cb(display, display::kBeginConfiguration);
          cb(display, flags);
        }
      });
    }
  }

  void replace_locked(const Scenario& s) {
    set_displays_locked(s.displays);
    pointer_.store(s.pointer);
    permission_ = s.screen_recording;
    knobs_ = s.knobs;
    console_session_ = s.console_session;
    product_version_ = s.product_version;
    ioreg_output_ = s.ioreg_output;
    desk_->replace(s);
  }

  void set_displays_locked(const std::vector<DisplaySpec>& next) {
    std::vector<std::pair<display::DisplayId, std::uint32_t>> changes;
    for (const auto& old : displays_) {
      if (std::ranges::none_of(next, [&](const auto& n) { return n.id == old.spec.id; })) {
        changes.emplace_back(old.spec.id, display::kRemoved);
      }
    }
    std::vector<DisplayState> states;
    for (const auto& n : next) {
      const auto* old = find_locked(n.id);
      std::uint32_t flags = 0;
      if (!old) {
        flags = display::kAdded;
      } else {
        if (old->spec.bounds != n.bounds) flags |= display::kMoved;
        if (old->spec.mode != n.mode) flags |= display::kSetMode;
        if (old->spec.main != n.main) flags |= display::kSetMain;
      }
      if (flags) changes.emplace_back(n.id, flags);
      states.push_back({n, old ? old->version + 1 : 0});
    }
    displays_ = std::move(states);
    reconfigured_locked(changes);
  }

  std::expected<void, std::string> apply_op(const op::Reopen&) {
    app_.reopen();
    return {};
  }
  std::expected<void, std::string> apply_op(const op::Menu& m) {
    app_.menu(m.tag);
    return {};
  }
  std::expected<void, std::string> apply_op(const op::Power& p) {
    app_.power(p.message);
    return {};
  }
  std::expected<void, std::string> apply_op(const op::MovePointer& m) {
    if (!std::isfinite(m.x) || !std::isfinite(m.y))
      return std::unexpected(std::string("pointer must be finite"));
    std::lock_guard lock(mutex_);
    const auto was = pointer_.load();
    if (auto* d = display_at_locked(was[0], was[1])) ++d->version;
    pointer_.store({m.x, m.y});
    if (auto* d = display_at_locked(m.x, m.y)) ++d->version;
    changed_.notify_all();
    return {};
  }
  std::expected<void, std::string> apply_op(const op::Paint& p) {
    if (!bgra_of(p.color)) return std::unexpected(std::string("colour is not #rrggbb"));
    std::lock_guard lock(mutex_);
    auto* d = find_locked(p.display);
    if (!d) return std::unexpected("unknown display " + std::to_string(p.display));
    d->spec.rects.push_back({p.rect, p.color});
    ++d->version;
    changed_.notify_all();
    return {};
  }
  std::expected<void, std::string> apply_op(const op::SetMode& m) {
    if (m.width == 0 || m.height == 0 || m.width > 16384 || m.height > 16384) {
      return std::unexpected(std::string("mode must be 1 to 16384 pixels a side"));
    }
    std::lock_guard lock(mutex_);
    auto* d = find_locked(m.display);
    if (!d) return std::unexpected("unknown display " + std::to_string(m.display));
    d->spec.mode = std::array<std::uint32_t, 2>{m.width, m.height};
    ++d->version;
    reconfigured_locked({{m.display, display::kSetMode}});
    return {};
  }
  std::expected<void, std::string> apply_op(const op::SetDisplays& s) {
    if (auto ok = check_displays(s.displays); !ok) return ok;
    std::lock_guard lock(mutex_);
    set_displays_locked(s.displays);
    return {};
  }
  std::expected<void, std::string> apply_op(const op::SetPermission& p) {
    std::lock_guard lock(mutex_);
    permission_ = p.granted;
    return {};
  }
  std::expected<void, std::string> apply_op(const op::SetKnobs& k) {
    if (auto ok = check_knobs(k.knobs); !ok) return ok;
    events_.set_knobs(k.knobs);
    std::lock_guard lock(mutex_);
    knobs_ = k.knobs;
    return {};
  }
  std::expected<void, std::string> apply_op(const op::Key& k) {
    events_.user_key(k);
    return {};
  }
  std::expected<void, std::string> apply_op(const op::SetCursor& c) {
    events_.set_cursor_visible(c.visible);
    return {};
  }
  std::expected<void, std::string> apply_op(const op::SetFrontmost& f) {
    std::lock_guard lock(desk_->mutex);
    desk_->frontmost = f.app;
    return {};
  }
  std::expected<void, std::string> apply_op(const op::SetWindows& w) {
    if (auto ok = check_windows(w.windows); !ok) return ok;
    std::lock_guard lock(desk_->mutex);
    desk_->windows = w.windows;
    desk_->windows_shifted = false;
    return {};
  }
  std::expected<void, std::string> apply_op(const op::SetFocus& f) {
    std::lock_guard lock(desk_->mutex);
    desk_->focus = f.focus;
    desk_->focus_dropped = false;
    return {};
  }
  std::expected<void, std::string> apply_op(const op::SetAccessibility& a) {
    desk_->trusted.store(a.trusted);
    return {};
  }
  std::expected<void, std::string> apply_op(const op::StopStreams& s) {
    std::vector<std::shared_ptr<StreamCore>> live;
    {
      std::lock_guard lock(mutex_);
      for (const auto& w : streams_) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    std::optional<Error> error;
    if (s.error) error = Error{s.error};
    for (auto& c : live) {
      if (!c->running()) continue;
      c->halt();
      on_system_thread([delegate = c->delegate(), error] {
        if (delegate) delegate->did_stop(error);
      });
    }
    return {};
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DisplayState> displays_;
  PointerCell pointer_;
  bool permission_ = true;
  Knobs knobs_;
  std::optional<bool> console_session_;
  std::optional<std::string> product_version_;
  std::optional<std::string> ioreg_output_;
  std::map<display::RegistrationId, Registration> registrations_;
  display::RegistrationId next_registration_ = 1;
  std::vector<std::weak_ptr<StreamCore>> streams_;
  Clock::time_point epoch_;
  std::shared_ptr<SerialQueue> system_queue_;
  ApplicationStandIn app_;  // outlives the control socket, which feeds it
  SimEvents events_;
  std::unique_ptr<ControlSocket> control_;
  const std::shared_ptr<Desk> desk_;
  std::atomic<std::uint64_t> start_requests_{0};
};

std::expected<void, std::optional<Error>> SimStream::add_stream_output(
    std::shared_ptr<StreamOutput> output, OutputType, std::shared_ptr<SerialQueue> queue) {
  const Knobs k = sim_.knobs();
  if (k.add_output == AddOutputAnswer::error) return std::unexpected(error_of(k.add_output_error));
  if (k.add_output == AddOutputAnswer::error_without_object) return std::unexpected(std::nullopt);
  return core_->add_output(std::move(output), std::move(queue));
}

void SimStream::start_capture(Completion done) {
  sim_.count_start();
  const Knobs k = sim_.knobs();
  if (k.start == CallAnswer::silent) return;
  if (k.start == CallAnswer::error) {
    sim_.on_system_thread([done = std::move(done), e = error_of(k.start_error)] { done(e); });
    return;
  }
  core_->start();
  sim_.on_system_thread([done = std::move(done)] { done(std::nullopt); });
}

void SimStream::stop_capture(Completion done) {
  core_->halt();
  const Knobs k = sim_.knobs();
  if (k.stop == CallAnswer::silent) return;
  std::optional<Error> e;
  if (k.stop == CallAnswer::error) e = error_of(k.stop_error);
  sim_.on_system_thread([done = std::move(done), e] { done(e); });
}

void StreamCore::start() {
  std::lock_guard lock(mutex_);
  if (producer_.joinable() || !output_ || !queue_) return;
  stop_ = false;
  try {
    producer_ = std::thread([self = this] { self->produce(); });
  } catch (const std::system_error&) {
    // No thread, no samples: the stream stays silent, as a stuck display would.
  }
}

void StreamCore::halt() {
  std::thread producer;
  {
    std::lock_guard lock(mutex_);
    producer = std::move(producer_);
  }
  if (!producer.joinable()) return;
  stop_ = true;
  sim_.wake_producers();
  {
    std::lock_guard lock(delivery_mutex_);
    delivery_cv_.notify_all();
  }
  producer.join();
}

void StreamCore::produce() {
  std::shared_ptr<StreamOutput> output;
  std::shared_ptr<SerialQueue> queue;
  {
    std::lock_guard lock(mutex_);
    output = output_;
    queue = queue_;
  }
  const auto& interval = config_.minimum_frame_interval;
  const auto min_gap =
      (interval.value > 0 && interval.timescale > 0)
          ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                static_cast<double>(interval.value) / interval.timescale))
          : Clock::duration::zero();
  const std::size_t depth =
      static_cast<std::size_t>(std::clamp<std::int64_t>(config_.queue_depth, 1, 8));
  std::vector<std::shared_ptr<SimImage>> pool;
  std::pair<std::uint64_t, std::uint64_t> delivered{UINT64_MAX, UINT64_MAX};
  std::optional<Clock::time_point> last;
  std::uint64_t sent = 0;
  while (!stop_) {
    auto frame = sim_.next_frame(display_, delivered,
                                 last ? std::optional(*last + min_gap) : std::nullopt, stop_);
    if (!frame) return;
    const auto [mw, mh] = pixel_size(frame->spec);
    const Knobs k = sim_.knobs();
    std::size_t w = config_.width ? config_.width : mw;
    const std::size_t h = config_.height ? config_.height : mh;
    w = w > k.narrower_buffer ? w - k.narrower_buffer : 1;
    std::shared_ptr<SimImage> image;
    for (auto& p : pool) {
      if (p.use_count() == 1 && p->width() == w && p->height() == h) image = p;
    }
    if (!image) {
      std::erase_if(pool, [](const auto& p) { return p.use_count() == 1; });
      if (pool.size() >= depth) {  // every buffer is held downstream: this picture is skipped
        delivered = {UINT64_MAX, UINT64_MAX};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      image = std::make_shared<SimImage>(w, h);
      pool.push_back(image);
    }
    render(*frame, config_.shows_cursor, *image);

    Time pts{0, 10'000'000, 1, 0};
    if (k.pts) {
      pts.value = (*k.pts)[0];
      pts.timescale = static_cast<std::int32_t>((*k.pts)[1]);
    } else if (auto now = capture_clock::now_100ns()) {
      pts.value = static_cast<std::int64_t>(*now);
    }
    std::optional<std::vector<SampleAttachments>> attachments;
    if (k.attachments != Attachments::absent) {
      attachments.emplace();
      if (k.attachments == Attachments::no_status) attachments->push_back({});
      if (k.attachments == Attachments::present) {
        FrameStatusValue v;
        if (k.status_width == 64) {
          v.as_int64 = k.status;
        } else {
          v.as_int32 = static_cast<std::int32_t>(k.status);
        }
        attachments->push_back({v});
      }
    }
    std::shared_ptr<ImageBuffer> view;
    if (!k.missing_image_buffer) view = std::make_shared<SampleImage>(image, k, sim_.desk());
    auto sample =
        std::make_shared<SimSample>(std::move(attachments), pts, std::move(view), k.retain_fails);
    image.reset();
    last = Clock::now();
    const std::uint64_t number = ++sent;
    queue->dispatch([self = shared_from_this(), output, sample, number] {
      output->did_output_sample(sample.get(), OutputType::screen);
      std::lock_guard lock(self->delivery_mutex_);
      self->delivered_ = number;
      self->delivery_cv_.notify_all();
    });
    std::unique_lock lock(delivery_mutex_);
    delivery_cv_.wait(lock, [&] { return stop_ || delivered_ >= number; });
  }
}

// The control socket: one line in, one answer out, from this user only.
class ControlSocket {
 public:
  static std::unique_ptr<ControlSocket> start(SimImpl& sim, const std::string& path) {
    auto fd = open_listening(path);
    if (!fd) {
      // Every process of a scenario plays it (the launcher and its children): the first one
      // serves the socket, and the others finding it held have nothing to report.
      if (fd.error() != kHeldByLiveProcess) {
        std::cerr << "kesu platform stand-in: control socket " << path << ": " << fd.error()
                  << '\n';
      }
      return nullptr;
    }
    remove_at_exit(path);
    auto socket = std::unique_ptr<ControlSocket>(new ControlSocket(path, *fd));
    try {
      socket->thread_ = std::thread([&sim, listener = *fd] { serve(sim, listener); });
    } catch (const std::system_error& e) {
      std::cerr << "kesu platform stand-in: control socket " << path << ": " << e.code().message()
                << '\n';
    }
    return socket;
  }
  ~ControlSocket() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  ControlSocket(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  // A stand-in of the process lives until exit: its socket file goes then.
  static void remove_at_exit(const std::string& path) {
    static auto* paths = new std::vector<std::string>;
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (paths->empty()) {
      std::atexit([] {
        for (const auto& p : *paths) ::unlink(p.c_str());
      });
    }
    paths->push_back(path);
  }

  static constexpr std::string_view kHeldByLiveProcess = "in use by another process";

  std::string path_;
  int fd_;
  std::thread thread_;

  static std::string os_error() { return std::generic_category().message(errno); }

  static std::expected<int, std::string> open_listening(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path)
      return std::unexpected(std::string("path too long"));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // Only a stale socket of ours is replaced; anything else is left alone.
      if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        return std::unexpected(std::string("exists and is not this user's socket"));
      }
      const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool live =
          probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (probe >= 0) ::close(probe);
      if (live) return std::unexpected(std::string(kHeldByLiveProcess));
      ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
      const auto e = os_error();
      ::close(fd);
      return std::unexpected(e);
    }
    return fd;
  }

  static void serve(SimImpl& sim, int listener) {
    base::set_current_thread_name("kesu-sim-control");
    for (;;) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid())
        talk(sim, c);
      ::close(c);
    }
  }

  static void talk(SimImpl& sim, int c) {
    constexpr std::size_t kMaxLine = 1 << 20;
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto r = sim.apply(line);
        if (!reply(c, r ? std::string("ok\n") : "error: " + r.error() + "\n")) return;
      }
      if (buffer.size() > kMaxLine) {
        (void)reply(c, "error: line longer than 1048576 bytes\n");
        return;
      }
    }
    if (buffer.find_first_not_of(" \t\r") !=
        std::string::npos) {  // a last line without a line feed
      auto r = sim.apply(buffer);
      (void)reply(c, r ? std::string("ok\n") : "error: " + r.error() + "\n");
    }
  }

  static bool reply(int c, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::send(c, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
};

}  // namespace

SimImpl::~SimImpl() = default;

void SimImpl::serve_socket(const std::string& path) {
  control_ = ControlSocket::start(*this, path);
}

std::unique_ptr<Sim> make_sim(const Scenario& scenario) {
  auto sim = std::make_unique<SimImpl>(scenario);
  if (scenario.socket) sim->serve_socket(*scenario.socket);
  return sim;
}

}  // namespace kesu::platform::sim
