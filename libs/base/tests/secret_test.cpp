#include "base/secret.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kesu::base {
namespace {

TEST(SecretBytes, MovesLeaveTheSourceEmpty) {
  auto a = SecretBytes::from(std::string_view("key material"));
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(b.view(), "key material");
  SecretBytes c(4);
  c = std::move(b);
  EXPECT_EQ(c.view(), "key material");
}

TEST(SecretBytes, ComparesByContentAndClonesExplicitly) {
  auto a = SecretBytes::from(std::string_view("abc"));
  auto b = a.clone();
  EXPECT_TRUE(a == b);
  b[2] = 'd';
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == SecretBytes::from(std::string_view("ab")));
}

TEST(SecretString, HoldsTextAndClears) {
  auto s = SecretString::from("token-1");
  s.append("23");
  EXPECT_EQ(s.view(), "token-123");
  s.clear();
  EXPECT_TRUE(s.empty());
}

TEST(SecretString, KeepsNoByteInsideTheObject) {
  // A short text would sit in a small-string buffer of std::string, where no wipe reaches it.
  auto s = SecretString::from("pin");
  const auto* object = reinterpret_cast<const char*>(&s);
  EXPECT_TRUE(s.data() < object || s.data() >= object + sizeof s);
  auto b = SecretBytes::from(std::string_view("k"));
  const auto* holder = reinterpret_cast<const std::uint8_t*>(&b);
  EXPECT_TRUE(b.data() < holder || b.data() >= holder + sizeof b);
}

}  // namespace
}  // namespace kesu::base
