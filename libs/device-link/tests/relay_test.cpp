#include "device-link/relay.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace kesu::device_link::relay {
namespace {

constexpr u128 kSecond = 1'000'000'000;

Duration ns(std::uint64_t n) {
  return Duration::from_nanos_saturating(n);
}
Duration s(std::uint64_t seconds) {
  return Duration{seconds, 0};
}

TEST(Backoff, CappedDelay) {
  struct Case {
    const char* what;
    Duration base, max;
    std::uint32_t attempt;
    u128 nanos;
  };
  const u128 largest = Duration::max().as_nanos();
  const Case cases[] = {
      {"first attempt", s(1), s(60), 0, kSecond},
      {"doubles", s(1), s(60), 3, 8 * kSecond},
      {"capped", s(1), s(60), 6, 60 * kSecond},
      {"16 doublings at most", ns(3), Duration::max(), 16, u128{3} << 16},
      {"attempt 40 is attempt 16", ns(3), Duration::max(), 40, u128{3} << 16},
      {"attempt 2^32-1", ns(3), Duration::max(), UINT32_MAX, u128{3} << 16},
      {"sub-second parts count", Duration{1, 500'000'000}, s(60), 1, 3 * kSecond},
      {"overflow saturates, then the cap", Duration::max(), s(10), 16, 10 * kSecond},
      {"just below the largest", Duration{UINT64_MAX / 2, 0}, Duration::max(), 1,
       u128{UINT64_MAX - 1} * kSecond},
      {"overflow saturates at the largest", Duration{UINT64_MAX / 2, 0}, Duration::max(), 2,
       largest},
      {"largest doubled", Duration::max(), Duration::max(), 16, largest},
      {"zero base", s(0), s(60), 5, 0},
      {"zero max", s(1), s(0), 5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(detail::capped_delay_nanos(c.base, c.max, c.attempt) == c.nanos) << c.what;
  }
}

TEST(Backoff, TinyDelaysAreExactAndLeaveTheCounterAlone) {
  struct Case {
    Duration base, max;
    std::uint32_t attempt;
    Duration expected;
    bool counts;
  };
  const Case cases[] = {
      {s(0), s(60), 3, s(0), false},  {s(5), s(0), 0, s(0), false},
      {ns(1), s(1), 0, ns(1), false}, {ns(2), s(1), 0, ns(1), true},  // half 1, span 1: always 1
      {ns(1), ns(2), 9, ns(1), true},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = detail::call_counter();
    EXPECT_EQ(backoff_with_jitter(c.base, c.max, c.attempt), c.expected);
    EXPECT_EQ(detail::call_counter() - before, c.counts ? 1u : 0u);
  }
}

TEST(Backoff, StaysWithinHalfToJustUnderTheDelay) {
  struct Case {
    std::uint32_t attempt;
    u128 low, high;  // inclusive
  };
  const Case cases[] = {{0, kSecond / 2, kSecond - 1},
                        {3, 4 * kSecond, 8 * kSecond - 1},
                        {6, 30 * kSecond, 60 * kSecond - 1},
                        {100, 30 * kSecond, 60 * kSecond - 1}};
  for (const auto& c : cases) {
    std::set<u128> seen;
    for (int i = 0; i < 200; ++i) {
      u128 d = backoff_with_jitter(s(1), s(60), c.attempt).as_nanos();
      EXPECT_TRUE(d >= c.low && d <= c.high) << "attempt " << c.attempt;
      seen.insert(d);
    }
    EXPECT_GT(seen.size(), 190u) << "attempt " << c.attempt;  // the share really varies
  }
  // Past 64 bits of nanoseconds the share saturates but stays in [2^63 - 1, 2^64 - 1].
  for (int i = 0; i < 50; ++i) {
    u128 d = backoff_with_jitter(Duration::max(), Duration::max(), 16).as_nanos();
    EXPECT_TRUE(d >= (u128{1} << 63) - 1 && d <= UINT64_MAX);
  }
}

TEST(Backoff, MixesCounterClockAndProcessIdThroughSplitMix64) {
  const std::uint64_t two63 = std::uint64_t{1} << 63;
  // SplitMix64 seeded with 0 gives 0xe220a8397b1dcdaf, then 0x6e789e6aa1b965f4: the counter
  // values 1 and 2 with clock and process id 0 reproduce them.
  const u128 n64 = u128{1} << 64;  // half and span 2^63
  EXPECT_EQ(detail::jitter_nanos(n64, 1, 0, 0), 0xe220a8397b1dcdafull);
  EXPECT_EQ(detail::jitter_nanos(n64, 2, 0, 0), two63 + (0x6e789e6aa1b965f4ull % two63));
  // Half and span beyond 64 bits fall back to 2^63 - 1.
  EXPECT_EQ(detail::jitter_nanos(u128{1} << 65, 1, 0, 0),
            (two63 - 1) + 0xe220a8397b1dcdafull % (two63 - 1));
  EXPECT_EQ(detail::jitter_nanos(kSecond, 5, 123456789, 4242), 554736008u);
  // Two calls in the same nanosecond of one process differ by their counter.
  EXPECT_NE(detail::jitter_nanos(kSecond, 7, 1'700'000'000'000'000'000, 99),
            detail::jitter_nanos(kSecond, 8, 1'700'000'000'000'000'000, 99));
}

TEST(Backoff, ConcurrentCallsTakeDistinctCounterValues) {
  const std::uint64_t before = detail::call_counter();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 1000; ++i) (void)backoff_with_jitter(s(1), s(60), 2);
      });
    }
  }
  EXPECT_EQ(detail::call_counter() - before, 4000u);
}

}  // namespace
}  // namespace kesu::device_link::relay
