#include "platform/linux/x11_capture.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/capture_clock.h"
#include "platform/linux/x11_connection.h"

namespace kesu::platform::x11 {
namespace sc = screen_capture;
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kImages = 3;  // the queue depth: images a consumer may hold at once

// The visual the grabs are read as: 32-bit TrueColor, least significant byte first, red, green
// and blue in the second, first and zeroth bytes (B, G, R, X in memory). None: it is; else what
// it is instead.
std::optional<std::string> unsupported_visual(Display* d) {
  const int screen = DefaultScreen(d);
  const Visual* v = DefaultVisual(d, screen);
  const int depth = DefaultDepth(d, screen);
  int bpp = 0, count = 0;
  if (XPixmapFormatValues* f = XListPixmapFormats(d, &count)) {
    for (int i = 0; i < count; ++i) {
      if (f[i].depth == depth) bpp = f[i].bits_per_pixel;
    }
    XFree(f);
  }
  if (v->c_class == TrueColor && bpp == 32 && ImageByteOrder(d) == LSBFirst &&
      v->red_mask == 0xff0000 && v->green_mask == 0xff00 && v->blue_mask == 0xff) {
    return std::nullopt;
  }
  return fmt::format(
      "unsupported X visual: class {}, depth {}, {} bits per pixel, {} first, masks {:x}/{:x}/{:x} "
      "(needs 32-bit TrueColor, LSB first, masks ff0000/ff00/ff)",
      v->c_class, depth, bpp, ImageByteOrder(d) == LSBFirst ? "LSB" : "MSB", v->red_mask,
      v->green_mask, v->blue_mask);
}

// A connection of the stream's producer, kept until the last image made on it is gone.
struct Connection {
  Display* display;
  explicit Connection(Display* d) : display(d) {}
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

// One image of the stream's pool: its grab and, when the stream scales, its output.
struct Slot {
  std::shared_ptr<Connection> connection;
  std::unique_ptr<RootGrab> grab;  // destroyed before the connection it uses
  std::vector<std::uint8_t> scaled;
  std::size_t width = 0, height = 0, bytes_per_row = 0;
  const std::uint8_t* base = nullptr;
};

class Image final : public sc::ImageBuffer {
 public:
  explicit Image(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::int32_t lock_read_only() override { return 0; }
  void unlock_read_only() override {}
  std::size_t width() const override { return slot_->width; }
  std::size_t height() const override { return slot_->height; }
  std::size_t bytes_per_row() const override { return slot_->bytes_per_row; }
  const std::uint8_t* base_address() const override { return slot_->base; }

 private:
  std::shared_ptr<Slot> slot_;
};

class Sample final : public sc::SampleBuffer, public std::enable_shared_from_this<Sample> {
 public:
  Sample(sc::Time pts, std::shared_ptr<sc::ImageBuffer> image)
      : pts_(pts), image_(std::move(image)) {}
  std::optional<std::vector<sc::SampleAttachments>> attachments() const override {
    return std::vector<sc::SampleAttachments>{
        {sc::FrameStatusValue{sc::kFrameComplete, std::nullopt}}};
  }
  sc::Time presentation_time() const override { return pts_; }
  std::shared_ptr<sc::ImageBuffer> image_buffer() const override { return image_; }
  std::shared_ptr<sc::SampleBuffer> retain() override { return shared_from_this(); }

 private:
  sc::Time pts_;
  std::shared_ptr<sc::ImageBuffer> image_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Hub& hub, display::DisplayId display, sc::StreamConfiguration config,
       std::shared_ptr<sc::StreamOutput> delegate)
      : hub_(hub), display_(display), config_(config), delegate_(std::move(delegate)) {}
  ~Core() { halt(); }

  void set_output(std::shared_ptr<sc::StreamOutput> output, std::shared_ptr<SerialQueue> queue) {
    std::lock_guard lock(mutex_);
    output_ = std::move(output);
    queue_ = std::move(queue);
  }
  // None: started; else the failure's description.
  std::optional<std::string> start();
  void halt();
  // The server went away while the stream ran: its delegate hears it once.
  void server_lost() {
    bool was_running = false;
    {
      std::lock_guard lock(mutex_);
      was_running = running_;
      running_ = false;
    }
    if (was_running && delegate_) {
      delegate_->did_stop(sc::Error{std::string("X server connection lost")});
    }
  }

 private:
  void produce(std::shared_ptr<Connection> connection, Monitor m);

  Hub& hub_;
  const display::DisplayId display_;
  const sc::StreamConfiguration config_;
  const std::shared_ptr<sc::StreamOutput> delegate_;
  std::mutex mutex_;
  std::shared_ptr<sc::StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;
  std::thread producer_;
  bool running_ = false;
  std::atomic<bool> stop_{false};
};

std::optional<std::string> Core::start() {
  std::lock_guard lock(mutex_);
  if (producer_.joinable()) return std::nullopt;
  if (!output_ || !queue_) return "the stream has no output";
  if (hub_.server_lost()) return "X server connection lost";
  const auto m = hub_.monitor(display_);
  if (!m) return fmt::format("display {} not found", display_);
  Display* d = connection();
  if (!d) return "cannot open X display " + display_name();
  if (auto bad = unsupported_visual(d)) return bad;
  auto c = std::make_shared<Connection>(open_connection());
  if (!c->display) return "cannot open X display " + display_name();
  stop_ = false;
  try {
    producer_ = std::thread([this, c, monitor = *m] { produce(c, monitor); });
  } catch (const std::system_error& e) {
    return std::string("cannot start the capture thread: ") + e.what();
  }
  running_ = true;
  return std::nullopt;
}

void Core::halt() {
  std::thread producer;
  {
    std::lock_guard lock(mutex_);
    producer = std::move(producer_);
    running_ = false;
  }
  if (!producer.joinable()) return;
  stop_ = true;
  hub_.wake_all();
  producer.join();
}

void Core::produce(std::shared_ptr<Connection> c, Monitor m) {
  std::shared_ptr<sc::StreamOutput> output;
  std::shared_ptr<SerialQueue> queue;
  {
    std::lock_guard lock(mutex_);
    output = output_;
    queue = queue_;
  }
  Display* d = c->display;
  const Window root = DefaultRootWindow(d);
  bool use_shm = XShmQueryExtension(d);
  int fixes_event = 0, fixes_error = 0;
  const bool fixes = XFixesQueryExtension(d, &fixes_event, &fixes_error);

  const auto grab_w = static_cast<std::size_t>(m.width),
             grab_h = static_cast<std::size_t>(m.height);
  const std::size_t out_w = config_.width ? std::min<std::size_t>(config_.width, grab_w) : grab_w;
  const std::size_t out_h = config_.height ? std::min<std::size_t>(config_.height, grab_h) : grab_h;
  const bool scale = out_w != grab_w || out_h != grab_h;
  auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60));
  const auto& interval = config_.minimum_frame_interval;
  if (interval.value > 0 && interval.timescale > 0) {
    gap = std::max(gap, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(interval.value) / interval.timescale)));
  }

  const auto watch = hub_.watch_damage();
  const XserverRegion parts = fixes && watch->damage ? XFixesCreateRegion(d, nullptr, 0) : 0;
  std::vector<std::shared_ptr<Slot>> slots;
  std::uint64_t seen_damage = 0;
  std::optional<std::pair<int, int>> last_pointer;
  unsigned long last_serial = 0;
  bool first = true;
  auto next = Clock::now();
  while (!stop_ && !lost(d)) {
    if (Clock::now() < next) {
      hub_.wait_damage(*watch, watch->count.load(), next,
                       stop_);  // sleeps until the rate allows a grab
      continue;
    }
    Window root_return = 0, child = 0;
    int px = 0, py = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, root, &root_return, &child, &px, &py, &wx, &wy, &mask);
    XFixesCursorImage* cursor = fixes ? XFixesGetCursorImage(d) : nullptr;
    const unsigned long serial = cursor ? cursor->cursor_serial : 0;
    const std::uint64_t damage = watch->count.load();
    const bool changed = first || damage != seen_damage || last_pointer != std::pair{px, py} ||
                         serial != last_serial;
    if (!changed) {
      if (cursor) XFree(cursor);
      hub_.wait_damage(*watch, seen_damage, Clock::now() + gap, stop_);
      continue;
    }
    std::shared_ptr<Slot> slot;
    for (auto& s : slots) {
      if (s.use_count() == 1) slot = s;
    }
    if (!slot && slots.size() < kImages) {
      auto grab = RootGrab::make(d, m.x, m.y, static_cast<unsigned>(m.width),
                                 static_cast<unsigned>(m.height), use_shm);
      if (!grab && use_shm) {  // no shared memory with this server: plain grabs
        use_shm = false;
        grab = RootGrab::make(d, m.x, m.y, static_cast<unsigned>(m.width),
                              static_cast<unsigned>(m.height), false);
      }
      if (grab) {
        slot = std::make_shared<Slot>();
        slot->connection = c;
        slot->grab = std::move(grab);
        slots.push_back(slot);
      }
    }
    if (!slot) {  // all images are held downstream
      if (cursor) XFree(cursor);
      hub_.wait_damage(*watch, watch->count.load(), Clock::now() + std::chrono::milliseconds(2),
                       stop_);
      continue;
    }
    const bool pointer_or_cursor_moved = last_pointer != std::pair{px, py} || serial != last_serial;
    const bool first_grab = first;
    seen_damage = damage;
    last_pointer = std::pair{px, py};
    last_serial = serial;
    first = false;
    next = Clock::now() + gap;
    if (watch->damage) {
      XDamageSubtract(d, watch->damage, None, parts);
      // A notification may arrive after the damage it reported was already subtracted and
      // grabbed: with nothing damaged and nothing else new, there is nothing to grab.
      if (parts && !pointer_or_cursor_moved && !first_grab) {
        int count = 0;
        XRectangle bounds{};
        if (XRectangle* r = XFixesFetchRegionAndBounds(d, parts, &count, &bounds)) XFree(r);
        if (count == 0) {
          if (cursor) XFree(cursor);
          continue;
        }
      }
    }
    const auto now = capture_clock::now_100ns();
    const bool grabbed = slot->grab->take();
    if (!grabbed || !now) {  // the display changed under the stream: wait for what comes next
      if (cursor) XFree(cursor);
      continue;
    }
    std::uint8_t* pixels = slot->grab->pixels();
    const std::size_t row = slot->grab->bytes_per_row();
    if (cursor && config_.shows_cursor) {
      finish_pixels(pixels, grab_w, grab_h, row, cursor->pixels, cursor->width, cursor->height,
                    cursor->x - cursor->xhot - m.x, cursor->y - cursor->yhot - m.y);
    } else {
      finish_pixels(pixels, grab_w, grab_h, row, nullptr, 0, 0, 0, 0);
    }
    if (cursor) XFree(cursor);
    if (scale) {
      slot->scaled.resize(out_w * 4 * out_h);
      box_filter(pixels, grab_w, grab_h, row, slot->scaled.data(), out_w, out_h, out_w * 4);
      slot->base = slot->scaled.data();
      slot->bytes_per_row = out_w * 4;
    } else {
      slot->base = pixels;
      slot->bytes_per_row = row;
    }
    slot->width = out_w;
    slot->height = out_h;
    auto sample = std::make_shared<Sample>(
        sc::Time{static_cast<std::int64_t>(*now), 10'000'000, 1, 0}, std::make_shared<Image>(slot));
    slot.reset();
    queue->dispatch(
        [output, sample] { output->did_output_sample(sample.get(), sc::OutputType::screen); });
  }
  if (parts && !lost(d)) XFixesDestroyRegion(d, parts);
}

class XStream final : public sc::Stream {
 public:
  XStream(std::shared_ptr<Core> core, std::shared_ptr<SerialQueue> completions)
      : core_(std::move(core)), completions_(std::move(completions)) {}
  ~XStream() override { core_->halt(); }
  std::expected<void, std::optional<sc::Error>> add_stream_output(
      std::shared_ptr<sc::StreamOutput> output, sc::OutputType type,
      std::shared_ptr<SerialQueue> queue) override {
    if (type != sc::OutputType::screen || !output || !queue)
      return std::unexpected(sc::Error{std::string("only screen output is supported")});
    core_->set_output(std::move(output), std::move(queue));
    return {};
  }
  void start_capture(sc::Completion done) override {
    std::optional<sc::Error> error;
    if (auto failure = core_->start()) error = sc::Error{std::move(*failure)};
    completions_->dispatch([done = std::move(done), error] { done(error); });
  }
  void stop_capture(sc::Completion done) override {
    core_->halt();
    completions_->dispatch([done = std::move(done)] { done(std::nullopt); });
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<SerialQueue> completions_;
};

}  // namespace

std::shared_ptr<sc::Stream> make_stream(Hub& hub, display::DisplayId display,
                                        const sc::StreamConfiguration& configuration,
                                        std::shared_ptr<sc::StreamOutput> delegate,
                                        std::shared_ptr<SerialQueue> completions) {
  auto core = std::make_shared<Core>(hub, display, configuration, std::move(delegate));
  hub.on_lost(core, [weak = std::weak_ptr<Core>(core)] {
    if (auto c = weak.lock()) c->server_lost();
  });
  return std::make_shared<XStream>(std::move(core), std::move(completions));
}

std::unique_ptr<RootGrab> RootGrab::make(Display* d, int x, int y, unsigned width, unsigned height,
                                         bool shared_memory) {
  std::unique_ptr<RootGrab> g(new RootGrab(d, x, y, width, height));
  if (!shared_memory) return g;
  const int screen = DefaultScreen(d);
  g->image_ =
      XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                      ZPixmap, nullptr, &g->shm_, width, height);
  if (!g->image_) return nullptr;
  g->shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(g->image_->bytes_per_line) * height,
                         IPC_CREAT | 0600);
  if (g->shm_.shmid < 0) return nullptr;
  g->shm_.shmaddr = static_cast<char*>(shmat(g->shm_.shmid, nullptr, 0));
  if (g->shm_.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(g->shm_.shmid, IPC_RMID, nullptr);
    g->shm_.shmaddr = nullptr;
    return nullptr;
  }
  g->image_->data = g->shm_.shmaddr;
  g->shm_.readOnly = False;
  ErrorTrap trap;
  XShmAttach(d, &g->shm_);
  const bool failed = trap.failed(d);
  shmctl(g->shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
  if (failed) return nullptr;                // the destructor detaches nothing, frees the rest
  g->shared_ = true;
  return g;
}

RootGrab::~RootGrab() {
  if (shared_ && !lost(display_)) {
    XShmDetach(display_, &shm_);
    XSync(display_, False);
  }
  if (shm_.shmaddr) shmdt(shm_.shmaddr);
  if (image_) {
    if (shm_.shmaddr) image_->data = nullptr;
    XDestroyImage(image_);
  }
}

bool RootGrab::take() {
  ErrorTrap trap;
  if (shared_)
    return XShmGetImage(display_, DefaultRootWindow(display_), image_, x_, y_, AllPlanes) &&
           !trap.failed(display_);
  if (image_) XDestroyImage(image_);
  image_ =
      XGetImage(display_, DefaultRootWindow(display_), x_, y_, width_, height_, AllPlanes, ZPixmap);
  return image_ && !trap.failed(display_);
}

std::uint8_t* RootGrab::pixels() const {
  return reinterpret_cast<std::uint8_t*>(image_->data);
}
std::size_t RootGrab::bytes_per_row() const {
  return static_cast<std::size_t>(image_->bytes_per_line);
}

void finish_pixels(std::uint8_t* pixels, std::size_t width, std::size_t height,
                   std::size_t bytes_per_row, const unsigned long* cursor, int cursor_width,
                   int cursor_height, int cursor_x, int cursor_y) {
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t* p = pixels + y * bytes_per_row;
    for (std::size_t x = 0; x < width; ++x) p[x * 4 + 3] = 255;
  }
  if (!cursor) return;
  const int x0 = std::max(0, cursor_x), y0 = std::max(0, cursor_y);
  const int x1 = std::min(static_cast<int>(width), cursor_x + cursor_width);
  const int y1 = std::min(static_cast<int>(height), cursor_y + cursor_height);
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* row = pixels + static_cast<std::size_t>(y) * bytes_per_row;
    const unsigned long* src =
        cursor + static_cast<std::size_t>(y - cursor_y) * static_cast<std::size_t>(cursor_width);
    for (int x = x0; x < x1; ++x) {
      const auto argb = static_cast<std::uint32_t>(src[x - cursor_x]);  // premultiplied
      const unsigned a = argb >> 24;
      if (a == 0) continue;
      std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      const unsigned keep = 255 - a;
      p[0] = static_cast<std::uint8_t>((argb & 0xff) + (p[0] * keep + 127) / 255);
      p[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xff) + (p[1] * keep + 127) / 255);
      p[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xff) + (p[2] * keep + 127) / 255);
    }
  }
}

void box_filter(const std::uint8_t* from, std::size_t from_width, std::size_t from_height,
                std::size_t from_row, std::uint8_t* to, std::size_t to_width, std::size_t to_height,
                std::size_t to_row) {
  for (std::size_t oy = 0; oy < to_height; ++oy) {
    const std::size_t y0 = oy * from_height / to_height;
    const std::size_t y1 = std::max(y0 + 1, (oy + 1) * from_height / to_height);
    for (std::size_t ox = 0; ox < to_width; ++ox) {
      const std::size_t x0 = ox * from_width / to_width;
      const std::size_t x1 = std::max(x0 + 1, (ox + 1) * from_width / to_width);
      std::uint32_t sum[4] = {};
      for (std::size_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = from + y * from_row + x0 * 4;
        for (std::size_t x = x0; x < x1; ++x, p += 4) {
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
        }
      }
      const auto n = static_cast<std::uint32_t>((y1 - y0) * (x1 - x0));
      std::uint8_t* q = to + oy * to_row + ox * 4;
      for (int c = 0; c < 4; ++c) q[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
}

}  // namespace kesu::platform::x11
