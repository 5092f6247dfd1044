// The capture thread on the X11 backend, on an Xvfb server of the test's own: while the screen
// is still, the backend's event thread sleeps; once it keeps changing and the capture is held,
// the sample that waits unread is not renewed and nothing is grabbed, so the stream's thread
// sleeps too, until a pointer move this process posts (a pointer wait wants to see it arrive);
// once released, the next capture is grabbed.
#include <gtest/gtest.h>  // before Xlib, whose macros clash with its names

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/testing/thread_wakes.h"
#include "platform/capture_clock.h"
#include "platform/event_post.h"
#include "platform/linux/x11_capture.h"
#include "ui/capture/pacing.h"
#include "ui/capture/screen_pixels.h"

namespace kesu::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An Xvfb server of the test's own, named by DISPLAY while it runs.
class Server {
 public:
  Server() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "640x480x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The number comes in two writes, the line feed last: the pipe stays open until both are in.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (c != '\n' || number.empty()) return;
    name_ = ":" + number;
    setenv("DISPLAY", name_.c_str(), 1);
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A client of its own that repaints a window in alternating colours until destroyed.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    thread_ = std::thread([this, display] {
      Display* d = XOpenDisplay(display.c_str());
      if (!d) return;
      const int screen = DefaultScreen(d);
      const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 200, 150, 0, 0,
                                           BlackPixel(d, screen));
      XMapWindow(d, w);
      GC gc = XCreateGC(d, w, 0, nullptr);
      for (unsigned long i = 0; !stop_; ++i) {
        XSetForeground(d, gc, i % 2 ? 0xff2040 : 0x20ff40);
        XFillRectangle(d, w, gc, 0, 0, 200, 150);
        XSync(d, False);
        painted_.fetch_add(1);
        painted_.notify_all();
        std::this_thread::sleep_for(10ms);  // about the rate of a busy screen
      }
      XFreeGC(d, gc);
      XCloseDisplay(d);
    });
  }
  ~Painter() {
    stop_ = true;
    thread_.join();
  }
  // Until it has painted `n` times in all (its first paints may wait for the server).
  void wait_painted(std::uint64_t n) {
    for (std::uint64_t seen = painted_.load(); seen < n; seen = painted_.load())
      painted_.wait(seen);
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> painted_{0};
  std::thread thread_;
};

TEST(X11HeldCapture, GrabsNothingWhileHeldThenGrabsOnceReleased) {
  Server server;
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start (scripts/install-deps)";

  capture_common::CapturePacing pacing;  // held from the start
  auto pixels = wgc_frame_source::CurrentPrimaryScreenPixels::with_pacing(pacing);
  ASSERT_TRUE(pixels) << pixels.error();
  auto& arrivals = capture_types::CaptureArrivals::instance();
  ASSERT_TRUE(arrivals.wait_until(
      [](const capture_types::CaptureArrivals::View& v) { return v.newest.has_value(); },
      Clock::now() + 30s))
      << "no first sample";

  // A still screen sends the backend's connection nothing: its thread sleeps on it (it looked
  // five times a second).
  const auto events_before = kesu::testing::thread_wakes("kesu-x11-events");
  ASSERT_EQ(events_before.threads, 1u);
  std::this_thread::sleep_for(2s);  // the quiet spell: ten wakes before
  EXPECT_LE(kesu::testing::thread_wakes("kesu-x11-events").wakes - events_before.wakes, 3u);

  Painter painter(server.name());
  painter.wait_painted(5);
  // A busy screen while held: the sample that waits unread is grabbed whenever it is read, so
  // looking at the screen again could only renew its time; the stream's thread sleeps (it looked
  // five times a second, some twenty-five wake-ups in this spell) and nothing new arrives or is
  // grabbed.
  const std::uint64_t last = arrivals.newest()->capture_100ns;
  const auto grab_before = kesu::testing::thread_wakes("kesu-x11-grab");
  ASSERT_EQ(grab_before.threads, 1u);
  std::this_thread::sleep_for(2s);  // the busy spell
  EXPECT_LE(kesu::testing::thread_wakes("kesu-x11-grab").wakes - grab_before.wakes, 3u);
  EXPECT_EQ(arrivals.newest()->capture_100ns, last) << "a sample arrived while held";
  EXPECT_EQ(platform::x11::grabs_taken(), 0u);

  // A pointer move this process posts is looked for at once: the pointer wait that follows it
  // sees a newer arrival, still without a grab.
  namespace ep = platform::event_post;
  auto& post = ep::event_post();
  const auto source = post.create_source(ep::SourceState::hid_system);
  ASSERT_TRUE(source) << "no XTest";
  const auto before_move = platform::capture_clock::now_100ns();
  ASSERT_TRUE(before_move);
  const auto move = post.create_mouse_event(*source, ep::kMouseMoved, {321.5, 123.5}, 0);
  ASSERT_TRUE(move);
  post.post(*move);
  EXPECT_TRUE(arrivals.wait_until(
      [&](const capture_types::CaptureArrivals::View& v) {
        return v.newest && v.newest->capture_100ns > *before_move;
      },
      Clock::now() + 30s))
      << "the posted move never arrived";
  EXPECT_EQ(platform::x11::grabs_taken(), 0u);

  pacing.state().hold = false;
  pacing.state().active = true;
  pacing.notify_wake();
  auto capture = pixels->wait_current_until(Clock::now() + 30s);
  ASSERT_TRUE(capture && *capture) << (capture ? capture->error() : "no capture within 30 s");
  EXPECT_TRUE((*capture)->rgba()) << *(*capture)->unavailable();
  EXPECT_GT(platform::x11::grabs_taken(), 0u);
}

}  // namespace
}  // namespace kesu::ui
