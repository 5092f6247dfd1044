#include "platform/linux/x11_hotkeys.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/x11_keys.h"

namespace kesu::platform::x11 {
namespace {

namespace gh = global_hotkeys;

// The errors of one connection while a grab is checked; other connections' go to the handler
// that was there before. Main thread only.
Display* trapped_display = nullptr;
int trapped_error = 0;
XErrorHandler previous_handler = nullptr;

int trap_error(Display* d, XErrorEvent* e) {
  if (d == trapped_display) {
    trapped_error = e->error_code;
    return 0;
  }
  return previous_handler ? previous_handler(d, e) : 0;
}

struct Grab {
  unsigned keycode = 0;
  unsigned modifiers = 0;
  std::uint32_t id = 0;
};

class HotkeyConnection : public std::enable_shared_from_this<HotkeyConnection> {
 public:
  HotkeyConnection(ui_loop::UiLoop& loop, Display* d) : loop_(loop), display_(d) {
    root_ = DefaultRootWindow(d);
    lock_masks_ = {0, LockMask};
    if (const unsigned num = num_lock_mask()) lock_masks_ = {0, LockMask, num, LockMask | num};
  }
  ~HotkeyConnection() {
    if (display_) XCloseDisplay(display_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void start_reader() {
    if (::pipe2(wake_.data(), O_CLOEXEC) != 0) return;
    reader_ = std::thread([weak = weak_from_this(), fd = ConnectionNumber(display_),
                           wake = wake_[0]] { read_loop(weak, fd, wake); });
  }
  void stop_reader() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (reader_.joinable()) reader_.join();
  }

  void set_handler(std::function<void(std::optional<std::uint32_t>)> handler) {
    handler_ = std::move(handler);
  }

  // Every lock variant of the key, or none when the server refuses one of them.
  std::optional<std::uint64_t> grab(std::uint16_t key_code, std::uint32_t carbon,
                                    std::uint32_t id) {
    const auto sym = keysym_of(key_code);
    if (!sym) return std::nullopt;
    const KeyCode keycode = XKeysymToKeycode(display_, *sym);
    if (keycode == 0) return std::nullopt;
    unsigned modifiers = 0;
    if (carbon & gh::kControl) modifiers |= ControlMask;
    if (carbon & gh::kOption) modifiers |= Mod1Mask;
    if (carbon & gh::kShift) modifiers |= ShiftMask;
    if (carbon & gh::kCommand) modifiers |= Mod4Mask;
    XSync(display_, False);
    trapped_display = display_;
    trapped_error = 0;
    previous_handler = XSetErrorHandler(trap_error);
    for (unsigned lock : lock_masks_) {
      XGrabKey(display_, keycode, modifiers | lock, root_, True, GrabModeAsync, GrabModeAsync);
    }
    XSync(display_, False);
    const bool refused = trapped_error != 0;
    if (refused) {
      for (unsigned lock : lock_masks_) XUngrabKey(display_, keycode, modifiers | lock, root_);
      XSync(display_, False);
    }
    XSetErrorHandler(previous_handler);
    trapped_display = nullptr;
    drain_later();  // what the syncs read waits in Xlib's queue
    if (refused) return std::nullopt;
    const std::uint64_t serial = next_++;
    grabs_[serial] = {keycode, modifiers, id};
    return serial;
  }

  void ungrab(std::uint64_t serial) {
    const auto found = grabs_.find(serial);
    if (found == grabs_.end()) return;
    const Grab grab = found->second;
    grabs_.erase(found);
    // Another registration of the same chord keeps the server's grab.
    for (const auto& [_, other] : grabs_) {
      if (other.keycode == grab.keycode && other.modifiers == grab.modifiers) return;
    }
    for (unsigned lock : lock_masks_) {
      XUngrabKey(display_, grab.keycode, grab.modifiers | lock, root_);
    }
    // Waited for, so that the key reaches other programs once the handle is gone (another
    // client's grab right after this one's release is not refused).
    XSync(display_, False);
    drain_later();  // what the sync read waits in Xlib's queue
  }

  // Main thread: every event the connection holds; presses of a grabbed chord reach the handler.
  void drain() {
    std::vector<std::uint32_t> pressed;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyRelease && XEventsQueued(display_, QueuedAfterReading) > 0) {
        // The server's auto-repeat sends a release and a press at the same time: not a new press.
        XEvent next;
        XPeekEvent(display_, &next);
        if (next.type == KeyPress && next.xkey.keycode == event.xkey.keycode &&
            next.xkey.time == event.xkey.time) {
          XNextEvent(display_, &next);
        }
        continue;
      }
      if (event.type != KeyPress) continue;
      const unsigned chord = event.xkey.state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask);
      for (const auto& [_, grab] : grabs_) {
        if (grab.keycode == event.xkey.keycode && grab.modifiers == chord) {
          pressed.push_back(grab.id);
          break;
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      drained_ = true;
    }
    cv_.notify_all();
    for (std::uint32_t id : pressed) {
      if (handler_) handler_(id);
    }
  }

 private:
  void drain_later() {
    loop_.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain();
    });
  }

  // The reader: waits until the connection has something, has the main thread read it, and
  // waits for that before it looks again.
  static void read_loop(const std::weak_ptr<HotkeyConnection>& weak, int fd, int wake) {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex_);
        if (self->stopping_) return;
        self->drained_ = false;
      }
      self->drain_later();
      std::unique_lock lock(self->mutex_);
      self->cv_.wait(lock, [&] { return self->drained_ || self->stopping_; });
      if (self->stopping_) return;
    }
  }

  unsigned num_lock_mask() {
    const KeyCode num = XKeysymToKeycode(display_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display_);
    unsigned mask = 0;
    if (map && num != 0) {
      for (int m = 0; m < 8 && mask == 0; ++m) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (map->modifiermap[m * map->max_keypermod + k] == num) {
            mask = 1u << m;
            break;
          }
        }
      }
    }
    if (map) XFreeModifiermap(map);
    return mask;
  }

  ui_loop::UiLoop& loop_;
  Display* display_;
  Window root_ = 0;
  std::vector<unsigned> lock_masks_;
  std::map<std::uint64_t, Grab> grabs_;
  std::uint64_t next_ = 1;
  std::function<void(std::optional<std::uint32_t>)> handler_;
  std::array<int, 2> wake_{-1, -1};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool drained_ = true;
  bool stopping_ = false;
};

class X11Registration final : public gh::Registration {
 public:
  X11Registration(std::weak_ptr<HotkeyConnection> connection, std::uint64_t serial)
      : connection_(std::move(connection)), serial_(serial) {}
  ~X11Registration() override {
    if (auto c = connection_.lock()) c->ungrab(serial_);
  }

 private:
  std::weak_ptr<HotkeyConnection> connection_;
  std::uint64_t serial_;
};

class X11Hotkeys final : public gh::GlobalHotkeys {
 public:
  explicit X11Hotkeys(std::shared_ptr<HotkeyConnection> connection)
      : connection_(std::move(connection)) {
    if (connection_) connection_->start_reader();
  }
  ~X11Hotkeys() override {
    if (connection_) connection_->stop_reader();
  }
  bool on_pressed(std::function<void(std::optional<std::uint32_t>)> handler) override {
    if (!connection_) return false;
    connection_->set_handler(std::move(handler));
    return true;
  }
  std::unique_ptr<gh::Registration> register_hotkey(std::uint16_t key_code,
                                                    std::uint32_t modifiers,
                                                    std::uint32_t id) override {
    if (!connection_) return nullptr;
    const auto serial = connection_->grab(key_code, modifiers, id);
    if (!serial) return nullptr;
    return std::make_unique<X11Registration>(connection_, *serial);
  }

 private:
  std::shared_ptr<HotkeyConnection> connection_;
};

}  // namespace

std::unique_ptr<gh::GlobalHotkeys> open_hotkeys(ui_loop::UiLoop& loop) {
  Display* d = XOpenDisplay(nullptr);
  return std::make_unique<X11Hotkeys>(d ? std::make_shared<HotkeyConnection>(loop, d) : nullptr);
}

}  // namespace kesu::platform::x11
