// The X11 backend's capture on Xvfb servers of its own (1920x1080x24 and 3840x2160x24):
//   a grab made a sample (shared-memory grab and cursor; alpha is set by the reader's one copy)
//   vs a plain XShmGetImage of the same screen into the same kind of image (the goal: at most
//   1.2 times its time) and vs a plain XGetImage loop;
//   the box filter from 6016x3384 to 5461x3072 (the pixel budget's downscale of such a display)
//   vs libswscale's area filter on the same image (the goal: at most its time);
//   at 1080p, the time from a change being seen (the sample's presentation time) to the sample
//   taken from the stream's mailbox and its image grabbed (locked), while the pointer moves 60
//   times a second (p50 and p99 in milliseconds over 5 s after half a second of warm-up; the
//   goal: p99 under half a 60 fps period, 8.3 ms).
// The one-shot figures repeat 7 times and report min and median.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "latency.h"
#include "platform/linux/x11_capture.h"
#include "ui/capture/stream_session.h"
#include "ui/capture/topology.h"

namespace {

using namespace std::chrono_literals;
namespace x11 = kesu::platform::x11;

// An Xvfb server of the benchmark's own; its display name once it is ready.
struct Server {
  pid_t pid = -1;
  std::string name;
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

const Server* server(int width, int height) {
  static std::map<int, Server> servers;
  auto& s = servers[width];
  if (s.pid > 0) return &s;
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  s.pid = fork();
  if (s.pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
           screen.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  // The number comes in two writes, the line feed last: the pipe stays open until both are in
  // (a server whose second write fails ends).
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (c != '\n' || number.empty()) return nullptr;
  s.name = ":" + number;
  return &s;
}

Display* open(int width, int height) {
  const Server* s = server(width, height);
  return s ? XOpenDisplay(s->name.c_str()) : nullptr;
}

void counters(benchmark::State& state, int w, int h) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h * 4);
}

void BM_X11Sample(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Display* d = open(w, h);
  if (!d) return state.SkipWithError("no Xvfb");
  auto grab =
      x11::RootGrab::make(d, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), true);
  if (!grab) return state.SkipWithError("no MIT-SHM");
  XTestFakeMotionEvent(d, 0, w / 2, h / 2, CurrentTime);
  for (auto _ : state) {
    if (!grab->take()) return state.SkipWithError("grab refused");
    XFixesCursorImage* cursor = XFixesGetCursorImage(d);
    x11::draw_cursor(grab->pixels(), static_cast<std::size_t>(w), static_cast<std::size_t>(h),
                     grab->bytes_per_row(), cursor ? cursor->pixels : nullptr,
                     cursor ? cursor->width : 0, cursor ? cursor->height : 0,
                     cursor ? cursor->x - cursor->xhot : 0, cursor ? cursor->y - cursor->yhot : 0);
    if (cursor) XFree(cursor);
    benchmark::DoNotOptimize(grab->pixels());
    benchmark::ClobberMemory();
  }
  counters(state, w, h);
  grab.reset();
  XCloseDisplay(d);
}

// The reference: a plain XShmGetImage of the same screen into a shared-memory image.
void BM_XShmGetImage(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Display* d = open(w, h);
  if (!d) return state.SkipWithError("no Xvfb");
  const int screen = DefaultScreen(d);
  XShmSegmentInfo shm{};
  XImage* image =
      XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                      ZPixmap, nullptr, &shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
  if (!image) return state.SkipWithError("no MIT-SHM");
  shm.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * h, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    if (!XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes))
      return state.SkipWithError("XShmGetImage failed");
    benchmark::DoNotOptimize(image->data);
    benchmark::ClobberMemory();
  }
  counters(state, w, h);
  XShmDetach(d, &shm);
  XSync(d, False);
  shmdt(shm.shmaddr);
  image->data = nullptr;
  XDestroyImage(image);
  XCloseDisplay(d);
}

// The reference: XGetImage of the same screen, the image freed each time.
void BM_XGetImage(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Display* d = open(w, h);
  if (!d) return state.SkipWithError("no Xvfb");
  for (auto _ : state) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!image) return state.SkipWithError("XGetImage failed");
    benchmark::DoNotOptimize(image->data);
    XDestroyImage(image);
  }
  counters(state, w, h);
  XCloseDisplay(d);
}

double minimum(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::ranges::min_element(v);
}
#define REPEATED                          \
  ->Unit(benchmark::kMillisecond)         \
      ->Repetitions(7)                    \
      ->ComputeStatistics("min", minimum) \
      ->ReportAggregatesOnly(true)
#define SCREENS ->Args({1920, 1080})->Args({3840, 2160}) REPEATED
BENCHMARK(BM_X11Sample) SCREENS;
BENCHMARK(BM_XShmGetImage) SCREENS;
BENCHMARK(BM_XGetImage) SCREENS;

// A 6016x3384 screen's worth of noise in padded rows, as a grab holds it.
struct Screen6k {
  static constexpr std::size_t kW = 6016, kH = 3384, kRow = kW * 4 + 64, kToW = 5461, kToH = 3072;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kRow * kH);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kToW * kToH * 4);
  Screen6k() {
    std::uint32_t x = 1;
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
  }
};

void BM_BoxFilter6k(benchmark::State& state) {
  static Screen6k s;
  for (auto _ : state) {
    x11::box_filter(s.bytes.data(), s.kW, s.kH, s.kRow, s.out.data(), s.kToW, s.kToH, s.kToW * 4);
    benchmark::DoNotOptimize(s.out.data());
    benchmark::ClobberMemory();
  }
}

// The reference: libswscale's area filter, BGRA to BGRA, on the same image.
void BM_SwscaleArea6k(benchmark::State& state) {
  static Screen6k s;
  SwsContext* c = sws_getContext(static_cast<int>(s.kW), static_cast<int>(s.kH), AV_PIX_FMT_BGRA,
                                 static_cast<int>(s.kToW), static_cast<int>(s.kToH),
                                 AV_PIX_FMT_BGRA, SWS_AREA, nullptr, nullptr, nullptr);
  if (!c) return state.SkipWithError("no swscale context");
  const std::uint8_t* from[1] = {s.bytes.data()};
  const int from_row[1] = {static_cast<int>(s.kRow)};
  std::uint8_t* to[1] = {s.out.data()};
  const int to_row[1] = {static_cast<int>(s.kToW * 4)};
  for (auto _ : state) {
    sws_scale(c, from, from_row, 0, static_cast<int>(s.kH), to, to_row);
    benchmark::DoNotOptimize(s.out.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(c);
}
BENCHMARK(BM_BoxFilter6k) REPEATED;
BENCHMARK(BM_SwscaleArea6k) REPEATED;

double since_ms(std::uint64_t t_100ns) {
  auto now = kesu::ui::wgc_frame_source::capture_clock_100ns_now();
  return now && *now >= t_100ns ? static_cast<double>(*now - t_100ns) / 10'000.0 : 0.0;
}

void BM_GrabToMailbox(benchmark::State& state) {
  namespace wfs = kesu::ui::wgc_frame_source;
  namespace cc = kesu::ui::capture_common;
  const Server* s = server(1920, 1080);
  if (!s) return state.SkipWithError("no Xvfb");
  // The process's backend is chosen on first use: this server.
  setenv("DISPLAY", s->name.c_str(), 1);
  unsetenv("KESU_PLATFORM_SIM");
  auto topology = wfs::build_display_topology();
  if (!topology) return state.SkipWithError("no topology");
  auto mailbox = std::make_shared<cc::CurrentFrameMailbox>();
  auto stream = wfs::build_stream(*topology, mailbox);
  if (!stream) return state.SkipWithError(stream.error().c_str());
  std::atomic<bool> stop{false};
  std::thread mover([&] {  // a pointer that moves 60 times a second
    Display* d = XOpenDisplay(s->name.c_str());
    for (int i = 0; d && !stop; ++i) {
      XTestFakeMotionEvent(d, 0, 100 + i % 800, 100 + i % 600, CurrentTime);
      XFlush(d);
      std::this_thread::sleep_for(16ms);
    }
    if (d) XCloseDisplay(d);
  });
  std::vector<double> ms;
  std::uint64_t seen = 0;
  for (auto _ : state) {
    const auto measured = std::chrono::steady_clock::now() + 500ms, end = measured + 5s;
    while (std::chrono::steady_clock::now() < end) {
      auto r = mailbox->wait_outcome_and_take(end, seen);
      auto* t = std::get_if<cc::CurrentFrameMailbox::Taken>(&r);
      if (!t) break;
      if (!t->sample) continue;
      auto* f = std::get_if<wfs::FrameOutcome::Frame>(&t->sample->value);
      if (!f || !f->sample) continue;
      auto image = f->sample->image_buffer();
      if (!image || image->lock_read_only() != 0) continue;  // the grab
      const double latency = since_ms(f->presentation_100ns);
      image->unlock_read_only();
      if (std::chrono::steady_clock::now() >= measured) ms.push_back(latency);
    }
  }
  stop = true;
  mover.join();
  latency_counters(state, ms);
}
BENCHMARK(BM_GrabToMailbox)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
