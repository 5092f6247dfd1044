#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "desktop-shell/messages/message.h"
#include "desktop-shell/messages/tests/cases.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;

std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(PageMessageEnvelope, FormsTagsAndSharedRules) {
  const std::string resized = R"({"type":"orb_resize","width":120,"height":80})";
  const Case cases[] = {
      // Object form with the tag anywhere, array form with the tag first.
      {R"({"type":"ready"})", R"({"type":"ready"})"},
      {R"({"width":120,"type":"orb_resize","height":80})", resized},
      {R"( [ "orb_resize" , 120 , 80 ] )", resized},
      {"{\"type\":\"ready\"} \t\r\n", R"({"type":"ready"})"},
      // Names and tags are compared after their escapes are resolved.
      {R"({"type":"re\u0061dy"})", R"({"type":"ready"})"},
      {R"({"t\u0079pe":"orb_resize","\u0077idth":120,"height":80})", resized},
      // Unit kinds ignore other members of the object form, take no element in the array form.
      {R"({"type":"ready","x":1})", R"({"type":"ready"})"},
      {R"({"type":"ready","x":{"type":"menu"},"x":[1,"a",null]})", R"({"type":"ready"})"},
      {R"(["ready"])", R"({"type":"ready"})"},
      {R"(["ready",1])", "refused: invalid length 1,"},
      {R"(["ready",null,null])", "refused: invalid length 2,"},
      // The tag.
      {R"({"type":"ready","type":"ready"})", "refused: duplicate field `type`"},
      {R"({"type":"ready","t\u0079pe":"menu"})", "refused: duplicate field `type`"},
      {R"({"kind":"x"})", "refused: missing field `type`"},
      {"{}", "refused: missing field `type`"},
      {"[]", "refused: missing field `type`"},
      {R"({"type":"Ready"})", "refused: unknown variant `Ready`"},
      {R"({"type":"ready "})", "refused: unknown variant `ready `"},
      {R"({"type":"unknown"})", "refused: unknown variant `unknown`"},
      {R"({"type":""})", "refused: unknown variant ``"},
      {R"(["yield_focus_"])", "refused: unknown variant `yield_focus_`"},
      {R"({"type":0})", "refused: invalid type: integer `0`"},
      {R"({"type":null})", "refused: invalid type: null"},
      {R"({"type":["ready"]})", "refused: invalid type"},
      {R"([0])", "refused: invalid type: integer `0`"},
      // Only an object or an array is a message.
      {R"("ready")", "refused: invalid type: string \"ready\""},
      {"17", "refused: invalid type: integer `17`"},
      {"true", "refused: invalid type: boolean `true`"},
      {"null", "refused: invalid type: null"},
      // Strict syntax, and nothing but white space after the message.
      {"", "refused: EOF while parsing a value"},
      {R"({"type":"ready")", "refused: EOF while parsing an object"},
      {R"({"type":"ready"}x)", "refused: trailing characters"},
      {R"({"type":"ready"}{})", "refused: trailing characters"},
      {R"({"type":"ready",})", "refused: trailing comma"},
      {R"({'type':'ready'})", "refused: key must be a string"},
      {"\xEF\xBB\xBF{\"type\":\"ready\"}", "refused: expected value"},
      {R"({"type":"orb_resize","width":012,"height":80})", "refused: invalid number"},
      {"{\"type\":\"presentation\",\"state\":\"a\tb\",\"label\":\"\",\"connected\":true}",
       "refused: control character"},
      {R"({"type":"ready","x":"\ud800"})", "refused: unexpected end of hex escape"},
      // Members of kinds with members.
      {R"({"type":"appearance_theme","dark":true,"x":0})", "refused: unknown field `x`"},
      {R"({"type":"appearance_theme","dark":true,"dark":false})",
       "refused: duplicate field `dark`"},
      {R"(["orb_resize",120])", "refused: invalid length 1,"},
      {R"(["orb_resize",120,80,0])", "refused: invalid length 3,"},
      {R"({"type":"orb_resize","width":80,"height":1})",
       R"({"type":"orb_resize","width":80,"height":1})"},
      // Integers are whole numbers written without fraction or exponent, in range and not
      // negative; every other number is a float.
      {R"({"type":"orb_resize","width":80.0,"height":1})", "refused: invalid type: floating point"},
      {R"({"type":"orb_resize","width":8e1,"height":1})", "refused: invalid type: floating point"},
      {R"({"type":"orb_resize","width":"80","height":1})", "refused: invalid type: string"},
      {R"({"type":"orb_resize","width":-1,"height":1})", "refused: invalid value: integer `-1`"},
      {R"({"type":"orb_resize","width":4294967296,"height":1})", "refused: invalid value"},
      {R"({"type":"orb_resize","width":-0,"height":1})",
       R"({"type":"orb_resize","width":0,"height":1})"},
      {R"({"type":"voice_pause","generation":18446744073709551615})",
       R"({"type":"voice_pause","generation":18446744073709551615})"},
      {R"({"type":"voice_pause","generation":18446744073709551616})",
       "refused: invalid type: floating point"},
      {R"({"type":"voice_pause","generation":-9223372036854775809})",
       "refused: invalid type: floating point"},
      {R"({"type":"voice_pause","generation":1e400})", "refused: number out of range"},
      // Nesting: 127 levels at most, the message's own object counted.
      {R"({"type":"ready","x":)" + nested_arrays(126) + "}", R"({"type":"ready"})"},
      {R"({"type":"ready","x":)" + nested_arrays(127) + "}", "refused: recursion limit exceeded"},
      {R"(["ready",)" + nested_arrays(127) + "]", "refused: recursion limit exceeded"},
  };
  testing::expect_decoded(cases);
}

// The tags in the order of the shell's UI event numbers 0 to 67.
constexpr std::string_view kTags[] = {"ready",
                                      "show_chat",
                                      "hide_chat",
                                      "drag",
                                      "menu",
                                      "stop_reading",
                                      "pause_operation",
                                      "resume_operation",
                                      "orb_resize",
                                      "presentation",
                                      "session_reset",
                                      "voice_session",
                                      "voice_engine",
                                      "voice_listen",
                                      "voice_pause",
                                      "voice_wanted",
                                      "conversation_state",
                                      "work_mode_state",
                                      "menu_state",
                                      "speech_cancel",
                                      "voice_reply",
                                      "auth_request",
                                      "draft_update",
                                      "open_external_url",
                                      "update_request",
                                      "update_cancel",
                                      "start_device_request",
                                      "hotkeys_read",
                                      "hotkeys_save",
                                      "hotkeys_capture",
                                      "plugins_read",
                                      "plugin_choose",
                                      "plugin_voice",
                                      "plugin_step_aside",
                                      "plugin_start_page",
                                      "plugin_install",
                                      "plugin_remove",
                                      "plugin_create_companion",
                                      "plugin_create_theme",
                                      "plugins_open_folder",
                                      "plugin_connector_add",
                                      "plugin_connector_enable",
                                      "market_install_theme",
                                      "market_install_menu",
                                      "market_install_remote_control",
                                      "market_install_surface",
                                      "market_install_companion",
                                      "market_sources_read",
                                      "market_sources_save",
                                      "plugin_profile_export",
                                      "plugin_profile_import",
                                      "remote_control_read",
                                      "remote_control_set_enabled",
                                      "remote_control_set_slug",
                                      "remote_control_create_pair_qr",
                                      "remote_control_confirm_sas",
                                      "remote_control_revoke_peer",
                                      "remote_control_revoke_all",
                                      "surface_update",
                                      "surface_reset",
                                      "surface_click_through",
                                      "surface_modal_state",
                                      "surface_interactive_rects",
                                      "appearance_theme",
                                      "chat_drag",
                                      "chat_resize",
                                      "chat_window_action",
                                      "yield_focus"};

TEST(PageMessageEnvelope, EveryTagHasItsEventNumber) {
  static_assert(std::size(kTags) == kMessageKinds);
  for (std::size_t i = 0; i < std::size(kTags); ++i) {
    SCOPED_TRACE(kTags[i]);
    auto index = Message::tag_from_json("\"" + std::string(kTags[i]) + "\"");
    ASSERT_TRUE(index) << index.error().message;
    EXPECT_EQ(*index, i);
    // A message of the kind, built empty, carries the same tag.
    Message m;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == i ? (void)m.emplace<I>() : (void)0), ...);
    }
    (std::make_index_sequence<kMessageKinds>{});
    EXPECT_EQ(message_tag(m), kTags[i]);
  }
  // The unknown-variant refusal lists every tag in that order.
  auto refused = Message::tag_from_json(R"("Ready")");
  ASSERT_FALSE(refused);
  std::string listed;
  for (auto tag : kTags) listed += (listed.empty() ? "`" : ", `") + std::string(tag) + "`";
  EXPECT_NE(refused.error().message.find("expected one of " + listed), std::string::npos)
      << refused.error().message;
  EXPECT_FALSE(Message::tag_from_json("0"));
  EXPECT_EQ(Message::tag_from_json(R"("yield\u005ffocus")").value_or(0), 67u);
}

}  // namespace
}  // namespace kesu::desktop_shell
