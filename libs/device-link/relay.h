// Reconnect back-off: how long to wait before the next attempt of something that failed
// (reconnecting the relay, control or frame links, restarting screen capture).
//
// The delay doubles with each attempt up to a cap, and a random share of up to half of it is
// taken away so that many devices that lost their links at once do not all return at once:
//
//   auto wait = relay::backoff_with_jitter(Duration::from_millis(1000),
//                                          Duration::from_millis(60000), attempt);
//   // attempt 3: from 4 s to just under 8 s
//
// It needs no random source of the operating system: it mixes the wall-clock time, a
// process-wide call counter and the process id through SplitMix64's output function.
#pragma once

#include <cstdint>

namespace kesu::device_link::relay {

// 128-bit arithmetic for nanosecond counts (a duration can reach about 1.8e28 ns).
__extension__ typedef unsigned __int128 u128;

// A duration with nanosecond resolution: whole seconds (unsigned 64-bit) plus 0 to 999,999,999
// nanoseconds. The largest is 2^64 - 1 seconds and 999,999,999 nanoseconds.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  [[nodiscard]] static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  }
  // The duration of n nanoseconds, or the largest duration when n is longer.
  [[nodiscard]] static constexpr Duration from_nanos_saturating(u128 n) {
    if (n > max().as_nanos()) return max();
    return {static_cast<std::uint64_t>(n / kNanosPerSecond),
            static_cast<std::uint32_t>(n % kNanosPerSecond)};
  }
  [[nodiscard]] static constexpr Duration max() { return {UINT64_MAX, kNanosPerSecond - 1}; }

  [[nodiscard]] constexpr u128 as_nanos() const {
    return u128{seconds} * kNanosPerSecond + nanoseconds;
  }
  constexpr bool operator==(const Duration&) const = default;
};

// base x 2^min(attempt, 16), capped at max, less a share: the result lies between floor(n / 2)
// and n - 1 nanoseconds for a capped delay n of 2 ns or more (n itself when it is 0 or 1 ns).
// Safe to call from any thread; never fails.
[[nodiscard]] Duration backoff_with_jitter(Duration base, Duration max, std::uint32_t attempt);

namespace detail {

// The capped delay before the share is taken away, in nanoseconds.
[[nodiscard]] u128 capped_delay_nanos(Duration base, Duration max, std::uint32_t attempt);

// The jittered delay in nanoseconds for a capped delay of n >= 2 nanoseconds, given the call
// counter's value, the wall-clock nanoseconds since the epoch (mod 2^64) and the process id.
[[nodiscard]] std::uint64_t jitter_nanos(u128 n, std::uint64_t counter, std::uint64_t time_nanos,
                                         std::uint32_t pid);

// The process-wide call counter's current value.
[[nodiscard]] std::uint64_t call_counter();

}  // namespace detail

}  // namespace kesu::device_link::relay
