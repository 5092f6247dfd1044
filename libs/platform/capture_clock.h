// The capture clock: the system's uptime clock, read raw (no adjustment, no time asleep), in
// 100-nanosecond units. Every capture, input, frame and temporal time of the agent is a reading
// of it, and every display backend stamps its samples with it, so that times can be compared.
//
//   auto now = kesu::platform::capture_clock::now_100ns();   // or the reason it failed
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kesu::platform::capture_clock {

// The clock now; failures: "clock_gettime(CLOCK_UPTIME_RAW): {}" (the system error),
// "clock_gettime returned an invalid timespec", "timespec 100 ns timestamp exceeds u64".
[[nodiscard]] std::expected<std::uint64_t, std::string> now_100ns();

// A clock reading in 100 ns units, rounded up: 1 ns gives 1, 100 ns 1, 101 ns 2.
[[nodiscard]] std::expected<std::uint64_t, std::string> from_timespec(std::int64_t seconds,
                                                                      std::int64_t nanoseconds);

}  // namespace kesu::platform::capture_clock
