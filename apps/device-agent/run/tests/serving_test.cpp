// When a lost link is re-attached at once and when it counts as a failed attempt (the storm of a
// service that greets and drops is apps/device-agent/tests/reattach.sh).
#include "device-agent/run/serving.h"

#include <gtest/gtest.h>

namespace kesu::device_agent {
namespace {

using namespace std::chrono_literals;

TEST(LostLink, ABriefLinkCountsAsAFailedAttemptALongOneStartsAfresh) {
  EXPECT_EQ(failed_attempt_after(50ms, 0), 0u);
  EXPECT_EQ(failed_attempt_after(29'999ms, 5), 5u);
  EXPECT_EQ(failed_attempt_after(30s, 5), std::nullopt);
  EXPECT_EQ(failed_attempt_after(3h, UINT32_MAX), std::nullopt);
}

}  // namespace
}  // namespace kesu::device_agent
