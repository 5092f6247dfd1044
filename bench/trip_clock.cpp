// The bridge round trip's clock for `scripts/bench shell`, preloaded (LD_PRELOAD) into the shell
// and into bench/bridge_reference alike, so both are timed the same way and neither carries
// timing code of its own. WebKit's clock for pages, performance.now(), counts whole
// milliseconds, several round trips; this one reads CLOCK_MONOTONIC (nanoseconds, one clock for
// every process) at three points of a trip and keeps the stamps in the file KESU_TRIP_CLOCK
// names, mapped shared: nothing on the trip's path but a store, and the stamps survive however
// the program ends.
//   answers  each call of webkit_web_view_call_async_javascript_function whose "rawJson"
//            argument holds the awaited answer type (KESU_TRIP_CLOCK_ANSWER: "update_result").
//            While the page runs its trips one after another, neighbouring answers are one
//            whole round trip apart: the answer's way to the page, the page's script, its next
//            post's way back, the program's handling of it.
//   heard    where a post reaches the program's handler: the shell reads its web extension's
//            user message (webkit_user_message_get_name first), the reference its script
//            message (webkit_javascript_result_get_js_value). Heard to answer is the
//            program's own part of a trip.
//   sent     in the web process (which inherits the preload): where the shell's extension
//            hands a post to WebKit (webkit_web_page_send_message_to_view). The reference's
//            script message handler has no such point.
// The file: three arrays one after another, each a count (uint64) and then room for kCapacity
// stamps (uint64), host byte order.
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
  // Each [0] the count, then the stamps.
  std::uint64_t* stamps = nullptr;  // answers
  std::uint64_t* heard = nullptr;
  std::uint64_t* sent = nullptr;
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
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return c;
    const std::size_t size = (kCapacity + 1) * sizeof(std::uint64_t);
    if (::ftruncate(fd, static_cast<off_t>(3 * size)) == 0) {
      void* map = ::mmap(nullptr, 3 * size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        c.stamps = static_cast<std::uint64_t*>(map);
        c.heard = c.stamps + kCapacity + 1;
        c.sent = c.heard + kCapacity + 1;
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

// The "heard" stamps (above).
#define KESU_HEARD(ret, name, type)                                                    \
  extern "C" __attribute__((visibility("default"))) ret name(type value) {             \
    const std::uint64_t at = now_ns();                                                 \
    static const auto next = reinterpret_cast<ret (*)(type)>(dlsym(RTLD_NEXT, #name)); \
    if (Clock& clock = clock_once(); clock.heard) stamp(clock.heard, at);              \
    return next(value);                                                                \
  }
using WebKitUserMessage = struct _WebKitUserMessage;
using WebKitJavascriptResult = struct _WebKitJavascriptResult;
using JSCValue = struct _JSCValue;
KESU_HEARD(const char*, webkit_user_message_get_name, WebKitUserMessage*)
KESU_HEARD(JSCValue*, webkit_javascript_result_get_js_value, WebKitJavascriptResult*)

// The "sent" stamps (above).
using WebKitWebPage = struct _WebKitWebPage;
extern "C" __attribute__((visibility("default"))) void webkit_web_page_send_message_to_view(
    WebKitWebPage* page, WebKitUserMessage* message, GCancellable* cancellable,
    GAsyncReadyCallback callback, gpointer data) {
  const std::uint64_t at = now_ns();
  static const auto next = reinterpret_cast<void (*)(WebKitWebPage*, WebKitUserMessage*,
                                                     GCancellable*, GAsyncReadyCallback, gpointer)>(
      dlsym(RTLD_NEXT, "webkit_web_page_send_message_to_view"));
  if (Clock& clock = clock_once(); clock.sent) stamp(clock.sent, at);
  next(page, message, cancellable, callback, data);
}
