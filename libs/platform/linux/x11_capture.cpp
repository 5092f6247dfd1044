#include "platform/linux/x11_capture.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/capture_clock.h"
#include "platform/linux/x11_connection.h"

namespace kesu::platform::x11 {
namespace sc = screen_capture;
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kImages = 3;  // grabbed images a consumer may hold at once
// While the newest sample is still unread (a held, idle or paced capture) the screen is not
// looked at: its image shows the screen as it is when read, so a new sample would only renew its
// presentation time, which only pointer waits look at. A pointer move this process posts is
// looked for, and for this long after it the screen is looked at every kUnreadGap, so that the
// pointer wait that follows it sees a newer arrival.
constexpr auto kAfterMove = std::chrono::seconds(1);
constexpr auto kUnreadGap = std::chrono::milliseconds(200);
// How long a stream with an unread sample sleeps between checks that nothing was missed (the
// read, a posted move and the stop all wake it).
constexpr auto kUnreadSleep = std::chrono::minutes(10);

std::atomic<std::uint64_t> grab_count{0};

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

// A connection of the stream's own, kept until the last image made on it is gone.
struct Connection {
  Display* display;
  explicit Connection(Display* d) : display(d) {}
  ~Connection() { close_connection(display); }
};

// One grabbed image: the grab and, when the stream scales, its output.
struct Slot {
  std::unique_ptr<RootGrab> grab;
  std::vector<std::uint8_t> scaled;
  std::size_t bytes_per_row = 0;
  const std::uint8_t* base = nullptr;
};

// What a stream's images are grabbed with, on a connection of their own (never the producer's,
// so that each connection's requests and errors stay on one thread at a time): the display's
// region, the output size and a free list of images, at most kImages of them at once.
class Grabber {
 public:
  Grabber(Hub& hub, std::shared_ptr<Connection> connection, Monitor m, std::size_t width,
          std::size_t height, bool cursor)
      : hub_(hub),
        connection_(std::move(connection)),
        monitor_(m),
        width_(width),
        height_(height),
        cursor_(cursor) {
    Display* d = connection_->display;
    use_shm_ = XShmQueryExtension(d);
    int event = 0, error = 0;
    fixes_ = XFixesQueryExtension(d, &event, &error);
  }
  ~Grabber() {
    free_.clear();  // the grabs go before their connection
  }
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

  // The newest delivered sample a consumer has locked or dropped unread (samples are numbered
  // from 1 as delivered).
  std::uint64_t newest_read() const { return newest_read_.load(); }
  // A consumer locked sample `number`, or dropped it unread: the producer, which does not look
  // at the screen while a sample waits unread, is woken.
  void read(std::uint64_t number) {
    std::uint64_t seen = newest_read_.load();
    while (seen < number && !newest_read_.compare_exchange_weak(seen, number)) {
    }
    hub_.wake_all();
  }

  // Grabs the region now, draws the cursor and scales: null when the server refused (the region
  // left the screen, the server went away) or every image is held.
  std::unique_ptr<Slot> take() {
    std::lock_guard lock(mutex_);
    std::unique_ptr<Slot> slot;
    if (!free_.empty()) {
      slot = std::move(free_.back());
      free_.pop_back();
    } else if (made_ < kImages) {
      slot = make_slot();
      if (!slot) return nullptr;
      ++made_;
    } else {
      return nullptr;
    }
    if (!grab(*slot)) {
      free_.push_back(std::move(slot));
      return nullptr;
    }
    return slot;
  }
  void give_back(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(slot));
  }

 private:
  std::unique_ptr<Slot> make_slot() {
    Display* d = connection_->display;
    const auto w = static_cast<unsigned>(monitor_.width),
               h = static_cast<unsigned>(monitor_.height);
    auto grab = RootGrab::make(d, monitor_.x, monitor_.y, w, h, use_shm_);
    if (!grab && use_shm_) {  // no shared memory with this server: plain grabs
      use_shm_ = false;
      grab = RootGrab::make(d, monitor_.x, monitor_.y, w, h, false);
    }
    if (!grab) return nullptr;
    auto slot = std::make_unique<Slot>();
    slot->grab = std::move(grab);
    return slot;
  }

  bool grab(Slot& slot) {
    Display* d = connection_->display;
    if (lost(d)) return false;
    grab_count.fetch_add(1);
    if (!slot.grab->take()) return false;
    const auto grab_w = static_cast<std::size_t>(monitor_.width),
               grab_h = static_cast<std::size_t>(monitor_.height);
    std::uint8_t* pixels = slot.grab->pixels();
    const std::size_t row = slot.grab->bytes_per_row();
    if (cursor_ && fixes_) {
      if (XFixesCursorImage* c = XFixesGetCursorImage(d)) {
        draw_cursor(pixels, grab_w, grab_h, row, c->pixels, c->width, c->height,
                    c->x - c->xhot - monitor_.x, c->y - c->yhot - monitor_.y);
        XFree(c);
      }
    }
    if (width_ != grab_w || height_ != grab_h) {
      slot.scaled.resize(width_ * 4 * height_);
      box_filter(pixels, grab_w, grab_h, row, slot.scaled.data(), width_, height_, width_ * 4);
      slot.base = slot.scaled.data();
      slot.bytes_per_row = width_ * 4;
    } else {
      slot.base = pixels;
      slot.bytes_per_row = row;
    }
    return true;
  }

  Hub& hub_;
  const std::shared_ptr<Connection> connection_;  // outlives the grabs in free_
  const Monitor monitor_;
  const std::size_t width_, height_;
  const bool cursor_;
  bool use_shm_ = false, fixes_ = false;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> free_;
  std::size_t made_ = 0;
  std::atomic<std::uint64_t> newest_read_{0};
};

// The status a lock answers when the grab was refused (CoreVideo's generic error).
constexpr std::int32_t kGrabRefused = -6660;

// A sample's image: grabbed when first locked, its pixels fixed from then on; its grab goes back
// to the free list with the image.
class Image final : public sc::ImageBuffer {
 public:
  Image(std::shared_ptr<Grabber> grabber, std::uint64_t number)
      : grabber_(std::move(grabber)), number_(number) {}
  ~Image() override {
    if (slot_) grabber_->give_back(std::move(slot_));
    // Dropped unread (replaced, or its stream's session ended): it no longer waits to be read.
    if (!tried_) grabber_->read(number_);
  }
  std::int32_t lock_read_only() override {
    if (!tried_) {
      tried_ = true;
      grabber_->read(number_);
      slot_ = grabber_->take();
    }
    return slot_ ? 0 : kGrabRefused;
  }
  void unlock_read_only() override {}
  std::size_t width() const override { return grabber_->width(); }
  std::size_t height() const override { return grabber_->height(); }
  std::size_t bytes_per_row() const override {
    return slot_ ? slot_->bytes_per_row : grabber_->width() * 4;
  }
  const std::uint8_t* base_address() const override { return slot_ ? slot_->base : nullptr; }
  bool alpha_is_padding() const override { return true; }

 private:
  const std::shared_ptr<Grabber> grabber_;
  const std::uint64_t number_;
  std::unique_ptr<Slot> slot_;
  bool tried_ = false;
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
  void produce(std::shared_ptr<Connection> connection, std::shared_ptr<Grabber> grabber);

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
  if (!hub_.reconnect()) return "X server connection lost";
  const auto m = hub_.monitor(display_);
  if (!m) return fmt::format("display {} not found", display_);
  Display* d = connection();
  if (!d) return "cannot open X display " + display_name();
  if (auto bad = unsupported_visual(d)) return bad;
  auto events = std::make_shared<Connection>(open_connection());
  auto grabs = std::make_shared<Connection>(open_connection());
  if (!events->display || !grabs->display) return "cannot open X display " + display_name();
  const auto grab_w = static_cast<std::size_t>(m->width),
             grab_h = static_cast<std::size_t>(m->height);
  auto grabber = std::make_shared<Grabber>(
      hub_, std::move(grabs), *m,
      config_.width ? std::min<std::size_t>(config_.width, grab_w) : grab_w,
      config_.height ? std::min<std::size_t>(config_.height, grab_h) : grab_h,
      config_.shows_cursor);
  stop_ = false;
  try {
    producer_ = std::thread([this, events, grabber] {
      pthread_setname_np(pthread_self(), "kesu-x11-grab");
      produce(events, grabber);
    });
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

// Watches for change (damage of the root, the pointer, the cursor) at most once a frame
// interval and delivers a sample for each; the sample's image is grabbed by whoever reads it.
// While the newest sample waits unread it does not watch (kAfterMove).
void Core::produce(std::shared_ptr<Connection> c, std::shared_ptr<Grabber> grabber) {
  std::shared_ptr<sc::StreamOutput> output;
  std::shared_ptr<SerialQueue> queue;
  {
    std::lock_guard lock(mutex_);
    output = output_;
    queue = queue_;
  }
  Display* d = c->display;
  const Window root = DefaultRootWindow(d);
  int fixes_event = 0, fixes_error = 0;
  const bool fixes = XFixesQueryExtension(d, &fixes_event, &fixes_error);
  auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60));
  const auto& interval = config_.minimum_frame_interval;
  if (interval.value > 0 && interval.timescale > 0) {
    gap = std::max(gap, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(interval.value) / interval.timescale)));
  }

  const auto watch = hub_.watch_damage();
  const XserverRegion parts = fixes && watch->damage ? XFixesCreateRegion(d, nullptr, 0) : 0;
  std::uint64_t seen_damage = 0;
  std::optional<std::pair<int, int>> last_pointer;
  unsigned long last_serial = 0;
  bool first = true;
  auto next = Clock::now();
  std::uint64_t delivered = 0;  // samples delivered, numbered from 1
  Clock::time_point delivered_at{};
  std::uint64_t posts_seen = hub_.pointer_posts();
  Clock::time_point moved_at{};  // when a posted pointer move was last seen
  bool look_for_move = false;    // a posted move not yet looked for
  // Sleeps until `until`, a read of a sample after `read` (the newest read when this turn looked),
  // a posted pointer move after the ones seen or a stop; with `on_damage` also until damage.
  const auto sleep = [&](Clock::time_point until, std::uint64_t read, bool on_damage) {
    const std::uint64_t damage = watch->count.load();
    hub_.wait(until, on_damage, [&] {
      return stop_.load() || grabber->newest_read() != read || hub_.pointer_posts() != posts_seen ||
             (on_damage && watch->count.load() != damage);
    });
  };
  while (!stop_ && !lost(d)) {
    const std::uint64_t read = grabber->newest_read();
    const bool unread = delivered > read;
    if (const auto posts = hub_.pointer_posts(); posts != posts_seen) {
      posts_seen = posts;
      moved_at = Clock::now();
      look_for_move = true;
    }
    auto due = next;
    if (unread && !look_for_move) {
      if (Clock::now() - moved_at >= kAfterMove) {
        sleep(Clock::now() + kUnreadSleep, read, false);  // until it is read, a move or a stop
        continue;
      }
      due = std::max(next, delivered_at + kUnreadGap);
    }
    if (Clock::now() < due) {
      sleep(due, read, false);  // until the rate allows a sample
      continue;
    }
    look_for_move = false;
    // The cursor's image reply also tells where the pointer is: one round trip per look.
    int px = 0, py = 0;
    unsigned long serial = 0;
    bool placed = false;
    if (fixes) {
      if (XFixesCursorImage* cursor = XFixesGetCursorImage(d)) {
        serial = cursor->cursor_serial;
        px = cursor->x;
        py = cursor->y;
        placed = true;
        XFree(cursor);
      }
    }
    if (!placed) {
      Window root_return = 0, child = 0;
      int wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(d, root, &root_return, &child, &px, &py, &wx, &wy, &mask);
    }
    const std::uint64_t damage = watch->count.load();
    const bool pointer_or_cursor_moved = last_pointer != std::pair{px, py} || serial != last_serial;
    if (!first && damage == seen_damage && !pointer_or_cursor_moved) {
      sleep(Clock::now() + (unread ? kUnreadGap : gap), read, true);
      continue;
    }
    const bool first_sample = first;
    seen_damage = damage;
    last_pointer = std::pair{px, py};
    last_serial = serial;
    first = false;
    next = Clock::now() + gap;
    if (watch->damage) {
      XDamageSubtract(d, watch->damage, None, parts);
      // A notification may arrive after the damage it reported was already subtracted and
      // delivered: with nothing damaged and nothing else new, there is nothing to deliver.
      if (parts && !pointer_or_cursor_moved && !first_sample) {
        int count = 0;
        XRectangle bounds{};
        if (XRectangle* r = XFixesFetchRegionAndBounds(d, parts, &count, &bounds)) XFree(r);
        if (count == 0) continue;
      }
    }
    const auto now = capture_clock::now_100ns();
    if (!now) continue;
    delivered_at = Clock::now();
    auto sample =
        std::make_shared<Sample>(sc::Time{static_cast<std::int64_t>(*now), 10'000'000, 1, 0},
                                 std::make_shared<Image>(grabber, ++delivered));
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

std::uint64_t grabs_taken() {
  return grab_count.load();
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

// Both requests wait for their reply, by which time any error of theirs (or of an earlier
// request) has been handled: the trap is asked without a further round trip.
bool RootGrab::take() {
  ErrorTrap trap;
  if (shared_) {
    const bool read =
        XShmGetImage(display_, DefaultRootWindow(display_), image_, x_, y_, AllPlanes);
    return read && trap.code() == 0 && !lost(display_);
  }
  if (image_) XDestroyImage(image_);
  image_ =
      XGetImage(display_, DefaultRootWindow(display_), x_, y_, width_, height_, AllPlanes, ZPixmap);
  return image_ && trap.code() == 0 && !lost(display_);
}

std::uint8_t* RootGrab::pixels() const {
  return reinterpret_cast<std::uint8_t*>(image_->data);
}
std::size_t RootGrab::bytes_per_row() const {
  return static_cast<std::size_t>(image_->bytes_per_line);
}

void draw_cursor(std::uint8_t* pixels, std::size_t width, std::size_t height,
                 std::size_t bytes_per_row, const unsigned long* cursor, int cursor_width,
                 int cursor_height, int cursor_x, int cursor_y) {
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

namespace {

// One output column's source columns.
struct Bin {
  std::uint32_t x0, width;
};

std::vector<Bin> column_bins(std::size_t from_width, std::size_t to_width) {
  std::vector<Bin> bins(to_width);
  for (std::size_t ox = 0; ox < to_width; ++ox) {
    const std::size_t x0 = ox * from_width / to_width;
    const std::size_t x1 = std::max(x0 + 1, (ox + 1) * from_width / to_width);
    bins[ox] = {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(x1 - x0)};
  }
  return bins;
}

std::pair<std::size_t, std::size_t> row_bin(std::size_t oy, std::size_t from_height,
                                            std::size_t to_height) {
  const std::size_t y0 = oy * from_height / to_height;
  return {y0, std::max(y0 + 1, (oy + 1) * from_height / to_height)};
}

// Blocks of any size, one output pixel at a time.
void box_filter_wide(const std::uint8_t* from, std::size_t from_height, std::size_t from_row,
                     const std::vector<Bin>& bins, std::uint8_t* to, std::size_t to_height,
                     std::size_t to_row) {
  for (std::size_t oy = 0; oy < to_height; ++oy) {
    const auto [y0, y1] = row_bin(oy, from_height, to_height);
    for (std::size_t ox = 0; ox < bins.size(); ++ox) {
      const Bin b = bins[ox];
      std::uint64_t sum[4] = {};
      for (std::size_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = from + y * from_row + std::size_t{b.x0} * 4;
        for (std::uint32_t x = 0; x < b.width; ++x, p += 4) {
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
        }
      }
      const std::uint64_t n = (y1 - y0) * b.width;
      std::uint8_t* q = to + oy * to_row + ox * 4;
      for (int c = 0; c < 4; ++c) q[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
}

}  // namespace

// Each output row: the source rows of its block summed column by column into 16-bit sums (a block
// of at most 257 pixels cannot overflow them), then each output pixel's columns added and divided.
// The division is (sum + ⌊n/2⌋ + 0.5) × (1/n) in single precision, truncated: the exact quotient's
// fraction is a multiple of 1/n, so the half keeps it at least 0.5/n from the next integer, far
// more than the rounding error of numbers below 2^17.
void box_filter(const std::uint8_t* from, std::size_t from_width, std::size_t from_height,
                std::size_t from_row, std::uint8_t* to, std::size_t to_width, std::size_t to_height,
                std::size_t to_row) {
  if (to_width == 0 || to_height == 0) return;
  const auto bins = column_bins(from_width, to_width);
  std::size_t widest = 1, tallest = 1;
  for (const Bin& b : bins) widest = std::max<std::size_t>(widest, b.width);
  for (std::size_t oy = 0; oy < to_height; ++oy) {
    const auto [y0, y1] = row_bin(oy, from_height, to_height);
    tallest = std::max(tallest, y1 - y0);
  }
  if (widest * tallest > 257) {
    box_filter_wide(from, from_height, from_row, bins, to, to_height, to_row);
    return;
  }
  const std::size_t values = from_width * 4;
  std::vector<std::uint16_t> sums(values);
  std::vector<float> scale(to_width), offset(to_width);
  std::size_t scaled_for = 0;  // the block height scale and offset were made for
  for (std::size_t oy = 0; oy < to_height; ++oy) {
    const auto [y0, y1] = row_bin(oy, from_height, to_height);
    const std::size_t rows = y1 - y0;
    const std::uint8_t* first = from + y0 * from_row;
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= values; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i));
      __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
      for (std::size_t y = 1; y < rows; ++y) {
        const __m128i u =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + y * from_row + i));
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(u, zero));
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(u, zero));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums.data() + i), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums.data() + i + 8), hi);
    }
#endif
    for (; i < values; ++i) {
      std::uint16_t sum = 0;
      for (std::size_t y = 0; y < rows; ++y)
        sum = static_cast<std::uint16_t>(sum + first[y * from_row + i]);
      sums[i] = sum;
    }
    if (rows != scaled_for) {
      for (std::size_t ox = 0; ox < to_width; ++ox) {
        const auto n = static_cast<std::uint32_t>(bins[ox].width * rows);
        scale[ox] = 1.0f / static_cast<float>(n);
        offset[ox] = static_cast<float>(n / 2) + 0.5f;
      }
      scaled_for = rows;
    }
    std::uint8_t* out = to + oy * to_row;
    std::size_t ox = 0;
#ifdef __SSE2__
    for (; ox + 2 <= to_width; ox += 2) {
      __m128i quotient[2];
      for (std::size_t k = 0; k < 2; ++k) {
        const Bin b = bins[ox + k];
        const std::uint16_t* column = sums.data() + std::size_t{b.x0} * 4;
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(column));
        for (std::uint32_t j = 1; j < b.width; ++j)
          v = _mm_add_epi16(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + j * 4)));
        const __m128 f = _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero));
        quotient[k] = _mm_cvttps_epi32(
            _mm_mul_ps(_mm_add_ps(f, _mm_set1_ps(offset[ox + k])), _mm_set1_ps(scale[ox + k])));
      }
      const __m128i words = _mm_packs_epi32(quotient[0], quotient[1]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + ox * 4), _mm_packus_epi16(words, words));
    }
#endif
    for (; ox < to_width; ++ox) {
      const Bin b = bins[ox];
      const auto n = static_cast<std::uint32_t>(b.width * rows);
      for (std::size_t c = 0; c < 4; ++c) {
        std::uint32_t sum = 0;
        for (std::uint32_t j = 0; j < b.width; ++j) sum += sums[(std::size_t{b.x0} + j) * 4 + c];
        out[ox * 4 + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
      }
    }
  }
}

}  // namespace kesu::platform::x11
