#include "desktop-shell/records/window_position.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop-shell/records/tests/shown.h"
#include "desktop-shell/records/tests/temp_folder.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;
using testing::Output;

std::string shown(const std::optional<Position>& p) {
  return p ? std::to_string(p->x) + " " + std::to_string(p->y) : "none";
}

TEST(WindowPosition, LoadsAnObjectOrAPairAndNothingElse) {
  struct Row {
    std::string_view bytes;
    std::string position;
  };
  const Row rows[] = {
      {R"({"x": -1200, "y": 340})", "-1200 340"},
      {R"({"x":1,"y":2,"w":3})", "1 2"},
      {R"({"w":{"deep":[1,{"x":9}]},"y":2,"x":1})", "1 2"},
      {"[5, 6]", "5 6"},
      {" \r\n\t{\"x\":-2147483648,\"y\":2147483647}\n", "-2147483648 2147483647"},
      {R"({"x": 10.5, "y": 0})", "none"},
      {R"({"x": 1e2, "y": 0})", "none"},
      {R"({"x": 10})", "none"},
      {R"({"x":1,"y":2,"x":3})", "none"},
      {R"({"x":2147483648,"y":0})", "none"},
      {R"({"x":null,"y":0})", "none"},
      {"[5]", "none"},
      {"[5, 6, 7]", "none"},
      {R"({"x":1,"y":2} x)", "none"},
      {R"("here")", "none"},
      {"", "none"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bytes);
    EXPECT_EQ(shown(load_window_position(r.bytes)), r.position);
  }
  // The messages exist for diagnostics only.
  const Case cases[] = {
      {"position", R"("here")",
       R"(refused: invalid type: string "here", expected struct Position at line 1 column 6)"},
      {"position", "[1]",
       "refused: invalid length 1, expected struct Position with 2 elements at line 1 column 3"},
      {"position", "[-1, 2]", R"({"x":-1,"y":2})", Output::written},
  };
  testing::expect_shown(cases);
}

TEST(WindowPosition, EncodesTheNearestWholePointsWithinThirtyTwoBits) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Row {
    double x, y;
    std::string_view text;
  };
  const Row rows[] = {
      {100.5, -20.5, R"({"x":101,"y":-21})"},
      {0.49, -0.49, R"({"x":0,"y":0})"},
      {2.5, -2.5, R"({"x":3,"y":-3})"},
      {2147483647.4, -2147483648.4, R"({"x":2147483647,"y":-2147483648})"},
      {3e10, -3e10, R"({"x":2147483647,"y":-2147483648})"},
      {kInf, -kInf, R"({"x":2147483647,"y":-2147483648})"},
      {kNan, -kNan, R"({"x":0,"y":0})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const std::string text = encode_window_position(r.x, r.y);
    EXPECT_EQ(text, r.text);
    EXPECT_TRUE(load_window_position(text));
  }
}

using WindowPositionFile = testing::TempFolder;

TEST_F(WindowPositionFile, IsReadOnlyWhenShorterThan1024Bytes) {
  EXPECT_EQ(shown(read_window_position(dir_)), "none");
  put(kWindowPositionFile, R"({"x":7,"y":8})", 1023);
  EXPECT_EQ(shown(read_window_position(dir_)), "7 8");
  put(kWindowPositionFile, R"({"x":7,"y":8})", 1024);
  EXPECT_EQ(shown(read_window_position(dir_)), "none");
  std::filesystem::create_directories(dir_ / "folder" / kWindowPositionFile);
  EXPECT_EQ(shown(read_window_position(dir_ / "folder")), "none");
}

}  // namespace
}  // namespace kesu::desktop_shell
