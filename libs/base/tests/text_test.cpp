#include "base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::base::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, StrictValidityFollowsTheWellFormedTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},              // é
      {"\xE2\x82\xAC", true},          // €
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xED\x9F\xBF", true},          // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},          // U+E000, just above them
      {std::string("a\0b", 3), true},  // NUL is a character
      {"\x80", false},                 // lone continuation byte
      {"\xC0\x80", false},             // overlong NUL
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x9F\xBF", false},         // overlong three-byte form
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", false},     // overlong four-byte form
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xC3", false},  // truncated at the end
      {"\xE2\x82", false},
      {"\xC3\x41", false},  // continuation missing
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::string r = kFffd;
  const Case cases[] = {
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      // The example of the Unicode standard (Table 3-8).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\x80", r + r},                  // C0 is never a lead byte
      {"\xE0\x80\x80", r + r + r},          // E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},          // surrogate: ED needs 80..9F next
      {"\xF4\x90\x80\x80", r + r + r + r},  // F4 needs 80..8F next
      {"\xF0\x9F\x98", r},                  // truncated four-byte form is one subpart
      {"\xF0\x9F\x98x", r + "x"},           // the breaking byte is read again
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
      {"\xFF\xFE", r + r},
  };
  for (const auto& c : cases) {
    std::string got = decode_utf8_lossy(c.bytes);
    EXPECT_EQ(got, c.expected) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},              // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\xA8\xC2\x85x\xE2\x80\xAF", "x"},  // LINE SEPARATOR, NEL, NARROW NBSP
      {"\xE1\xA0\x8Ex\xE2\x80\x8B",
       "\xE1\xA0\x8Ex\xE2\x80\x8B"},  // U+180E, U+200B are not White_Space
      {"\x0B\x0C\x1Cx", "\x1Cx"},     // U+001C is not White_Space
      {" \xFF ", "\xFF"},             // invalid bytes are kept
      {" \x80", "\x80"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Text, TrimsTheEndAndSplitsAtWhiteSpaceRuns) {
  EXPECT_EQ(trim_end("  a b \t\xE3\x80\x80"), "  a b");
  EXPECT_EQ(trim_end(" \xFF "), " \xFF");
  struct Case {
    std::string in;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"  clipboard \t copy\n", {"clipboard", "copy"}},
      {"a\xE3\x80\x80"
       "b\xC2\xA0\xC2\xA0"
       "c",
       {"a", "b", "c"}},                  // IDEOGRAPHIC SPACE, NBSP
      {"\xFF x\xFF", {"\xFF", "x\xFF"}},  // invalid bytes stay in a piece
      {"   ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_white_space(c.in), c.pieces) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(ascii_lower("GitHub \xC3\x84Z"), "github \xC3\x84z");
}

TEST(Text, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t found = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool listed = std::find(std::begin(white), std::end(white), c) != std::end(white);
    EXPECT_EQ(is_white_space(c), listed) << std::hex << static_cast<std::uint32_t>(c);
    found += is_white_space(c);
  }
  EXPECT_EQ(found, std::size(white));
  std::string all;
  for (char32_t c : white) append_utf8(all, c);
  EXPECT_EQ(trim(all + "x" + all), "x");
}

TEST(Text, CountsScalarsAndCutsAtCharacterBoundaries) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(count_scalars(s), 4u);
  EXPECT_EQ(count_scalars(""), 0u);
  struct Case {
    std::size_t limit;
    std::size_t kept;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (const auto& c : cases) EXPECT_EQ(cut_at_char_boundary(s, c.limit).size(), c.kept) << c.limit;
  const Case scalars[] = {{0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 10}, {5, 10}};
  for (const auto& c : scalars) EXPECT_EQ(first_scalars(s, c.limit).size(), c.kept) << c.limit;
}

TEST(Text, DecodesAndEncodesSingleScalars) {
  for (char32_t c : {U'\0', U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string bytes;
    append_utf8(bytes, c);
    auto decoded = decode_first(bytes + "tail");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->scalar, c);
    EXPECT_EQ(decoded->length, bytes.size());
  }
  EXPECT_FALSE(decode_first(""));
  EXPECT_FALSE(decode_first("\xED\xA0\x80"));
  std::string replaced;
  append_utf8(replaced, 0xD800);
  EXPECT_EQ(replaced, kFffd);
}

}  // namespace
}  // namespace kesu::base::text
