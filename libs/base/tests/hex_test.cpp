#include "base/hex.h"

#include <gtest/gtest.h>

namespace kesu::base::hex {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> raw = {0x00, 0xab, 0xCD, 0xff};
  EXPECT_EQ(encode(raw), "00abcdff");
  EXPECT_EQ(decode("00ABcdFf"), raw);
  EXPECT_EQ(decode(""), std::vector<std::uint8_t>{});
  for (std::string_view bad : {"0", "0g", "abc", " 00", "0x00"}) EXPECT_FALSE(decode(bad)) << bad;
}

TEST(Hex, DigestTextIsExactly64LowerCaseDigits) {
  const std::string good(64, 'a');
  EXPECT_TRUE(is_sha256_digest(good));
  EXPECT_TRUE(is_sha256_digest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_sha256_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_digest(std::string(65, 'a')));
  EXPECT_FALSE(is_sha256_digest(std::string(63, 'a') + "A"));
  EXPECT_FALSE(is_sha256_digest(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace kesu::base::hex
