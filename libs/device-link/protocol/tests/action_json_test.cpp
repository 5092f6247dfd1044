#include "device-link/protocol/action_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kesu::device_link::protocol {
namespace {

namespace json = base::json;
using kesu::action::Action;
using kesu::action::DecisionRegion;
using kesu::action::Modifier;
using ::testing::HasSubstr;

struct Accepted {
  std::string_view input;
  std::string_view written;
};

// Every reader form of an action, and the one form it is written back in.
const Accepted kAcceptedActions[] = {
    {R"({"x":5,"type":"move_to","y":-7})", R"({"type":"move_to","x":5,"y":-7})"},
    {R"( { "type" : "click_at" , "x" : -2147483648 , "y" : 2147483647 } )",
     R"({"type":"click_at","x":-2147483648,"y":2147483647})"},
    {R"({"type":0,"x":1,"y":2})", R"({"type":"click_at","x":1,"y":2})"},
    {R"({"y":2,"x":1,"type":1})", R"({"type":"double_click_at","x":1,"y":2})"},
    {R"({"type":"type_text","text":"hi"})", R"({"type":"type_text","text":"hi"})"},
    {R"({"type":"type_text","text":"hi","interval_ms":null})",
     R"({"type":"type_text","text":"hi"})"},
    {R"({"interval_ms":0,"type":"type_text","text":""})",
     R"({"type":"type_text","text":"","interval_ms":0})"},
    {R"({"type":"type_text","text":"a\"b\\c\/d\u00e9\n"})",
     "{\"type\":\"type_text\",\"text\":\"a\\\"b\\\\c/d\xC3\xA9\\n\"}"},
    {R"({"type":"press_key","key":"enter"})", R"({"type":"press_key","key":"enter"})"},
    {R"({"type":"press_key","key":"a"})", R"({"type":"press_key","key":"a"})"},
    {R"({"type":"press_key","key":"A"})", R"({"type":"press_key","key":"A"})"},
    {"{\"type\":\"press_key\",\"key\":\"\xC3\xA9\"}",
     "{\"type\":\"press_key\",\"key\":\"\xC3\xA9\"}"},
    {R"({"type":"press_key","key":"\ud83d\ude00"})",
     "{\"type\":\"press_key\",\"key\":\"\xF0\x9F\x98\x80\"}"},
    {R"({"type":"press_key","key":"\""})", R"({"type":"press_key","key":"\""})"},
    {R"({"type":"press_key","key":"\u000a"})", R"({"type":"press_key","key":"\n"})"},
    {R"({"type":"press_key","key":"\u001f"})", R"({"type":"press_key","key":"\u001f"})"},
    {R"({"type":"press_modified_key","key":"tab","modifiers":["meta"]})",
     R"({"type":"press_modified_key","modifiers":["meta"],"key":"tab"})"},
    {R"({"type":"press_modified_key","modifiers":["shift","shift","alt"],"key":"f10"})",
     R"({"type":"press_modified_key","modifiers":["shift","shift","alt"],"key":"f10"})"},
    {R"({"type":"press_modified_key","modifiers":[{"control":null},{"meta":{}}],"key":"q"})",
     R"({"type":"press_modified_key","modifiers":["control","meta"],"key":"q"})"},
    {R"({"type":"mouse_click_at","x":0,"y":0,"button":"left","clicks":2,"modifiers":[]})",
     R"({"type":"mouse_click_at","x":0,"y":0,"button":"left","clicks":2,"modifiers":[]})"},
    {R"({"type":"mouse_click_at","x":0,"y":0,"button":{"left":null},"clicks":0,"modifiers":[]})",
     R"({"type":"mouse_click_at","x":0,"y":0,"button":"left","clicks":0,"modifiers":[]})"},
    {R"({"type":"mouse_click_at","x":0,"y":0,"button":{"forward":{}},"clicks":255,"modifiers":[]})",
     R"({"type":"mouse_click_at","x":0,"y":0,"button":"forward","clicks":255,"modifiers":[]})"},
    {R"({"type":"drag_path","points":[{"x":1,"y":2},[3,4]]})",
     R"({"type":"drag_path","points":[{"x":1,"y":2},{"x":3,"y":4}]})"},
    {R"({"type":"drag_path","points":[]})", R"({"type":"drag_path","points":[]})"},
    {R"({"type":"mouse_drag_path","modifiers":["alt"],"button":"middle","points":[{"y":-1,"x":0}]})",
     R"({"type":"mouse_drag_path","points":[{"x":0,"y":-1}],"button":"middle","modifiers":["alt"]})"},
    {R"({"type":"scroll","x":1,"y":2,"horizontal":-3,"vertical":4,"modifiers":[]})",
     R"({"type":"scroll","x":1,"y":2,"horizontal":-3,"vertical":4,"modifiers":[]})"},
    {R"({"type":"hold_key","key":"space","modifiers":[],"duration_ms":18446744073709551615})",
     R"({"type":"hold_key","key":"space","modifiers":[],"duration_ms":18446744073709551615})"},
    {R"({"type":"hold_mouse_at","x":1,"y":2,"button":"back","modifiers":["shift"],"duration_ms":500})",
     R"({"type":"hold_mouse_at","x":1,"y":2,"button":"back","modifiers":["shift"],"duration_ms":500})"},
    // Positional forms, with the tag as a name or an index.
    {R"(["click_at",10,20])", R"({"type":"click_at","x":10,"y":20})"},
    {R"(["type_text","hi"])", R"({"type":"type_text","text":"hi"})"},
    {R"(["type_text","hi",null])", R"({"type":"type_text","text":"hi"})"},
    {R"([4,"hi",7])", R"({"type":"type_text","text":"hi","interval_ms":7})"},
    {R"(["press_modified_key",[{"meta":null}],"tab"])",
     R"({"type":"press_modified_key","modifiers":["meta"],"key":"tab"})"},
    {R"([11,1,2,"right",[],7])",
     R"({"type":"hold_mouse_at","x":1,"y":2,"button":"right","modifiers":[],"duration_ms":7})"},
    {R"(["mouse_drag_path",[[1,2]],"left",[]])",
     R"({"type":"mouse_drag_path","points":[{"x":1,"y":2}],"button":"left","modifiers":[]})"},
};

TEST(ActionJson, ReadsEveryFormAndWritesTheCanonicalOne) {
  for (const auto& c : kAcceptedActions) {
    SCOPED_TRACE(c.input);
    auto action = json::read<Action>(c.input);
    ASSERT_TRUE(action) << action.error().message;
    std::string written = json::write(*action).value_or("");
    EXPECT_EQ(written, c.written);
    // The written form is a normal form: it reads back to the same action and text.
    auto again = json::read<Action>(written);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *action);
    EXPECT_EQ(json::write(*again), written);
  }
}

TEST(ActionJson, ReadsIntoTheModel) {
  auto move = json::read<Action>(R"({"x":5,"type":"move_to","y":-7})");
  ASSERT_TRUE(move);
  EXPECT_EQ(*move, (Action{Action::MoveTo{5, -7}}));

  auto press = json::read<Action>(
      R"({"type":"press_modified_key","modifiers":["shift","shift","alt"],"key":"enter"})");
  ASSERT_TRUE(press);
  EXPECT_EQ(*press,
            (Action{Action::PressModifiedKey{{Modifier::Shift, Modifier::Shift, Modifier::Alt},
                                             kesu::action::NamedKey::Enter}}));

  auto type = json::read<Action>(R"({"type":"type_text","text":"hi","interval_ms":null})");
  ASSERT_TRUE(type);
  EXPECT_EQ(std::get<Action::TypeText>(type->kind).interval_ms, std::nullopt);

  auto key = json::read<Action>(R"({"type":"press_key","key":"\u00e9"})");
  ASSERT_TRUE(key);
  EXPECT_EQ(std::get<Action::PressKey>(key->kind).key.scalar(), U'\u00e9');
}

struct Refused {
  std::string_view input;
  std::string_view message;  // a part of the reader's message
};

const Refused kRefusedActions[] = {
    {R"({"type":"click_at","x":1})", "missing field `y`"},
    {R"({"type":"click_at","x":1.0,"y":2})", "invalid type: floating point `1"},
    {R"({"type":"click_at","x":1e2,"y":2})", "invalid type: floating point"},
    {R"({"type":"click_at","x":2147483648,"y":0})",
     "invalid value: integer `2147483648`, expected i32"},
    {R"({"type":"click_at","x":null,"y":0})", "invalid type: null, expected i32"},
    {R"({"type":"mouse_click_at","x":0,"y":0,"button":"left","clicks":2})",
     "missing field `modifiers`"},
    {R"({"type":"mouse_click_at","x":0,"y":0,"button":"left","clicks":256,"modifiers":[]})",
     "invalid value: integer `256`, expected u8"},
    {R"({"type":"hold_key","key":"a","modifiers":[],"duration_ms":-1})",
     "invalid value: integer `-1`, expected u64"},
    {R"({"type":"Click_At","x":1,"y":2})",
     "unknown variant `Click_At`, expected one of `click_at`, `double_click_at`, `move_to`, "
     "`drag_path`, "
     "`type_text`, `press_key`, `press_modified_key`, `mouse_click_at`, `mouse_drag_path`, "
     "`scroll`, "
     "`hold_key`, `hold_mouse_at`"},
    {R"({"type":"tap","x":1,"y":2})", "unknown variant `tap`"},
    {R"({"x":1,"y":2})", "missing field `type`"},
    {R"({"type":12,"x":1,"y":2})", "expected variant index 0 <= i < 12"},
    {R"({"type":-1,"x":1,"y":2})", "invalid type: integer `-1`, expected variant identifier"},
    {R"({"type":true,"x":1,"y":2})", "expected variant identifier"},
    {R"({"type":"click_at","x":1,"y":2,"button":"left"})",
     "unknown field `button`, expected `x` or `y`"},
    {R"({"type":"click_at","x":1,"type":"click_at","y":2})", "duplicate field `type`"},
    {R"({"type":"click_at","x":1,"x":1,"y":2})", "duplicate field `x`"},
    // The tag is reported before any member error; member errors come in input order.
    {R"({"z":1,"x":"a","type":"tap"})", "unknown variant `tap`"},
    {R"({"x":"a","z":1,"type":"click_at"})", "invalid type: string \"a\", expected i32"},
    {R"({"type":"type_text"})", "missing field `text`"},
    {R"({"type":"type_text","text":null})", "invalid type: null"},
    {R"({"type":"scroll","x":1,"y":2,"horizontal":0,"vertical":0})", "missing field `modifiers`"},
    // Buttons and modifiers.
    {R"({"type":"mouse_click_at","x":0,"y":0,"button":"Left","clicks":1,"modifiers":[]})",
     "unknown variant `Left`, expected one of `left`, `right`, `middle`, `back`, `forward`"},
    {R"({"type":"mouse_click_at","x":0,"y":0,"button":{},"clicks":1,"modifiers":[]})",
     "invalid value"},
    {R"({"type":"mouse_click_at","x":0,"y":0,"button":{"left":null,"right":null},"clicks":1,"modifiers":[]})",
     "invalid value"},
    {R"({"type":"mouse_click_at","x":0,"y":0,"button":{"left":1},"clicks":1,"modifiers":[]})",
     "invalid type"},
    {R"({"type":"mouse_click_at","x":0,"y":0,"button":{"left":[]},"clicks":1,"modifiers":[]})",
     "invalid type"},
    {R"({"type":"mouse_click_at","x":0,"y":0,"button":null,"clicks":1,"modifiers":[]})",
     "invalid type"},
    {R"({"type":"mouse_click_at","x":0,"y":0,"button":0,"clicks":1,"modifiers":[]})",
     "invalid type"},
    {R"({"type":"press_modified_key","modifiers":["ctrl"],"key":"a"})",
     "unknown variant `ctrl`, expected one of `alt`, `control`, `meta`, `shift`"},
    {R"({"type":"press_modified_key","modifiers":"meta","key":"a"})", "invalid type"},
    // Keys.
    {R"({"type":"press_key","key":""})",
     "invalid value: string \"\", expected a fixed named key or one Unicode scalar"},
    {R"({"type":"press_key","key":"ab"})", "expected a fixed named key or one Unicode scalar"},
    {R"({"type":"press_key","key":"Enter"})", "expected a fixed named key or one Unicode scalar"},
    {R"({"type":"press_key","key":"esc"})", "expected a fixed named key or one Unicode scalar"},
    {R"({"type":"press_key","key":"e\u0301"})", "expected a fixed named key or one Unicode scalar"},
    {R"({"type":"press_key","key":65})",
     "invalid type: integer `65`, expected a fixed named key or one Unicode scalar"},
    // Points.
    {R"({"type":"drag_path","points":[{"x":1}]})", "missing field `y`"},
    {R"({"type":"drag_path","points":[{"x":1,"y":2,"z":3}]})",
     "unknown field `z`, expected `x` or `y`"},
    {R"({"type":"drag_path","points":[[1,2,3]]})",
     "invalid length 3, expected 2 elements in sequence"},
    {R"({"type":"drag_path","points":[[1]]})",
     "invalid length 1, expected struct Point with 2 elements"},
    {R"({"type":"drag_path","points":[7]})", "expected struct Point"},
    // Positional actions.
    {R"(["click_at",10,20,30])", "invalid length 3, expected 2 elements in sequence"},
    // Whole numbers beyond 64 bits are invalid values, the tag's as much as a member's.
    {R"({"type":18446744073709551616,"x":1,"y":2})",
     "invalid value: integer `18446744073709551616`, expected variant index 0 <= i < 12"},
    {R"({"type":"click_at","x":1,"y":18446744073709551616})",
     "invalid value: integer `18446744073709551616`, expected i32"},
    {R"([])", "missing field `type`"},
    {R"("click_at")", "invalid type: string \"click_at\", expected internally tagged enum Action"},
    {R"(null)", "expected internally tagged enum Action"},
    {R"({"type":"click_at","x":1,"y":2} x)", "trailing characters"},
};

TEST(ActionJson, RefusesWithTheReadersMessage) {
  for (const auto& c : kRefusedActions) {
    SCOPED_TRACE(c.input);
    auto action = json::read<Action>(c.input);
    ASSERT_FALSE(action) << json::write(*action).value_or("");
    EXPECT_THAT(action.error().message, HasSubstr(c.message));
  }
}

TEST(ActionJson, ShortPositionalFormsNameTheKindAndItsLength) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(["click_at",10])",
       "invalid length 1, expected struct variant Action::ClickAt with 2 elements"},
      {R"(["double_click_at"])",
       "invalid length 0, expected struct variant Action::DoubleClickAt with 2 elements"},
      {R"(["move_to",1])",
       "invalid length 1, expected struct variant Action::MoveTo with 2 elements"},
      {R"(["drag_path"])",
       "invalid length 0, expected struct variant Action::DragPath with 1 element"},
      {R"(["type_text"])",
       "invalid length 0, expected struct variant Action::TypeText with 2 elements"},
      {R"(["press_key"])",
       "invalid length 0, expected struct variant Action::PressKey with 1 element"},
      {R"(["press_modified_key",[]])",
       "invalid length 1, expected struct variant Action::PressModifiedKey with 2 elements"},
      {R"(["mouse_click_at",0,0,"left",1])",
       "invalid length 4, expected struct variant Action::MouseClickAt with 5 elements"},
      {R"(["mouse_drag_path",[],"left"])",
       "invalid length 2, expected struct variant Action::MouseDragPath with 3 elements"},
      {R"(["scroll",0,0,0,0])",
       "invalid length 4, expected struct variant Action::Scroll with 5 elements"},
      {R"(["hold_key","a",[]])",
       "invalid length 2, expected struct variant Action::HoldKey with 3 elements"},
      {R"([11,0,0,"left",[]])",
       "invalid length 4, expected struct variant Action::HoldMouseAt with 5 elements"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto action = json::read<Action>(input);
    ASSERT_FALSE(action);
    EXPECT_THAT(action.error().message, HasSubstr(message));
  }
}

TEST(ActionJson, DecisionRegionForms) {
  const Accepted accepted[] = {
      {R"({"rect":[0,0,8,8],"luma":"00ff00ff"})", R"({"rect":[0,0,8,8],"luma":"00ff00ff"})"},
      {R"({"luma":"AbCd","core_rgb":null,"rect":[-4,5,8,8],"core_rect":null})",
       R"({"rect":[-4,5,8,8],"luma":"AbCd"})"},
      {R"({"rect":[0,0,8,8],"luma":"0","core_rect":[0,0,4,4],"core_rgb":"FFffff"})",
       R"({"rect":[0,0,8,8],"luma":"0","core_rect":[0,0,4,4],"core_rgb":"FFffff"})"},
      // The reader does not pair the core members nor check the grids: validate() does.
      {R"({"rect":[0,0,8,8],"luma":"0","core_rgb":"g"})",
       R"({"rect":[0,0,8,8],"luma":"0","core_rgb":"g"})"},
      {R"([[0,0,8,8],"00"])", R"({"rect":[0,0,8,8],"luma":"00"})"},
      {R"([[0,0,8,8],"00",[1,1,4,4]])", R"({"rect":[0,0,8,8],"luma":"00","core_rect":[1,1,4,4]})"},
      {R"([[0,0,8,8],"00",null,null])", R"({"rect":[0,0,8,8],"luma":"00"})"},
      {R"([[0,0,8,8],"00",[1,1,4,4],"aa"])",
       R"({"rect":[0,0,8,8],"luma":"00","core_rect":[1,1,4,4],"core_rgb":"aa"})"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.input);
    auto region = json::read<DecisionRegion>(c.input);
    ASSERT_TRUE(region) << region.error().message;
    EXPECT_EQ(json::write(*region), c.written);
  }
  auto region = json::read<DecisionRegion>(R"({"rect":[1,2,3,4],"luma":"AbCd"})");
  ASSERT_TRUE(region);
  EXPECT_EQ(region->rect, (kesu::action::Rect{1, 2, 3, 4}));
  EXPECT_EQ(region->luma, "AbCd");
  EXPECT_FALSE(region->core_rect);

  const Refused refused[] = {
      {R"({"rect":[0,0,8],"luma":"00"})", "invalid length 3, expected an array of length 4"},
      // Too many values read from text are "trailing characters" in this reader's words.
      {R"({"rect":[0,0,8,8,8],"luma":"00"})", ""},
      {R"({"rect":{"x":0,"y":0,"width":8,"height":8},"luma":"00"})", "invalid type: map"},
      {R"({"rect":[0,0,8,2147483648],"luma":"00"})", "invalid value"},
      {R"({"rect":[0,0,8,8],"luma":"00","core_rect":[0,0,4]})", "invalid length 3"},
      {R"({"rect":[0,0,8,8],"luma":"00","extra":1})",
       "unknown field `extra`, expected one of `rect`, `luma`, `core_rect`, `core_rgb`"},
      {R"({"rect":[0,0,8,8]})", "missing field `luma`"},
      {R"({"rect":[0,0,8,8],"luma":null})", "invalid type: null"},
      {R"({"luma":"00","rect":[0,0,8,8],"luma":"00"})", "duplicate field `luma`"},
      {R"([[0,0,8,8]])", "invalid length 1, expected struct DecisionRegion with 4 elements"},
      {R"([[0,0,8,8],"00",null,null,null])", ""},
      {R"("00")", "expected struct DecisionRegion"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.input);
    auto bad = json::read<DecisionRegion>(c.input);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace kesu::device_link::protocol
