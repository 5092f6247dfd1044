// The bridge round trip's clock for `scripts/bench shell`, preloaded (LD_PRELOAD) into the shell
// and into bench/bridge_reference alike, so both are timed the same way and neither carries
// timing code of its own. It stands in front of webkit_web_view_call_async_javascript_function:
// each call whose "rawJson" argument holds the awaited answer type (KESU_TRIP_CLOCK_ANSWER,
// e.g. "update_result") gets a CLOCK_MONOTONIC stamp in nanoseconds, written into the file
// KESU_TRIP_CLOCK names (mapped shared: nothing on the trip's path but a store, and the stamps
// survive however the program ends). While the page runs its trips one after another, two
// neighbouring stamps are one whole round trip apart: the page's post, the program's answer, the
// page reading it and posting the next. WebKit's own clock for pages, performance.now(), counts
// whole milliseconds, ten times a trip.
//
// The file: a count (uint64) and then up to kCapacity stamps (uint64), host byte order. The
// program's other processes (WebKit's, which inherit the preload) never call the function and
// never open the file.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Not including WebKit's header keeps it from declaring the function this file defines.
using WebKitWebView = struct _WebKitWebView;

namespace {

constexpr std::uint64_t kCapacity = 1 << 20;

using CallFunction = void (*)(WebKitWebView*, const gchar*, gssize, GVariant*, const char*,
                              const char*, GCancellable*, GAsyncReadyCallback, gpointer);

struct Clock {
  CallFunction next = nullptr;
  std::uint64_t* stamps = nullptr;  // [0] the count, then the stamps
  std::uint64_t* heard = nullptr;   // [0] the count, then the stamps
  const char* answer = nullptr;
};

Clock& clock_once() {
  static Clock clock = [] {
    Clock c;
    c.next = reinterpret_cast<CallFunction>(
        dlsym(RTLD_NEXT, "webkit_web_view_call_async_javascript_function"));
    const char* path = std::getenv("KESU_TRIP_CLOCK");
    c.answer = std::getenv("KESU_TRIP_CLOCK_ANSWER");
    if (!path || !c.answer) return c;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return c;
    const std::size_t size = (kCapacity + 1) * sizeof(std::uint64_t);
    if (::ftruncate(fd, static_cast<off_t>(2 * size)) == 0) {
      void* map = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        c.stamps = static_cast<std::uint64_t*>(map);
        c.heard = c.stamps + kCapacity + 1;
      }
    }
    ::close(fd);
    return c;
  }();
  return clock;
}

std::uint64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

void stamp(std::uint64_t* array, std::uint64_t at_ns) {
  std::atomic_ref<std::uint64_t> count(array[0]);
  const std::uint64_t n = count.load(std::memory_order_relaxed);
  if (n >= kCapacity) return;
  array[n + 1] = at_ns;
  count.store(n + 1, std::memory_order_release);
}

bool is_answer(GVariant* arguments, const char* answer) {
  if (!arguments) return false;
  GVariant* raw = g_variant_lookup_value(arguments, "rawJson", G_VARIANT_TYPE_STRING);
  if (!raw) return false;
  const bool found = std::strstr(g_variant_get_string(raw, nullptr), answer) != nullptr;
  g_variant_unref(raw);
  return found;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void
webkit_web_view_call_async_javascript_function(WebKitWebView* view, const gchar* body,
                                               gssize length, GVariant* arguments,
                                               const char* world, const char* source_uri,
                                               GCancellable* cancellable,
                                               GAsyncReadyCallback callback, gpointer data) {
  Clock& clock = clock_once();
  if (clock.stamps) {
    const std::uint64_t at = now_ns();
    // The arguments may be floating: take them before reading, hand them on as they came.
    if (arguments) g_variant_ref_sink(arguments);
    if (is_answer(arguments, clock.answer)) stamp(clock.stamps, at);
    clock.next(view, body, length, arguments, world, source_uri, cancellable, callback, data);
    if (arguments) g_variant_unref(arguments);
    return;
  }
  if (clock.next) {
    clock.next(view, body, length, arguments, world, source_uri, cancellable, callback, data);
  }
}

// Where a posted message reaches the program's handler: the shell reads its web extension's
// user message (webkit_user_message_get_name first), the reference its script message
// (webkit_javascript_result_get_js_value). Stamped into the second array, so that a trip splits
// into the program's part (heard to answer) and WebKit's (answer to the next heard).
#define KESU_HEARD(ret, name, type)                                                 \
  extern "C" __attribute__((visibility("default"))) ret name(type value) {         \
    const std::uint64_t at = now_ns();                                            \
    static const auto next = reinterpret_cast<ret (*)(type)>(dlsym(RTLD_NEXT, #name)); \
    if (Clock& clock = clock_once(); clock.heard) stamp(clock.heard, at);         \
    return next(value);                                                           \
  }
using WebKitUserMessage = struct _WebKitUserMessage;
using WebKitJavascriptResult = struct _WebKitJavascriptResult;
using JSCValue = struct _JSCValue;
KESU_HEARD(const char*, webkit_user_message_get_name, WebKitUserMessage*)
KESU_HEARD(JSCValue*, webkit_javascript_result_get_js_value, WebKitJavascriptResult*)
