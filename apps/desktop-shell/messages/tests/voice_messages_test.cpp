#include <gtest/gtest.h>

#include <string>

#include "desktop-shell/messages/tests/cases.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;

TEST(VoiceMessages, DecodeByTheirMemberTables) {
  const std::string session =
      R"({"type":"voice_session","generation":3,"enabled":true,"runtime_id":null})";
  const Case cases[] = {
      {R"({"type":"voice_session","generation":3,"enabled":true})", session},
      {R"({"type":"voice_session","generation":3,"enabled":true,"runtime_id":null})", session},
      {R"({"type":"voice_session","enabled":true,"runtime_id":"r1"})",
       "refused: missing field `generation`"},
      {R"(["voice_session",3,true])", "refused: invalid length 2,"},
      {R"(["voice_session",3,true,null])", session},
      {R"(["voice_session",3,true,"r1"])",
       R"({"type":"voice_session","generation":3,"enabled":true,"runtime_id":"r1"})"},
      {R"({"type":"voice_session","generation":3,"enabled":true,"runtime":"r1"})",
       "refused: unknown field `runtime`"},
      // Generations are u64: the largest decodes, negative, fractional and quoted ones do not.
      {R"({"type":"voice_engine","generation":18446744073709551615,"enabled":false})",
       R"({"type":"voice_engine","generation":18446744073709551615,"enabled":false})"},
      {R"({"type":"voice_engine","generation":-1,"enabled":false})", "refused: invalid value"},
      {R"({"type":"voice_engine","generation":1.0,"enabled":false})",
       "refused: invalid type: floating point"},
      {R"({"type":"voice_engine","generation":"1","enabled":false})", "refused: invalid type"},
      {R"({"type":"voice_engine","generation":null,"enabled":false})",
       "refused: invalid type: null"},
      {R"({"type":"voice_listen","generation":5})",
       R"({"type":"voice_listen","generation":5,"runtime_id":null})"},
      {R"(["voice_listen",5])", "refused: invalid length 1,"},
      {R"({"type":"voice_pause","generation":1,"extra":true})", "refused: unknown field `extra`"},
      {R"({"type":"voice_pause","generation":1,"generation":2})",
       "refused: duplicate field `generation`"},
      {R"({"type":"voice_wanted","generation":0,"on":1})", "refused: invalid type"},
      {R"({"type":"voice_wanted","generation":0,"on":false})",
       R"({"type":"voice_wanted","generation":0,"on":false})"},
      {R"({"type":"speech_cancel"})", R"({"type":"speech_cancel"})"},
      // Replies: an empty text is a text; `record_id` and `text` are required.
      {R"({"type":"voice_reply","generation":7,"record_id":"a","text":""})",
       R"({"type":"voice_reply","generation":7,"runtime_id":null,"record_id":"a","text":""})"},
      {R"({"type":"voice_reply","generation":7,"record_id":"a"})", "refused: missing field `text`"},
      {R"({"type":"voice_reply","generation":7,"record_id":null,"text":"t"})",
       "refused: invalid type: null"},
      {R"(["voice_reply",7,null,"a","\u4f60\u597d"])",
       R"({"type":"voice_reply","generation":7,"runtime_id":null,"record_id":"a","text":"你好"})"},
      // Drafts: any text, the empty one included.
      {R"({"type":"draft_update","text":"","revision":0})",
       R"({"type":"draft_update","text":"","revision":0})"},
      {R"({"type":"draft_update","text":"a\"b\\c\n","revision":1})",
       R"({"type":"draft_update","text":"a\"b\\c\n","revision":1})"},
      {R"({"type":"draft_update","text":7,"revision":1})", "refused: invalid type: integer `7`"},
      {R"({"type":"draft_update","text":"x"})", "refused: missing field `revision`"},
  };
  testing::expect_decoded(cases);
}

TEST(VoiceMessages, ALongDraftDecodesWhole) {
  std::string text(1 << 20, 'a');
  for (std::size_t i = 0; i < text.size(); i += 1000) text[i] = '\n';
  std::string escaped;
  for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  auto m = decode_page_message(R"({"type":"draft_update","revision":9,"text":")" + escaped + "\"}");
  ASSERT_TRUE(m) << m.error().message;
  const auto& draft = std::get<message::DraftUpdate>(*m);
  EXPECT_EQ(draft.text, text);
  EXPECT_EQ(draft.revision, 9u);
}

}  // namespace
}  // namespace kesu::desktop_shell
