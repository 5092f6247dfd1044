// Capture observation tracing: with KESU_OBSERVATION_TRACE exactly "1" (read once per process),
// each capture event writes one JSON line on standard error, schema "kesu.observation_trace.v1",
// keys in ascending order, each line written whole:
//
//   {"event":"wgc_frame_arrived","qpc_100ns":123,"schema":"kesu.observation_trace.v1",
//    "source_id":"sck:1:display=1:origin=0,0:size=2880x1800","system_relative_100ns":120,"unix_ms":1700000000000}
//
//   if (wgc_frame_source::observation_trace_enabled())
//     wgc_frame_source::write_observation_trace("wgc_frame_arrived", {{"source_id", key},
//     {"system_relative_100ns", t}});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

namespace kesu::ui::wgc_frame_source {

[[nodiscard]] bool observation_trace_enabled();

struct TraceMember {
  std::string_view key;
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, std::string_view> value;
};

// Writes the record (with schema, event, unix_ms and qpc_100ns added) when tracing is on; write
// errors are ignored.
void write_observation_trace(std::string_view event, std::initializer_list<TraceMember> members);

}  // namespace kesu::ui::wgc_frame_source
