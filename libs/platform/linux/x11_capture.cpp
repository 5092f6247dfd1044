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

// One grab image (shared memory, or XGetImage's) and, when the stream scales, its output.
struct Slot {
  std::shared_ptr<Connection> connection;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  std::vector<std::uint8_t> scaled;
  std::size_t width = 0, height = 0, bytes_per_row = 0;
  const std::uint8_t* base = nullptr;

  ~Slot() {
    if (shared) {
      if (!lost(connection->display)) {
        XShmDetach(connection->display, &shm);
        XSync(connection->display, False);
      }
      shmdt(shm.shmaddr);
      image->data = nullptr;
    }
    if (image) XDestroyImage(image);
  }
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
  std::shared_ptr<Slot> make_slot(const std::shared_ptr<Connection>& c, const Monitor& m,
                                  bool try_shm);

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

std::shared_ptr<Slot> Core::make_slot(const std::shared_ptr<Connection>& c, const Monitor& m,
                                      bool try_shm) {
  Display* d = c->display;
  const int screen = DefaultScreen(d);
  auto slot = std::make_shared<Slot>();
  slot->connection = c;
  const auto w = static_cast<unsigned>(m.width), h = static_cast<unsigned>(m.height);
  if (try_shm) {
    slot->image =
        XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                        ZPixmap, nullptr, &slot->shm, w, h);
    if (slot->image) {
      slot->shm.shmid = shmget(
          IPC_PRIVATE, static_cast<std::size_t>(slot->image->bytes_per_line) * h, IPC_CREAT | 0600);
      if (slot->shm.shmid >= 0) {
        slot->shm.shmaddr = static_cast<char*>(shmat(slot->shm.shmid, nullptr, 0));
        if (slot->shm.shmaddr != reinterpret_cast<char*>(-1)) {
          slot->image->data = slot->shm.shmaddr;
          slot->shm.readOnly = False;
          ErrorTrap trap;
          XShmAttach(d, &slot->shm);
          const bool failed = trap.failed(d);
          shmctl(slot->shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
          if (!failed) {
            slot->shared = true;
            return slot;
          }
          shmdt(slot->shm.shmaddr);
        } else {
          shmctl(slot->shm.shmid, IPC_RMID, nullptr);
        }
      }
      slot->image->data = nullptr;
      XDestroyImage(slot->image);
      slot->image = nullptr;
    }
    return nullptr;
  }
  return slot;  // XGetImage makes the image at each grab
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

  std::vector<std::shared_ptr<Slot>> slots;
  std::uint64_t seen_damage = 0;
  std::optional<std::pair<int, int>> last_pointer;
  unsigned long last_serial = 0;
  bool first = true;
  auto next = Clock::now();
  while (!stop_ && !lost(d)) {
    if (Clock::now() < next) {
      hub_.wait_damage(hub_.damage_count(), next, stop_);  // sleeps until the rate allows a grab
      continue;
    }
    Window root_return = 0, child = 0;
    int px = 0, py = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, root, &root_return, &child, &px, &py, &wx, &wy, &mask);
    XFixesCursorImage* cursor = fixes ? XFixesGetCursorImage(d) : nullptr;
    const unsigned long serial = cursor ? cursor->cursor_serial : 0;
    const std::uint64_t damage = hub_.damage_count();
    const bool changed = first || damage != seen_damage || last_pointer != std::pair{px, py} ||
                         serial != last_serial;
    if (!changed) {
      if (cursor) XFree(cursor);
      hub_.wait_damage(seen_damage, Clock::now() + gap, stop_);
      continue;
    }
    std::shared_ptr<Slot> slot;
    for (auto& s : slots) {
      if (s.use_count() == 1) slot = s;
    }
    if (!slot && slots.size() < kImages) {
      slot = make_slot(c, m, use_shm);
      if (!slot && use_shm) {  // no shared memory with this server: plain grabs
        use_shm = false;
        slot = make_slot(c, m, false);
      }
      if (slot) slots.push_back(slot);
    }
    if (!slot) {  // all images are held downstream
      if (cursor) XFree(cursor);
      hub_.wait_damage(hub_.damage_count(), Clock::now() + std::chrono::milliseconds(2), stop_);
      continue;
    }
    seen_damage = damage;
    last_pointer = std::pair{px, py};
    last_serial = serial;
    first = false;
    next = Clock::now() + gap;
    if (hub_.damage()) XDamageSubtract(d, hub_.damage(), None, None);
    const auto now = capture_clock::now_100ns();
    bool grabbed = false;
    {
      ErrorTrap trap;
      if (slot->shared) {
        grabbed = XShmGetImage(d, root, slot->image, m.x, m.y, AllPlanes) && !trap.failed(d);
      } else {
        if (slot->image) XDestroyImage(slot->image);
        slot->image = XGetImage(d, root, m.x, m.y, static_cast<unsigned>(m.width),
                                static_cast<unsigned>(m.height), AllPlanes, ZPixmap);
        grabbed = slot->image && !trap.failed(d);
      }
    }
    if (!grabbed || !now) {  // the display changed under the stream: wait for what comes next
      if (cursor) XFree(cursor);
      continue;
    }
    auto* pixels = reinterpret_cast<std::uint8_t*>(slot->image->data);
    const auto row = static_cast<std::size_t>(slot->image->bytes_per_line);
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
  hub.on_lost([weak = std::weak_ptr<Core>(core)] {
    if (auto c = weak.lock()) c->server_lost();
  });
  return std::make_shared<XStream>(std::move(core), std::move(completions));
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
