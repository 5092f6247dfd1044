#include "device-link/protocol/action_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kesu::device_link::protocol {
namespace {

namespace json = base::json;
using ::testing::HasSubstr;

const std::string kSource = "device:" + std::string(64, 'a');

std::string canonical_of(std::string_view text) {
  auto command = json::read<ActionCommand>(text);
  if (!command) return "refused: " + command.error().message;
  auto canonical = canonical_text(*command);
  if (!canonical) return "no text";
  return *canonical;
}

TEST(ActionCommand, CanonicalTextIsFixedByteForByte) {
  const std::string base =
      R"({"session_id":"s-1","fence":7,"command_id":"c-1","sequence":3,"expected_source_id":")" +
      kSource + R"(","client_clock_id":"clock-1","expires_at_100ns":1000,)";
  const std::string press =
      R"("action":{"type":"press_modified_key","modifiers":["meta"],"key":"tab"})";
  struct Case {
    std::string input;
    std::string canonical;
  };
  const Case cases[] = {
      // Neither temporal_request_id nor decision: action is last and no null appears.
      {base + press + "}", base + press + "}"},
      {base + R"("temporal_request_id":null,)" + press + R"(,"decision":null})",
       base + press + "}"},
      // Shuffled members, white space, a letter as a \u escape, optional forms of the reader.
      {R"( { "action" : ["press_modified_key",[{"meta":{}}],"tab"], "expires_at_100ns":1000,
             "client_clock_id" : "cl\u006fck-1", "expected_source_id":")" +
           kSource + R"(",
             "sequence":3, "command_id":"c-1", "fence":7, "session_id":"s-1" } )",
       base + press + "}"},
      {base + R"("temporal_request_id":"t-9",)" + press +
           R"(,"decision":{"luma":"AbCd","rect":[-4,0,8,8]}})",
       base + R"("temporal_request_id":"t-9",)" + press +
           R"(,"decision":{"rect":[-4,0,8,8],"luma":"AbCd"}})"},
      {base + press + R"(,"decision":[[0,0,8,8],"00",[0,0,4,4],"ffffff"]})",
       base + press +
           R"(,"decision":{"rect":[0,0,8,8],"luma":"00","core_rect":[0,0,4,4],"core_rgb":"ffffff"}})"},
      // Escapes: only the quote, the backslash and control characters.
      {R"({"session_id":"s","fence":0,"command_id":"a\nb\u001fc\u00e9\/\u007f\"\\","sequence":18446744073709551615,)"
       R"("expected_source_id":"x","client_clock_id":"k","expires_at_100ns":1,"action":{"type":"type_text","text":"\t"}})",
       "{\"session_id\":\"s\",\"fence\":0,\"command_id\":\"a\\nb\\u001fc\xC3\xA9/"
       "\x7F\\\"\\\\\",\"sequence\":18446744073709551615,"
       "\"expected_source_id\":\"x\",\"client_clock_id\":\"k\",\"expires_at_100ns\":1,\"action\":{"
       "\"type\":\"type_text\",\"text\":\"\\t\"}}"},
      // Positional command: nine values (temporal_request_id null), or ten with a decision.
      {R"(["s",0,"c",1,"e","k",2,null,["click_at",-1,-2]])",
       R"({"session_id":"s","fence":0,"command_id":"c","sequence":1,"expected_source_id":"e","client_clock_id":"k","expires_at_100ns":2,"action":{"type":"click_at","x":-1,"y":-2}})"},
      {R"(["s",0,"c",1,"e","k",2,"t",{"type":"move_to","x":0,"y":0},null])",
       R"({"session_id":"s","fence":0,"command_id":"c","sequence":1,"expected_source_id":"e","client_clock_id":"k","expires_at_100ns":2,"temporal_request_id":"t","action":{"type":"move_to","x":0,"y":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string canonical = canonical_of(c.input);
    EXPECT_EQ(canonical, c.canonical);
    EXPECT_EQ(canonical_of(canonical), canonical);  // a normal form
  }
}

TEST(ActionCommand, ReadsOptionalMembersAsNone) {
  auto command = json::read<ActionCommand>(
      R"({"session_id":"s","fence":1,"command_id":"c","sequence":2,"expected_source_id":"e",)"
      R"("client_clock_id":"k","expires_at_100ns":3,"temporal_request_id":null,"action":["type_text","hi"]})");
  ASSERT_TRUE(command) << command.error().message;
  EXPECT_FALSE(command->temporal_request_id);
  EXPECT_FALSE(command->decision);
  EXPECT_EQ(command->fence, 1u);
  EXPECT_EQ(command->action,
            (kesu::action::Action{kesu::action::Action::TypeText{"hi", std::nullopt}}));
}

TEST(ActionCommand, RefusesBadShapes) {
  const std::string head =
      R"({"session_id":"s","fence":1,"command_id":"c","sequence":2,"expected_source_id":"e",)"
      R"("client_clock_id":"k",)";
  const std::string action = R"("action":{"type":"move_to","x":0,"y":0})";
  const std::pair<std::string, std::string_view> cases[] = {
      {head + R"("expires_at_100ns":3,)" + action + R"(,"extra":1})",
       "unknown field `extra`, expected one of `session_id`, `fence`, `command_id`, `sequence`, "
       "`expected_source_id`, `client_clock_id`, `expires_at_100ns`, `temporal_request_id`, "
       "`action`, `decision`"},
      {head + R"("expires_at_100ns":3,"fence":1,)" + action + "}", "duplicate field `fence`"},
      {head + action + "}", "missing field `expires_at_100ns`"},
      {head + R"("expires_at_100ns":3})", "missing field `action`"},
      {head + R"("expires_at_100ns":-1,)" + action + "}",
       "invalid value: integer `-1`, expected u64"},
      {head + R"("expires_at_100ns":1.5,)" + action + "}", "invalid type: floating point"},
      {head + R"("expires_at_100ns":"3",)" + action + "}",
       "invalid type: string \"3\", expected u64"},
      {head + R"("expires_at_100ns":18446744073709551616,)" + action + "}", "expected u64"},
      {head + R"("expires_at_100ns":3,"action":{"type":"move_to","x":0}})", "missing field `y`"},
      {head + R"("expires_at_100ns":3,"decision":{"rect":[0,0,8]},)" + action + "}",
       "invalid length 3"},
      // Too many elements: the invalid length of the array forms, read from text as well.
      {head + R"("expires_at_100ns":3,"decision":{"rect":[0,0,8,8,8],"luma":""},)" + action + "}",
       "invalid length 5, expected 4 elements in sequence"},
      {head + R"("expires_at_100ns":3,"decision":[[0,0,8,8],"",null,null,"x"],)" + action + "}",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"session_id":5})", "invalid type: integer `5`, expected a string"},
      {R"(["s",0,"c",1,"e","k",2,null])",
       "invalid length 8, expected struct ActionCommand with 10 elements"},
      {R"(["s",0,"c",1,"e","k",2,null,["click_at",1,2],null,1])",
       "invalid length 11, expected 10 elements in sequence"},
      {R"("command")", "invalid type: string \"command\", expected struct ActionCommand"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto command = json::read<ActionCommand>(input);
    ASSERT_FALSE(command);
    EXPECT_THAT(command.error().message, HasSubstr(std::string(message)));
  }
}

TEST(ActionCommand, NoCanonicalTextForStringsNoReadCommandHolds) {
  ActionCommand command;
  command.session_id = "s";
  ASSERT_TRUE(canonical_text(command));
  command.command_id = "\xff";
  EXPECT_EQ(canonical_text(command).error(), kCommandNotCanonical);
  command.command_id = "c";
  command.action.kind =
      kesu::action::Action::TypeText{"\xed\xa0\x80", std::nullopt};  // a surrogate
  EXPECT_FALSE(canonical_text(command));
}

}  // namespace
}  // namespace kesu::device_link::protocol
