#include "platform/capture_clock.h"

#include <time.h>

#include <cerrno>
#include <system_error>

namespace kesu::platform::capture_clock {

std::expected<std::uint64_t, std::string> from_timespec(std::int64_t seconds,
                                                        std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0 || nanoseconds >= 1'000'000'000) {
    return std::unexpected(std::string("clock_gettime returned an invalid timespec"));
  }
  // Whole seconds are whole hundreds of nanoseconds, so the ceiling only concerns the rest.
  std::uint64_t units = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(seconds), std::uint64_t{10'000'000},
                             &units) ||
      __builtin_add_overflow(units, (static_cast<std::uint64_t>(nanoseconds) + 99) / 100, &units)) {
    return std::unexpected(std::string("timespec 100 ns timestamp exceeds u64"));
  }
  return units;
}

std::expected<std::uint64_t, std::string> now_100ns() {
  // The raw monotonic clock: like the system's raw uptime clock, it leaves out time asleep.
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) {
    return std::unexpected("clock_gettime(CLOCK_UPTIME_RAW): " +
                           std::generic_category().message(errno));
  }
  return from_timespec(ts.tv_sec, ts.tv_nsec);
}

}  // namespace kesu::platform::capture_clock
