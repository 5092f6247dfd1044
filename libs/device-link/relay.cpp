#include "device-link/relay.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace kesu::device_link::relay {
namespace {

constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;  // SplitMix64's increment
constexpr std::uint64_t kMix1 = 0xBF58476D1CE4E5B9ull;
constexpr std::uint64_t kMix2 = 0x94D049BB133111EBull;
constexpr std::uint64_t kHalfRange = (std::uint64_t{1} << 63) - 1;
constexpr std::uint32_t kMaxDoublings = 16;

std::atomic<std::uint64_t> g_calls{0};

constexpr std::uint64_t splitmix64_mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * kMix1;
  x = (x ^ (x >> 27)) * kMix2;
  return x ^ (x >> 31);
}

std::uint64_t wall_clock_nanos() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

namespace detail {

u128 capped_delay_nanos(Duration base, Duration max, std::uint32_t attempt) {
  const std::uint32_t doublings = std::min(attempt, kMaxDoublings);
  // base is below 2^95 ns, so base x 2^16 fits in 128 bits exactly.
  const u128 d = std::min(base.as_nanos() << doublings, Duration::max().as_nanos());
  return std::min(d, max.as_nanos());
}

std::uint64_t jitter_nanos(u128 n, std::uint64_t counter, std::uint64_t time_nanos,
                           std::uint32_t pid) {
  const u128 half = n / 2;
  const u128 span = n - half;
  std::uint64_t x = time_nanos ^ (counter * kGoldenGamma) ^ (std::uint64_t{pid} << 32);
  x = splitmix64_mix(x);
  const std::uint64_t low = half > UINT64_MAX ? kHalfRange : static_cast<std::uint64_t>(half);
  const std::uint64_t range = span > UINT64_MAX ? kHalfRange : static_cast<std::uint64_t>(span);
  std::uint64_t r = 0;
  if (__builtin_add_overflow(low, x % range, &r)) r = UINT64_MAX;
  return r;
}

std::uint64_t call_counter() {
  return g_calls.load();
}

}  // namespace detail

Duration backoff_with_jitter(Duration base, Duration max, std::uint32_t attempt) {
  const u128 n = detail::capped_delay_nanos(base, max, attempt);
  if (n <= 1) return Duration::from_nanos_saturating(n);
  const std::uint64_t counter = g_calls.fetch_add(1);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  return Duration::from_nanos_saturating(detail::jitter_nanos(n, counter, wall_clock_nanos(), pid));
}

}  // namespace kesu::device_link::relay
