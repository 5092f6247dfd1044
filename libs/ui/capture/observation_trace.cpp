#include "ui/capture/observation_trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/json/writer.h"
#include "platform/capture_clock.h"

namespace kesu::ui::wgc_frame_source {

bool observation_trace_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("KESU_OBSERVATION_TRACE");
    return v && std::string_view(v) == "1";
  }();
  return enabled;
}

void write_observation_trace(std::string_view event, std::initializer_list<TraceMember> members) {
  if (!observation_trace_enabled()) return;
  std::vector<TraceMember> all(members);
  all.push_back({"schema", std::string_view("kesu.observation_trace.v1")});
  all.push_back({"event", event});
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() >= 0) {
    all.push_back(
        {"unix_ms",
         static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count())});
  } else {
    all.push_back({"unix_ms", nullptr});
  }
  if (auto qpc = platform::capture_clock::now_100ns()) {
    all.push_back({"qpc_100ns", *qpc});
  } else {
    all.push_back({"qpc_100ns", nullptr});
  }
  std::ranges::stable_sort(all, {}, &TraceMember::key);

  base::json::Writer w;
  w.begin_object();
  for (const auto& m : all) {
    w.key(m.key);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>)
            w.value_null();
          else if constexpr (std::is_same_v<V, bool>)
            w.value_bool(v);
          else if constexpr (std::is_same_v<V, std::int64_t>)
            w.value_i64(v);
          else if constexpr (std::is_same_v<V, std::uint64_t>)
            w.value_u64(v);
          else
            w.value_string(v);
        },
        m.value);
  }
  w.end_object();
  // A line the writer refuses (a text that is not UTF-8) is dropped: a trace never stops capture.
  auto text = w.take();
  if (!text) return;
  std::string line = std::move(*text);
  line.push_back('\n');

  // One lock for every trace line of the process, one write for the whole line.
  static auto* lock = new std::mutex;
  std::lock_guard guard(*lock);
  (void)base::write_all(STDERR_FILENO, line);
}

}  // namespace kesu::ui::wgc_frame_source
