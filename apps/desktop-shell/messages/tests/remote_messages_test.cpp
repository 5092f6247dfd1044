#include <gtest/gtest.h>

#include <string>

#include "desktop-shell/messages/tests/cases.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;

TEST(RemoteControlMessages, DecodeByTheirMemberTables) {
  const Case cases[] = {
      {R"({"type":"remote_control_set_enabled","enabled":false})",
       R"({"type":"remote_control_set_enabled","enabled":false})"},
      {R"({"type":"remote_control_set_enabled","enabled":0})", "refused: invalid type"},
      {R"({"type":"remote_control_set_enabled","enabled":"false"})", "refused: invalid type"},
      {R"({"type":"remote_control_set_enabled","enabled":null})", "refused: invalid type: null"},
      {R"({"type":"remote_control_set_enabled"})", "refused: missing field `enabled`"},
      {R"({"type":"remote_control_set_enabled","enabled":true,"slug":"a"})",
       "refused: unknown field `slug`"},
      {R"(["remote_control_set_enabled"])", "refused: invalid length 0,"},
      // Texts of any length and content; the intake checks them.
      {R"({"type":"remote_control_set_slug","slug":"my mac"})",
       R"({"type":"remote_control_set_slug","slug":"my mac"})"},
      {R"({"type":"remote_control_revoke_peer","peer_id":""})",
       R"({"type":"remote_control_revoke_peer","peer_id":""})"},
      {R"({"type":"remote_control_revoke_peer","peer":"p"})", "refused: unknown field `peer`"},
      // Both members of a confirmation are required, `session_id` looked for first.
      {R"({"type":"remote_control_confirm_sas","approve":true})",
       "refused: missing field `session_id`"},
      {R"({"type":"remote_control_confirm_sas","session_id":"s-1"})",
       "refused: missing field `approve`"},
      {R"({"type":"remote_control_confirm_sas"})", "refused: missing field `session_id`"},
      {R"(["remote_control_confirm_sas","s-1",true])",
       R"({"type":"remote_control_confirm_sas","session_id":"s-1","approve":true})"},
      {R"(["remote_control_confirm_sas","s-1"])", "refused: invalid length 1,"},
      {R"(["remote_control_confirm_sas","s-1",true,false])", "refused: invalid length 3,"},
      {R"({"type":"remote_control_confirm_sas","approve":false,"session_id":"s","approve":true})",
       "refused: duplicate field `approve`"},
      // Kinds without members.
      {R"({"type":"remote_control_read","enabled":true})", R"({"type":"remote_control_read"})"},
      {R"(["remote_control_read",true])", "refused: invalid length 1,"},
      {R"({"type":"remote_control_create_pair_qr"})",
       R"({"type":"remote_control_create_pair_qr"})"},
      {R"({"type":"remote_control_revoke_all"})", R"({"type":"remote_control_revoke_all"})"},
  };
  testing::expect_decoded(cases);
}

}  // namespace
}  // namespace kesu::desktop_shell
