#include "platform/linux/x11_hub.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/thread_name.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_keys.h"

namespace kesu::platform::x11 {
namespace {

constexpr std::size_t kMaxMonitors = 32;

std::uint64_t modifier_flag(KeySym sym) {
  switch (sym) {
    case XK_Control_L:
    case XK_Control_R:
      return 0x40000;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
      return 0x80000;
    case XK_Shift_L:
    case XK_Shift_R:
      return 0x20000;
    case XK_Super_L:
    case XK_Super_R:
      return 0x100000;
    default:
      return 0;
  }
}

}  // namespace

std::vector<Monitor> read_monitors(Display* d) {
  std::vector<Monitor> out;
  const Window root = DefaultRootWindow(d);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    if (XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n)) {
      for (int i = 0; i < n && out.size() < kMaxMonitors; ++i) {
        const auto id = m[i].noutput > 0 ? static_cast<display::DisplayId>(m[i].outputs[0])
                                         : static_cast<display::DisplayId>(m[i].name);
        out.push_back({id, m[i].x, m[i].y, m[i].width, m[i].height, m[i].primary != 0});
      }
      XRRFreeMonitors(m);
      if (!out.empty()) {
        if (std::ranges::none_of(out, &Monitor::main)) out.front().main = true;
        // Only one main display, the first primary.
        bool seen = false;
        for (auto& o : out) {
          if (o.main && seen) o.main = false;
          seen = seen || o.main;
        }
        return out;
      }
    }
  }
  const int screen = DefaultScreen(d);
  out.push_back({1, 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), true});
  return out;
}

bool Hub::start() {
  std::lock_guard start(start_mutex_);
  return connect();
}

bool Hub::reconnect() {
  if (!lost_) return true;
  std::lock_guard start(start_mutex_);
  return !lost_ || connect();
}

bool Hub::connect() {
  if (nudge_ < 0) nudge_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (nudge_ < 0) return false;
  Display* d = open_connection();
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  int error_base = 0;
  if (XRRQueryExtension(d, &randr_event_, &error_base)) {
    XRRSelectInput(d, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  } else {
    randr_event_ = -1;
  }
  if (!XDamageQueryExtension(d, &damage_event_, &error_base)) damage_event_ = -1;
  int event = 0, error = 0, opcode = 0, xi_major = 2, xi_minor = 0;
  if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error) &&
      XIQueryVersion(d, &xi_major, &xi_minor) == Success) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, root, &mask, 1);
    xi_opcode_ = opcode;
  }
  XSync(d, False);
  Display* old = nullptr;
  auto monitors = read_monitors(d);
  {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
    old = std::exchange(events_, d);
    watches_.clear();  // damage objects of the old server died with it
    lost_ = false;
  }
  close_connection(old);
  try {
    std::thread([this, d] {
      base::set_current_thread_name("kesu-x11-events");
      run(d);
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    lost_ = true;  // nothing reads this connection; a later reconnect replaces it
    return false;
  }
  return true;
}

std::vector<Monitor> Hub::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Monitor> Hub::monitor(display::DisplayId id) {
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

display::RegistrationId Hub::add_registration(display::ReconfigurationCallback callback) {
  std::lock_guard lock(mutex_);
  const auto id = next_registration_++;
  registrations_[id] = {std::move(callback), RunLoop::current()};
  return id;
}

void Hub::remove_registration(display::RegistrationId id) {
  std::lock_guard lock(mutex_);
  registrations_.erase(id);
}

std::shared_ptr<DamageWatch> Hub::watch_damage() {
  std::lock_guard lock(mutex_);
  if (damage_event_ < 0 || !events_ || lost_) return std::make_shared<DamageWatch>();
  const unsigned long damage =
      XDamageCreate(events_, DefaultRootWindow(events_), XDamageReportNonEmpty);
  flush_events();
  std::shared_ptr<DamageWatch> watch(new DamageWatch{damage, {}, events_}, [this](DamageWatch* w) {
    {
      std::lock_guard lock(mutex_);
      if (w->on == events_ && !lost_) {
        watches_.erase(w->damage);
        XDamageDestroy(events_, w->damage);
        flush_events();
      }
    }
    delete w;
  });
  watches_[damage] = watch;
  return watch;
}

// A flush may read what the server sent into Xlib's queue, where the backend thread, asleep on
// the socket, would not see it: the nudge makes it look at the queue again.
void Hub::flush_events() {
  XFlush(events_);
  const std::uint64_t one = 1;
  (void)!::write(nudge_, &one, sizeof one);
}

void Hub::wake_all() {
  std::lock_guard lock(wake_mutex_);
  wake_cv_.notify_all();
}

void Hub::on_lost(std::weak_ptr<void> owner, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  std::erase_if(lost_callbacks_, [](const auto& c) { return c.first.expired(); });
  lost_callbacks_.emplace_back(std::move(owner), std::move(callback));
}

void Hub::add_tap(const std::shared_ptr<TapCore>& tap) {
  std::lock_guard lock(mutex_);
  std::erase_if(taps_, [](const auto& w) { return w.expired(); });
  taps_.push_back(tap);
}

void Hub::note_sent_press(unsigned keycode, std::int64_t user_data) {
  std::lock_guard lock(mutex_);
  sent_.push_back({keycode, user_data, std::chrono::steady_clock::now()});
}

// Each batch of RandR notifications: begin, then what changed, for every display that did.
void Hub::refresh_monitors() {
  Display* d = connection();
  if (!d) return;
  auto next = read_monitors(d);
  std::vector<std::pair<display::DisplayId, std::uint32_t>> changes;
  std::vector<std::pair<display::ReconfigurationCallback, std::shared_ptr<RunLoop>>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& old : monitors_) {
      if (std::ranges::none_of(next, [&](const auto& n) { return n.id == old.id; }))
        changes.emplace_back(old.id, display::kRemoved);
    }
    for (const auto& n : next) {
      auto old = std::ranges::find(monitors_, n.id, &Monitor::id);
      std::uint32_t flags = 0;
      if (old == monitors_.end()) {
        flags = display::kAdded;
      } else {
        if (old->x != n.x || old->y != n.y) flags |= display::kMoved;
        if (old->width != n.width || old->height != n.height) flags |= display::kSetMode;
        if (old->main != n.main) flags |= display::kSetMain;
      }
      if (flags) changes.emplace_back(n.id, flags);
    }
    monitors_ = std::move(next);
    for (const auto& [id, r] : registrations_) {
      if (auto loop = r.loop.lock()) targets.emplace_back(r.callback, std::move(loop));
    }
  }
  if (changes.empty()) return;
  for (auto& [callback, loop] : targets) {
    loop->perform([cb = callback, changes] {
      for (const auto& [display, flags] : changes) {
        cb(display, display::kBeginConfiguration);
        cb(display, flags);
      }
    });
  }
}

void Hub::raw_key(Display* d, unsigned keycode, bool press) {
  if (!press) {
    keys_down_.erase(keycode);
    return;
  }
  const bool repeat = !keys_down_.insert(keycode).second;
  std::uint64_t flags = 0;
  for (unsigned k : keys_down_) {
    if (k != keycode) flags |= modifier_flag(XkbKeycodeToKeysym(d, static_cast<KeyCode>(k), 0, 0));
  }
  const auto code = key_code_of(XkbKeycodeToKeysym(d, static_cast<KeyCode>(keycode), 0, 0));
  std::int64_t tag = 0;
  std::vector<std::shared_ptr<TapCore>> taps;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    while (!sent_.empty() && now - sent_.front().at > std::chrono::seconds(1)) sent_.pop_front();
    if (!repeat && !sent_.empty() && sent_.front().keycode == keycode) {
      tag = sent_.front().user_data;
      sent_.pop_front();
    }
    for (const auto& w : taps_) {
      if (auto t = w.lock()) taps.push_back(std::move(t));
    }
  }
  if (!code) return;  // a key the tap has no code for
  const event_tap::TapEvent event{event_tap::TapEventKind::key_down, *code, flags, repeat, tag};
  for (const auto& t : taps) {
    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<RunLoop::Source> source;
    {
      std::lock_guard lock(t->mutex);
      if (!t->enabled || t->invalid) continue;
      t->pending.push_back(event);
      loop = t->loop.lock();
      source = t->source.lock();
    }
    if (source) source->signal();
    if (loop) loop->wake();
  }
}

void Hub::run(Display* d) {
  const int fd = ConnectionNumber(d);
  for (;;) {
    bool randr = false;
    while (!lost(d) && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (randr_event_ >= 0 &&
          (e.type == randr_event_ + RRScreenChangeNotify || e.type == randr_event_ + RRNotify)) {
        XRRUpdateConfiguration(&e);
        randr = true;
      } else if (damage_event_ >= 0 && e.type == damage_event_ + XDamageNotify) {
        const auto* notify = reinterpret_cast<const XDamageNotifyEvent*>(&e);
        std::shared_ptr<DamageWatch> watch;
        {
          std::lock_guard lock(mutex_);
          if (auto it = watches_.find(notify->damage); it != watches_.end())
            watch = it->second.lock();
        }
        if (watch) {
          watch->count.fetch_add(1);
          if (damage_waiters_.load() > 0) wake_all();
        }
      } else if (e.type == GenericEvent && e.xcookie.extension == xi_opcode_ &&
                 XGetEventData(d, &e.xcookie)) {
        const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
        if (e.xcookie.evtype == XI_RawKeyPress || e.xcookie.evtype == XI_RawKeyRelease) {
          raw_key(d, static_cast<unsigned>(raw->detail), e.xcookie.evtype == XI_RawKeyPress);
        }
        XFreeEventData(d, &e.xcookie);
      }
    }
    if (randr) refresh_monitors();
    if (lost(d)) break;
    // Asleep until the server sends something (or goes away) or a flush elsewhere asks for a
    // look at the queue.
    pollfd p[2] = {{fd, POLLIN, 0}, {nudge_, POLLIN, 0}};
    if (::poll(p, 2, -1) > 0 && (p[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      (void)!::read(nudge_, &count, sizeof count);
    }
  }
  lost_ = true;
  wake_all();
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mutex_);
    callbacks = std::move(lost_callbacks_);
  }
  for (auto& [owner, callback] : callbacks) {
    if (auto alive = owner.lock()) callback();
  }
}

}  // namespace kesu::platform::x11
