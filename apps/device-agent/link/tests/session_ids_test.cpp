#include <gtest/gtest.h>

#include "device-agent/link/session_ids.h"

namespace kesu::device_agent::link {
namespace {

TEST(NewRandomId, ThirtyTwoLowerCaseHexDigitsNeverRepeated) {
  auto a = new_random_id();
  auto b = new_random_id();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& id : {*a, *b}) {
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  }
}

}  // namespace
}  // namespace kesu::device_agent::link
