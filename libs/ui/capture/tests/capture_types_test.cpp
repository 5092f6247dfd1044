// Texts from the system are cut to their limits at a character boundary, never inside one.
#include <gtest/gtest.h>

#include "ui/capture/capture_types.h"

namespace kesu::ui::capture_types {
namespace {

TEST(WindowRecord, TextsAreCutBeforeACharacterThatCrossesTheLimit) {
  // 2047 ASCII bytes, then a 3-byte character over bytes 2048..2050, then more.
  const std::string title = std::string(2047, 't') + "\xE2\x82\xAC" + std::string(950, 'x');
  const std::string class_name = std::string(1023, 'c') + "\xC3\xA9";  // 1025 bytes: é crosses 1024
  auto r = make_window_record(class_name, title, 7, 42, CaptureRect{1, 2, 3, 4});
  EXPECT_EQ(*r.title, std::string(2047, 't'));
  EXPECT_EQ(*r.class_name, std::string(1023, 'c'));
  EXPECT_TRUE(r.visible);
  EXPECT_FALSE(r.minimized);
  EXPECT_EQ(*make_window_record("short", std::string(2048, 'a'), 0, 0, std::nullopt).title,
            std::string(2048, 'a'));
  EXPECT_EQ(focus_unknown(std::string(255, 'r') + "\xC3\xA9").reason, std::string(255, 'r'));

  auto copy = r;  // copies share the text, not duplicate it
  EXPECT_EQ(copy.title.get(), r.title.get());
}

TEST(Capture, WithoutPixelsItStillKnowsWhereAndHowBig) {
  CurrentPrimaryScreenCapture c;
  c.pixels = std::string("SCStream frame belongs to a replaced capture session");
  c.origin_x = -1440;
  c.width = 1920;
  c.height = 1080;
  EXPECT_EQ(c.rgba(), nullptr);
  ASSERT_NE(c.unavailable(), nullptr);
  EXPECT_FALSE(c.revision);
  EXPECT_FALSE(c.observation);
}

}  // namespace
}  // namespace kesu::ui::capture_types
