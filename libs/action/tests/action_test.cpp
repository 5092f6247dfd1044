#include "action/action.h"

#include <gtest/gtest.h>

#include <climits>

namespace kesu::action {
namespace {

TEST(Key, FromCanonical) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> code;
  };
  const Case cases[] = {
      {"alt", 0x110000},
      {"f10", 0x110012},
      {"page_up", 0x110019},
      {"up", 0x11001E},
      {"caps_lock", 0x110002},
      {"a", 0x61},
      {"A", 0x41},
      {"\xC3\xA9", 0xE9},
      {"\xF0\x9F\x98\x80", 0x1F600},
      {std::string(1, '\0'), 0},
      {"F1", std::nullopt},
      {"Tab", std::nullopt},
      {"Enter", std::nullopt},
      {"esc", std::nullopt},
      {"ab", std::nullopt},
      {"", std::nullopt},
      {" up", std::nullopt},
      {"e\xCC\x81", std::nullopt},     // e + combining acute: two scalars
      {"\xED\xA0\x80", std::nullopt},  // a surrogate is no scalar
      {"\xC3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto key = Key::from_canonical(c.text);
    if (!c.code) {
      EXPECT_FALSE(key) << testing::PrintToString(c.text);
      continue;
    }
    ASSERT_TRUE(key) << testing::PrintToString(c.text);
    EXPECT_EQ(key->code(), *c.code) << c.text;
    EXPECT_EQ(key->canonical(), c.text);  // the text form reads back to the same key
  }
}

TEST(Key, CodesCoverScalarsAndTheNamedTableOnly) {
  EXPECT_EQ(Key(NamedKey::Up).code(), 0x11001Eu);
  EXPECT_EQ(Key(NamedKey::Enter).canonical(), "enter");
  EXPECT_TRUE(Key::from_code(0x10FFFF));
  EXPECT_TRUE(Key::from_code(0x11001E));
  EXPECT_FALSE(Key::from_code(0x11001F));
  EXPECT_FALSE(Key::from_code(0xD800));
  EXPECT_FALSE(Key::from_scalar(0x110000));
  EXPECT_EQ(Key::from_code(0x110017)->named(), NamedKey::Meta);
  EXPECT_EQ(Key::from_code(0x71)->scalar(), U'q');
}

TEST(Names, AreExactAndInDeclarationOrder) {
  EXPECT_EQ(modifier_from_name("shift"), Modifier::Shift);
  EXPECT_EQ(static_cast<int>(Modifier::Shift), 3);
  EXPECT_EQ(mouse_button_from_name("forward"), MouseButton::Forward);
  EXPECT_EQ(static_cast<int>(MouseButton::Forward), 4);
  EXPECT_EQ(name_of(MouseButton::Middle), "middle");
  EXPECT_FALSE(modifier_from_name("ctrl"));
  EXPECT_FALSE(mouse_button_from_name("Left"));
}

TEST(Action, KindsKeepTheirDeclarationIndex) {
  EXPECT_EQ((Action{Action::ClickAt{1, 2}}.kind.index()), 0u);
  EXPECT_EQ((Action{Action::TypeText{"hi", std::nullopt}}.kind.index()), 4u);
  EXPECT_EQ(Action{Action::HoldMouseAt{}}.kind.index(), 11u);
  EXPECT_EQ(std::variant_size_v<Action::Kind>, 12u);
}

Key k(NamedKey n) {
  return Key(n);
}
Key k(char32_t c) {
  return *Key::from_scalar(c);
}

TEST(Action, SystemShortcuts) {
  using M = Modifier;
  using N = NamedKey;
  struct Case {
    Action action;
    std::string platform;
    bool reserved;
  };
  const Case cases[] = {
      {{Action::PressKey{k(N::Meta)}}, "macos", true},
      {{Action::PressKey{k(N::Meta)}}, "linux", true},
      {{Action::PressKey{k(N::Tab)}}, "macos", false},
      {{Action::TypeText{"meta", std::nullopt}}, "macos", false},
      {{Action::MouseClickAt{0, 0, MouseButton::Left, 1, {M::Meta}}}, "windows", false},
      // macOS table
      {{Action::PressModifiedKey{{}, k(N::Meta)}}, "macos", true},
      {{Action::PressModifiedKey{{M::Shift, M::Alt}, k(N::Meta)}}, "macos", true},
      {{Action::PressModifiedKey{{M::Control}, k(N::Left)}}, "macos", true},
      {{Action::PressModifiedKey{{M::Control, M::Control}, k(N::Up)}}, "macos", true},
      {{Action::PressModifiedKey{{M::Control, M::Shift}, k(N::Left)}}, "macos", false},
      {{Action::PressModifiedKey{{M::Control}, k(N::Home)}}, "macos", false},
      {{Action::PressModifiedKey{{M::Meta}, k(N::Tab)}}, "macos", true},
      {{Action::PressModifiedKey{{M::Shift, M::Meta}, k(N::Tab)}}, "macos", true},
      {{Action::PressModifiedKey{{M::Meta, M::Alt}, k(N::Tab)}}, "macos", false},
      {{Action::PressModifiedKey{{M::Meta}, k(N::Space)}}, "macos", true},
      {{Action::PressModifiedKey{{M::Meta, M::Shift}, k(N::Space)}}, "macos", false},
      {{Action::PressModifiedKey{{M::Meta, M::Control}, k(U'q')}}, "macos", true},
      {{Action::PressModifiedKey{{M::Control, M::Meta}, k(U'Q')}}, "macos", true},
      {{Action::PressModifiedKey{{M::Meta, M::Control, M::Shift}, k(U'q')}}, "macos", false},
      {{Action::PressModifiedKey{{M::Meta}, k(U'q')}}, "macos", false},
      {{Action::PressModifiedKey{{M::Meta, M::Alt}, k(N::Escape)}}, "macos", true},
      {{Action::PressModifiedKey{{M::Meta}, k(N::Escape)}}, "macos", false},
      {{Action::PressModifiedKey{{M::Meta, M::Shift}, k(U'3')}}, "macos", true},
      {{Action::PressModifiedKey{{M::Meta, M::Shift}, k(U'5')}}, "macos", true},
      {{Action::PressModifiedKey{{M::Meta, M::Shift}, k(U'6')}}, "macos", false},
      {{Action::PressModifiedKey{{M::Meta, M::Shift, M::Control}, k(U'4')}}, "macos", false},
      {{Action::HoldKey{k(N::Tab), {M::Meta}, 500}}, "macos", true},
      {{Action::HoldKey{k(N::Meta), {}, 500}}, "macos", true},
      {{Action::HoldKey{k(N::Down), {M::Control}, 500}}, "macos", true},
      // The platform name is compared exactly; every other platform reserves meta alone.
      {{Action::PressModifiedKey{{M::Control}, k(N::Left)}}, "MacOS", false},
      {{Action::PressModifiedKey{{M::Meta}, k(U'c')}}, "MacOS", true},
      {{Action::PressModifiedKey{{M::Meta}, k(U'c')}}, "macos", false},
      {{Action::PressModifiedKey{{M::Shift}, k(N::Meta)}}, "linux", true},
      {{Action::HoldKey{k(U'x'), {M::Alt, M::Meta}, 1}}, "linux", true},
      {{Action::HoldKey{k(U'x'), {M::Alt, M::Control}, 1}}, "linux", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].action.is_system_shortcut_for_platform(cases[i].platform), cases[i].reserved)
        << "case " << i;
  }
}

// --- Decision regions ---------------------------------------------------------------------------

std::string hex_cells(std::size_t cells, std::uint8_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < cells; ++i) {
    out += kDigits[value >> 4];
    out += kDigits[value & 15];
  }
  return out;
}

DecisionRegion region(Rect rect, std::optional<Rect> core = std::nullopt) {
  DecisionRegion r{rect,
                   hex_cells(static_cast<std::size_t>((rect.width / 4) * (rect.height / 4)), 0x7f),
                   core, std::nullopt};
  if (core)
    r.core_rgb =
        hex_cells(static_cast<std::size_t>((core->width / 4) * (core->height / 4) * 3), 0x10);
  return r;
}

TEST(DecisionRegion, Validate) {
  auto with = [](DecisionRegion r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    const char* what;
    DecisionRegion region;
    bool valid;
  };
  const Case cases[] = {
      {"96 by 96", region({0, 0, 96, 96}), true},
      {"4 by 4 anywhere", region({INT32_MIN, INT32_MAX, 4, 4}), true},
      {"100 wide", region({0, 0, 100, 96}), false},
      {"4 by 2", region({0, 0, 4, 2}), false},
      {"6 by 8", region({0, 0, 6, 8}), false},
      {"0 by 0", region({0, 0, 0, 0}), false},
      {"negative", region({0, 0, -4, -4}), false},
      {"1152 luma characters",
       with(region({0, 0, 96, 96}), [](auto& r) { EXPECT_EQ(r.luma.size(), 1152u); }), true},
      {"luma one too many", with(region({0, 0, 8, 8}), [](auto& r) { r.luma += "0"; }), false},
      {"luma one too few", with(region({0, 0, 8, 8}), [](auto& r) { r.luma.pop_back(); }), false},
      {"luma with g", with(region({0, 0, 8, 8}), [](auto& r) { r.luma[3] = 'g'; }), false},
      {"upper-case luma", with(region({0, 0, 8, 8}), [](auto& r) { r.luma = "ABCDEF0F"; }), true},
      {"core at the edges", region({10, 20, 32, 32}, Rect{14, 24, 28, 28}), true},
      {"core one pixel right", region({10, 20, 32, 32}, Rect{15, 24, 28, 28}), false},
      {"core one pixel down", region({10, 20, 32, 32}, Rect{14, 25, 28, 28}), false},
      {"core left of rect", region({10, 20, 32, 32}, Rect{9, 20, 8, 8}), false},
      {"core above rect", region({10, 20, 32, 32}, Rect{10, 19, 8, 8}), false},
      {"core 32 wide", region({0, 0, 96, 96}, Rect{0, 0, 32, 4}), true},
      {"core 36 wide", region({0, 0, 96, 96}, Rect{0, 0, 36, 4}), false},
      {"core 6 high", region({0, 0, 96, 96}, Rect{0, 0, 8, 6}), false},
      {"core 0 wide", region({0, 0, 96, 96}, Rect{0, 0, 0, 4}), false},
      {"core rect without rgb",
       with(region({0, 0, 16, 16}, Rect{0, 0, 8, 8}), [](auto& r) { r.core_rgb.reset(); }), false},
      {"core rgb without rect",
       with(region({0, 0, 16, 16}, Rect{0, 0, 8, 8}), [](auto& r) { r.core_rect.reset(); }), false},
      {"core rgb wrong length",
       with(region({0, 0, 16, 16}, Rect{0, 0, 8, 8}), [](auto& r) { *r.core_rgb += "00"; }), false},
      {"core rgb not hex",
       with(region({0, 0, 16, 16}, Rect{0, 0, 8, 8}), [](auto& r) { (*r.core_rgb)[0] = 'x'; }),
       false},
      // Sums that would overflow signed 32 bits are refused, not wrapped.
      {"rect end overflows", region({INT32_MAX - 4, 0, 8, 8}, Rect{INT32_MAX - 4, 0, 4, 4}), false},
      {"core end overflows", region({INT32_MIN, 0, 8, 8}, Rect{INT32_MAX - 2, 0, 4, 4}), false},
      {"rect ends at the maximum", region({INT32_MAX - 8, 0, 8, 8}, Rect{INT32_MAX - 4, 4, 4, 4}),
       true},
  };
  for (const auto& c : cases) {
    auto result = c.region.validate();
    EXPECT_EQ(result.has_value(), c.valid) << c.what;
    if (!result) {
      EXPECT_EQ(result.error(), "invalid_decision_region") << c.what;
    }
  }
}

// An RGBA frame of width x height pixels, every pixel grey `value`, alpha 255.
struct Frame {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint8_t> bytes;

  Frame(std::uint32_t w, std::uint32_t h, std::uint8_t grey)
      : width(w), height(h), bytes(std::size_t{w} * h * 4) {
    for (std::size_t i = 0; i < bytes.size(); i += 4) set(i, grey, grey, grey);
  }
  void set(std::size_t at, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    bytes[at] = r;
    bytes[at + 1] = g;
    bytes[at + 2] = b;
    bytes[at + 3] = 255;
  }
  void pixel(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    set((std::size_t{y} * width + x) * 4, r, g, b);
  }
  // Paints the 4x4 cell whose top-left pixel is (x, y).
  void cell(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (std::uint32_t j = 0; j < 4; ++j)
      for (std::uint32_t i = 0; i < 4; ++i) pixel(x + i, y + j, r, g, b);
  }
};

std::optional<float> changed(const DecisionRegion& r, const Frame& f, std::int32_t ox = 0,
                             std::int32_t oy = 0) {
  return r.changed_share(f.bytes, f.width, f.height, ox, oy);
}
std::optional<float> core_changed(const DecisionRegion& r, const Frame& f, std::int32_t ox = 0,
                                  std::int32_t oy = 0) {
  return r.core_changed_share(f.bytes, f.width, f.height, ox, oy);
}

// Grey v has luma v, so a grey frame against a region recorded at one value probes the limits.
TEST(DecisionRegion, LumaLimitIs25) {
  DecisionRegion r{{0, 0, 8, 8}, hex_cells(4, 100), std::nullopt, std::nullopt};
  struct Case {
    std::uint8_t grey;
    float share;
  };
  for (Case c : {Case{100, 0.0f}, Case{124, 0.0f}, Case{76, 0.0f}, Case{125, 1.0f}, Case{75, 1.0f},
                 Case{255, 1.0f}}) {
    EXPECT_EQ(changed(r, Frame(8, 8, c.grey)), c.share) << int{c.grey};
    EXPECT_EQ(core_changed(r, Frame(8, 8, c.grey)), c.share) << int{c.grey};
  }
  Frame half(8, 8, 100);
  half.cell(4, 4, 200, 200, 200);
  EXPECT_EQ(changed(r, half), 0.25f);
}

TEST(DecisionRegion, LumaFloorsEachPixelBeforeTheCellMean) {
  // Eight pixels of luma 1.994 and eight of 0.527: the floors sum to 8, so the cell is 0
  // (a mean of exact values would give 1). Recorded 25 tells 0 (changed) from 1 (unchanged).
  Frame f(4, 4, 0);
  for (std::uint32_t i = 0; i < 16; ++i) {
    if (i % 2)
      f.pixel(i % 4, i / 4, 4, 0, 7);
    else
      f.pixel(i % 4, i / 4, 1, 0, 2);
  }
  DecisionRegion r{{0, 0, 4, 4}, "19", std::nullopt, std::nullopt};
  EXPECT_EQ(changed(r, f), 1.0f);
  r.luma = "18";
  EXPECT_EQ(changed(r, f), 0.0f);
}

TEST(DecisionRegion, ColourLimitIs45OnTheLargestChannel) {
  DecisionRegion r{{0, 0, 16, 16}, hex_cells(16, 100), Rect{4, 4, 8, 4}, hex_cells(6, 100)};
  struct Case {
    std::uint8_t red, green, blue;
    float share;
  };
  const Case cases[] = {{100, 100, 100, 0.0f},
                        {144, 56, 144, 0.0f},
                        {145, 100, 100, 1.0f},
                        {100, 55, 100, 1.0f},
                        {100, 100, 145, 1.0f}};
  for (const auto& c : cases) {
    Frame f(16, 16, 100);
    f.cell(4, 4, c.red, c.green, c.blue);
    f.cell(8, 4, c.red, c.green, c.blue);
    EXPECT_EQ(core_changed(r, f), c.share)
        << int{c.red} << "," << int{c.green} << "," << int{c.blue};
  }
  Frame one(16, 16, 100);
  one.cell(8, 4, 0, 0, 0);
  EXPECT_EQ(core_changed(r, one), 0.5f);
  one.cell(0, 0, 0, 0, 0);  // outside the core: seen by changed_share only
  EXPECT_EQ(core_changed(r, one), 0.5f);
  EXPECT_EQ(changed(r, one), 2.0f / 16.0f);
}

TEST(DecisionRegion, CentreWindowWithoutCoreData) {
  struct Case {
    std::int32_t width;         // pixels; the grid is width/4 cells wide and 8 cells high
    std::uint32_t changed_col;  // the one changed column of cells
    std::optional<float> share;
  };
  const Case cases[] = {
      // 24 cells: window columns 8..15
      {96, 7, 0.0f},
      {96, 8, 1.0f / 8},
      {96, 15, 1.0f / 8},
      {96, 16, 0.0f},
      // 10 cells: window columns 1..8
      {40, 0, 0.0f},
      {40, 1, 1.0f / 8},
      {40, 8, 1.0f / 8},
      {40, 9, 0.0f},
      // 5 cells: all five columns
      {20, 0, 1.0f / 5},
      {20, 4, 1.0f / 5},
  };
  for (const auto& c : cases) {
    DecisionRegion r{{0, 0, c.width, 32},
                     hex_cells(static_cast<std::size_t>(c.width / 4 * 8), 100),
                     std::nullopt,
                     std::nullopt};
    Frame f(static_cast<std::uint32_t>(c.width), 32, 100);
    for (std::uint32_t row = 0; row < 8; ++row) f.cell(c.changed_col * 4, row * 4, 0, 0, 0);
    EXPECT_EQ(core_changed(r, f), c.share) << c.width << " col " << c.changed_col;
  }
  // 96 by 96: rows 8..15 only.
  DecisionRegion big{{0, 0, 96, 96}, hex_cells(576, 100), std::nullopt, std::nullopt};
  Frame f(96, 96, 100);
  for (std::uint32_t col = 0; col < 24; ++col) f.cell(col * 4, 7 * 4, 0, 0, 0);
  EXPECT_EQ(core_changed(big, f), 0.0f);
  for (std::uint32_t col = 0; col < 24; ++col) f.cell(col * 4, 8 * 4, 0, 0, 0);
  EXPECT_EQ(core_changed(big, f), 8.0f / 64);
  EXPECT_EQ(changed(big, f), 48.0f / 576);
}

TEST(DecisionRegion, PlacementAgainstTheFrame) {
  const DecisionRegion r{{100, 50, 8, 8}, hex_cells(4, 100), std::nullopt, std::nullopt};
  const DecisionRegion core{
      {100, 50, 8, 8}, hex_cells(4, 100), Rect{100, 50, 8, 8}, hex_cells(12, 100)};
  struct Case {
    const char* what;
    std::uint32_t width, height;
    std::int32_t ox, oy;
    bool has_value;
  };
  const Case cases[] = {
      {"inside", 120, 70, 90, 40, true},
      {"touches right and bottom", 18, 18, 90, 40, true},
      {"at the origin", 8, 8, 100, 50, true},
      {"one pixel past the right", 17, 18, 90, 40, false},
      {"one pixel past the bottom", 18, 17, 90, 40, false},
      {"starts left of the frame", 120, 70, 101, 40, false},
      {"starts above the frame", 120, 70, 90, 51, false},
      {"origin far left: overflow", 120, 70, INT32_MIN, 0, false},
      {"origin far right: overflow", 120, 70, 0, INT32_MIN, false},
  };
  for (const auto& c : cases) {
    Frame f(c.width, c.height, 100);
    EXPECT_EQ(changed(r, f, c.ox, c.oy).has_value(), c.has_value) << c.what;
    EXPECT_EQ(core_changed(r, f, c.ox, c.oy).has_value(), c.has_value) << c.what;
    EXPECT_EQ(core_changed(core, f, c.ox, c.oy).has_value(), c.has_value) << c.what;
  }
  // Overflow of rect.x - origin.x in both directions.
  DecisionRegion far = r;
  far.rect.x = INT32_MIN;
  EXPECT_FALSE(changed(far, Frame(8, 8, 0), 1, 0));
  far.rect.x = INT32_MAX - 8;
  EXPECT_FALSE(changed(far, Frame(8, 8, 0), -1, 0));

  Frame f(120, 70, 100);
  f.bytes.pop_back();  // not width x height x 4 bytes
  EXPECT_FALSE(changed(r, f, 90, 40));
  EXPECT_FALSE(core_changed(r, f, 90, 40));
  EXPECT_FALSE(core_changed(core, f, 90, 40));
  // A frame size whose byte count overflows 64 bits does not match any buffer.
  EXPECT_FALSE(r.changed_share({}, UINT32_MAX, UINT32_MAX, 0, 0));
}

TEST(DecisionRegion, GridsThatCannotBeComparedGiveNoValue) {
  const Frame f(16, 16, 100);
  struct Case {
    const char* what;
    DecisionRegion region;
    bool changed_has_value;
    bool core_has_value;
  };
  const Case cases[] = {
      {"empty region", {{0, 0, 0, 0}, "", std::nullopt, std::nullopt}, false, false},
      {"under 4 wide", {{0, 0, 2, 8}, "", std::nullopt, std::nullopt}, false, false},
      {"not a multiple of 4",
       {{0, 0, 6, 8}, hex_cells(2, 100), std::nullopt, std::nullopt},
       false,
       false},
      {"negative size",
       {{0, 0, -4, -4}, hex_cells(1, 100), std::nullopt, std::nullopt},
       false,
       false},
      {"luma too short",
       {{0, 0, 8, 8}, hex_cells(3, 100), std::nullopt, std::nullopt},
       false,
       false},
      {"luma not hex", {{0, 0, 4, 4}, "zz", std::nullopt, std::nullopt}, false, false},
      // Neither measure validates: a region larger than 96 still compares.
      {"unvalidated size",
       {{0, 0, 16, 16}, hex_cells(16, 100), std::nullopt, std::nullopt},
       true,
       true},
      {"core rect only",
       {{0, 0, 8, 8}, hex_cells(4, 100), Rect{0, 0, 4, 4}, std::nullopt},
       true,
       false},
      {"core rgb only",
       {{0, 0, 8, 8}, hex_cells(4, 100), std::nullopt, hex_cells(3, 100)},
       true,
       false},
      {"core 0 wide", {{0, 0, 8, 8}, hex_cells(4, 100), Rect{0, 0, 0, 4}, ""}, true, false},
      {"core 6 wide",
       {{0, 0, 8, 8}, hex_cells(4, 100), Rect{0, 0, 6, 4}, hex_cells(3, 100)},
       true,
       false},
      {"core rgb too long",
       {{0, 0, 8, 8}, hex_cells(4, 100), Rect{0, 0, 4, 4}, hex_cells(4, 100)},
       true,
       false},
      {"core outside the frame",
       {{0, 0, 8, 8}, hex_cells(4, 100), Rect{16, 0, 4, 4}, hex_cells(3, 100)},
       true,
       false},
      {"core outside rect, inside the frame",
       {{0, 0, 8, 8}, hex_cells(4, 100), Rect{12, 12, 4, 4}, hex_cells(3, 100)},
       true,
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changed(c.region, f).has_value(), c.changed_has_value) << c.what;
    EXPECT_EQ(core_changed(c.region, f).has_value(), c.core_has_value) << c.what;
  }
}

}  // namespace
}  // namespace kesu::action
