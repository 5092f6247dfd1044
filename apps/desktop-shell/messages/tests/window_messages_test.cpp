#include <gtest/gtest.h>

#include <string>

#include "desktop-shell/messages/tests/cases.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;

TEST(WindowMessages, DecodeByTheirMemberTables) {
  const std::string menu_state =
      R"({"type":"menu_state","work_mode":"auto","screen_state":"live","listening":false,)"
      R"("read_aloud":false,"reading":false,"acting":false,"paused":false)";
  const std::string menu_state_shown =
      R"({"type":"menu_state","work_mode":"auto","screen_state":"live","frame_delay_seconds":null,)"
      R"("reason":null,"remaining_ai_operations":null,"listening":false,"read_aloud":false,)"
      R"("voice_only":false,"reading":false,"acting":false,"paused":false})";
  const Case cases[] = {
      // Unit kinds of the family.
      {R"({"type":"session_reset"})", R"({"type":"session_reset"})"},
      {R"({"type":"ready","page":"orb"})", R"({"type":"ready"})"},
      {R"({"type":"yield_focus"})", R"({"type":"yield_focus"})"},
      {R"(["chat_drag"])", R"({"type":"chat_drag"})"},
      // The orb's size: any u32; the intake holds it to 32..640 by 32..480.
      {R"({"type":"orb_resize","width":31,"height":481})",
       R"({"type":"orb_resize","width":31,"height":481})"},
      {R"({"type":"orb_resize","width":96.0,"height":80})", "refused: invalid type"},
      {R"({"type":"orb_resize","w":100,"height":80})", "refused: unknown field `w`"},
      {R"({"type":"orb_resize","width":100})", "refused: missing field `height`"},
      // Presentation: optional texts absent when missing or null, but filled in the array form.
      {R"({"type":"presentation","state":"thinking","label":"Ready","connected":true})",
       R"({"type":"presentation","state":"thinking","label":"Ready","connected":true,)"
       R"("runtime_id":null,"task":null})"},
      {R"({"type":"presentation","state":"Thinking","label":"","connected":false,"task":"downloading"})",
       R"({"type":"presentation","state":"Thinking","label":"","connected":false,)"
       R"("runtime_id":null,"task":"downloading"})"},
      {R"({"type":"presentation","state":"idle","label":"x","connected":true,"task":null,"runtime_id":"r-1"})",
       R"({"type":"presentation","state":"idle","label":"x","connected":true,)"
       R"("runtime_id":"r-1","task":null})"},
      {R"({"type":"presentation"})", "refused: missing field `state`"},
      {R"({"type":"presentation","state":"idle"})", "refused: missing field `label`"},
      {R"({"type":"presentation","state":"idle","label":"x","connected":"true"})",
       "refused: invalid type"},
      {R"({"type":"presentation","state":null,"label":"x","connected":true})",
       "refused: invalid type: null"},
      {R"(["presentation","idle","x",true])", "refused: invalid length 3,"},
      {R"(["presentation","idle","x",true,null,null])",
       R"({"type":"presentation","state":"idle","label":"x","connected":true,)"
       R"("runtime_id":null,"task":null})"},
      // Conversation and work mode.
      {R"({"type":"conversation_state","on":false})",
       R"({"type":"conversation_state","on":false})"},
      {R"({"type":"conversation_state","on":0})", "refused: invalid type"},
      {R"({"type":"work_mode_state","work_mode":"manual"})",
       R"({"type":"work_mode_state","work_mode":"manual"})"},
      // Menu state: `voice_only` alone has a default; its array place must still be filled.
      {menu_state + "}", menu_state_shown},
      {menu_state +
           R"(,"voice_only":true,"frame_delay_seconds":3,"reason":"r","remaining_ai_operations":18446744073709551615})",
       R"({"type":"menu_state","work_mode":"auto","screen_state":"live","frame_delay_seconds":3,)"
       R"("reason":"r","remaining_ai_operations":18446744073709551615,"listening":false,)"
       R"("read_aloud":false,"voice_only":true,"reading":false,"acting":false,"paused":false})"},
      {R"({"type":"menu_state","work_mode":"auto","screen_state":"live","listening":false,)"
       R"("read_aloud":false,"reading":false,"acting":false})",
       "refused: missing field `paused`"},
      {R"({"type":"menu_state"})", "refused: missing field `work_mode`"},
      {menu_state + R"(,"frame_delay_seconds":1.5})", "refused: invalid type: floating point"},
      {menu_state + R"(,"reason":7})", "refused: invalid type: integer `7`"},
      {R"(["menu_state","auto","live",null,null,null,false,false,false,false,false,false])",
       menu_state_shown},
      {R"(["menu_state","auto","live",null,null,null,false,false,false])",
       "refused: invalid length 8,"},
      {R"(["menu_state","auto","live",null,null,null,false,false])", "refused: invalid length 7,"},
      {R"(["menu_state","auto","live",1,"r",2,false,false,false,false,false,false,false])",
       "refused: invalid length 12,"},
      // Appearance and the chat window.
      {R"({"type":"appearance_theme","dark":true})", R"({"type":"appearance_theme","dark":true})"},
      {R"({"type":"appearance_theme","dark":1})", "refused: invalid type: integer `1`"},
      {R"({"type":"chat_resize","edge":"NE"})", R"({"type":"chat_resize","edge":"NE"})"},
      {R"({"type":"chat_resize"})", "refused: missing field `edge`"},
      {R"(["chat_window_action","toggle_maximize"])",
       R"({"type":"chat_window_action","action":"toggle_maximize"})"},
      {R"({"type":"chat_window_action","action":"close","edge":"n"})",
       "refused: unknown field `edge`"},
  };
  testing::expect_decoded(cases);
}

}  // namespace
}  // namespace kesu::desktop_shell
