#include "ui/input/text_input.h"

#include <gtest/gtest.h>

#include "platform/keyboard_layout.h"
#include "ui/input/macos_input.h"

namespace kesu::ui {
namespace {

using capture_common::TextInputOp;
using live_input::InputFailureCode;
using live_input::OwnedInput;

TEST(PlanTextInput, RunsTabsAndLineBreaks) {
  using Plan = std::vector<TextInputOp>;
  const TextInputOp tab{TextInputOp::Tab{}}, enter{TextInputOp::Enter{}};
  auto text = [](std::string_view s) { return TextInputOp{TextInputOp::Text{s}}; };
  const struct {
    std::string_view in;
    Plan want;
  } cases[] = {
      {"", {}},
      {"a\tb", {text("a"), tab, text("b")}},
      {"\r\n\r", {enter, enter}},
      {"x\n", {text("x"), enter}},
      {"\n\r\nz", {enter, enter, text("z")}},
  };
  for (const auto& c : cases) {
    auto plan = capture_common::plan_text_input(c.in);
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, c.want) << c.in;
  }
  EXPECT_EQ(capture_common::plan_text_input(std::string_view("a\0b", 3)).error(),
            "text input contains NUL");
}

TEST(ChunkUtf16, NeverSplitsASurrogatePair) {
  const struct {
    std::string in;
    std::size_t max;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {std::string(17, 'a'), 16, {16, 1}},
      {std::string(15, 'a') + "\xF0\x9F\x98\x80", 16, {15, 2}},
      {"abc", 0, {2, 1}},
      {"abc", 1, {2, 1}},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 3, {2, 2}},
      {"", 16, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    for (const auto& chunk : capture_common::chunk_utf16_for_cgevent(c.in, c.max))
      sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.sizes) << c.in << " max " << c.max;
  }
}

class NoLayouts : public platform::keyboard_layout::KeyboardLayouts {
 public:
  std::shared_ptr<platform::keyboard_layout::Layout> current_layout() override { return layout; }
  std::shared_ptr<platform::keyboard_layout::Layout> current_ascii_capable_layout() override {
    return nullptr;
  }
  std::shared_ptr<platform::keyboard_layout::Layout> layout;
};

// A layout whose key 12 types "a" and, shifted, "A"; key 13 types "a" too (the lower code wins)
// and key 20 types two units (never mapped).
class FakeLayout : public platform::keyboard_layout::Layout {
 public:
  std::optional<std::u16string> translate(std::uint16_t code, std::uint32_t state) override {
    ++calls;
    if (code == 12 || code == 13) return state == 0 ? u"a" : u"A";
    if (code == 14 && state == 2) return u"a";
    if (code == 20) return u"ab";
    return std::nullopt;
  }
  int calls = 0;
};

TEST(KeyPlan, FixedUsTable) {
  NoLayouts none;
  const struct {
    char32_t c;
    std::optional<std::uint32_t> code;
    bool shift;
  } cases[] = {
      {U'a', 0, false},           {U'A', 0, true},        {U'~', 50, true},
      {U' ', 49, false},          {U'"', 39, true},       {U'|', 42, true},
      {U'\t', {}, false},         {U'\u00e9', {}, false}, {U'\u20ac', {}, false},
      {U'\U0001F600', {}, false}, {0, {}, false},
  };
  for (const auto& c : cases) {
    auto plan = live_input::key_plan_with({OwnedInput::kCharacter, c.c}, none, false);
    if (!c.code) {
      ASSERT_FALSE(plan) << static_cast<std::uint32_t>(c.c);
      EXPECT_TRUE(plan.error().is(InputFailureCode::CharacterRequiresTypeText));
      continue;
    }
    ASSERT_TRUE(plan) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(plan->key.kind, OwnedInput::kKeyCode);
    EXPECT_EQ(plan->key.code, *c.code);
    EXPECT_EQ(plan->modifiers.size(), c.shift ? 1u : 0u);
  }
  auto enter = live_input::key_plan_with(OwnedInput::named(7), none, false);
  ASSERT_TRUE(enter);
  EXPECT_EQ(enter->key.kind, 7u);
  EXPECT_TRUE(enter->modifiers.empty());
  EXPECT_TRUE(live_input::key_plan_with(OwnedInput::key_code(128), none, false)
                  .error()
                  .is(InputFailureCode::UnsupportedKeyboardKey));
}

TEST(KeyPlan, LayoutMapIsBuiltOnceOnTheMainThreadOnly) {
  live_input::reset_layout_key_map_for_tests();
  NoLayouts layouts;
  auto fake = std::make_shared<FakeLayout>();
  layouts.layout = fake;
  // Off the main thread the map stays unbuilt and the US table answers.
  auto off = live_input::key_plan_with({OwnedInput::kCharacter, U'a'}, layouts, false);
  EXPECT_EQ(off->key.code, 0u);
  EXPECT_EQ(fake->calls, 0);
  auto on = live_input::key_plan_with({OwnedInput::kCharacter, U'a'}, layouts, true);
  EXPECT_EQ(on->key.code, 12u);
  EXPECT_TRUE(on->modifiers.empty());
  EXPECT_EQ(fake->calls, 256);
  auto upper = live_input::key_plan_with({OwnedInput::kCharacter, U'A'}, layouts, true);
  EXPECT_EQ(upper->key.code, 12u);
  EXPECT_EQ(upper->modifiers.size(), 1u);
  // Not in the map: the US table; outside the plane: refused.
  EXPECT_EQ(live_input::key_plan_with({OwnedInput::kCharacter, U'q'}, layouts, true)->key.code,
            12u);
  EXPECT_TRUE(live_input::key_plan_with({OwnedInput::kCharacter, U'\U0001F600'}, layouts, true)
                  .error()
                  .is(InputFailureCode::CharacterRequiresTypeText));
  EXPECT_EQ(fake->calls, 256);
  live_input::reset_layout_key_map_for_tests();
}

TEST(InputFailure, TextAndDiagnosticForms) {
  live_input::InputFailure partial{InputFailureCode::PartialTextInput, 3, 5};
  EXPECT_EQ(partial.text(), "input:partial_text_input");
  EXPECT_EQ(partial.diagnostic(), "PartialTextInput { accepted: 3, expected: 5 }");
  EXPECT_EQ(live_input::InputFailure{InputFailureCode::TargetProcessElevated}.text(),
            "input:target_process_elevated_uipi");
  EXPECT_EQ(live_input::InputFailure{InputFailureCode::TargetProcessElevated}.diagnostic(),
            "TargetProcessElevated");
}

}  // namespace
}  // namespace kesu::ui
