#include <gtest/gtest.h>

#include <string>

#include "desktop-shell/messages/tests/cases.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;

TEST(AccountMessages, DecodeByTheirMemberTables) {
  const std::string login =
      R"({"type":"auth_request","operation":"login","request_id":1,"generation":0,"consent":false})";
  const std::string f8 =
      R"({"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F8"})";
  const std::string esc =
      R"({"enabled":true,"ctrl":true,"alt":true,"shift":false,"win":false,"key":"Escape"})";
  const std::string orb =
      R"({"enabled":true,"ctrl":true,"alt":true,"shift":false,"win":false,"key":"B"})";
  const std::string saved = R"({"type":"hotkeys_save","pause":)" + f8 + R"(,"stop":)" + esc +
                            R"(,"orb_background":)" + orb + "}";
  const Case cases[] = {
      // Account requests: any operation text; `consent` false when missing, in both forms.
      {R"({"type":"auth_request","operation":"login","request_id":1,"generation":0})", login},
      {login, login},
      {R"({"type":"auth_request","operation":"enroll","request_id":1,"generation":0,"consent":true})",
       R"({"type":"auth_request","operation":"enroll","request_id":1,"generation":0,"consent":true})"},
      {R"({"type":"auth_request","operation":"check_update","request_id":1,"generation":0})",
       R"({"type":"auth_request","operation":"check_update","request_id":1,"generation":0,"consent":false})"},
      {R"({"type":"auth_request","operation":"login","request_id":-1,"generation":0})",
       "refused: invalid value: integer `-1`"},
      {R"({"type":"auth_request","operation":"login","request_id":"1","generation":0})",
       "refused: invalid type"},
      {R"({"type":"auth_request","operation":"login","request_id":1,"generation":0,"consent":null})",
       "refused: invalid type: null"},
      {R"({"type":"auth_request","operation":null,"request_id":1,"generation":0})",
       "refused: invalid type: null"},
      {R"(["auth_request","session",5,9])",
       R"({"type":"auth_request","operation":"session","request_id":5,"generation":9,"consent":false})"},
      {R"(["auth_request","enroll",5,9,true])",
       R"({"type":"auth_request","operation":"enroll","request_id":5,"generation":9,"consent":true})"},
      {R"(["auth_request","session",5])", "refused: invalid length 2,"},
      {R"(["auth_request","session",5,9,true,1])", "refused: invalid length 5,"},
      // Outside addresses: any text, checked by the handler.
      {R"({"type":"open_external_url"})", "refused: missing field `url`"},
      {R"({"type":"open_external_url","url":""})", R"({"type":"open_external_url","url":""})"},
      {R"({"type":"open_external_url","url":5})", "refused: invalid type"},
      // Unit kinds of the family.
      {R"({"type":"hotkeys_read"})", R"({"type":"hotkeys_read"})"},
      {R"({"type":"update_request"})", R"({"type":"update_request"})"},
      {R"(["start_device_request"])", R"({"type":"start_device_request"})"},
      {R"(["update_cancel",{}])", "refused: invalid length 1,"},
      // Shortcuts in either form; a missing `orb_background` is Ctrl+Option+B.
      {R"({"type":"hotkeys_save","pause":)" + f8 + R"(,"stop":)" + esc + "}", saved},
      {R"(["hotkeys_save",[true,false,false,false,false,"F8"],[true,true,true,false,false,"Escape"]])",
       saved},
      {R"({"type":"hotkeys_save","orb_background":[false,false,false,false,true,"K"],"stop":)" +
           esc + R"(,"pause":)" + f8 + "}",
       R"({"type":"hotkeys_save","pause":)" + f8 + R"(,"stop":)" + esc +
           R"(,"orb_background":{"enabled":false,"ctrl":false,"alt":false,"shift":false,"win":true,"key":"K"}})"},
      {R"({"type":"hotkeys_save","pause":)" + f8 + "}", "refused: missing field `stop`"},
      {R"(["hotkeys_save",[true,false,false,false,false,"F8"]])", "refused: invalid length 1,"},
      {R"({"type":"hotkeys_save","pause":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"key":"F8"},"stop":)" +
           esc + "}",
       "refused: missing field `win`"},
      {R"({"type":"hotkeys_save","pause":[true,false,false,false,false,"F8",1],"stop":)" + esc +
           "}",
       "refused: invalid length 7,"},
      {R"({"type":"hotkeys_save","pause":{"enabled":1,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F8"},"stop":)" +
           esc + "}",
       "refused: invalid type: integer `1`"},
      {R"({"type":"hotkeys_save","pause":null,"stop":)" + esc + "}", "refused: invalid type: null"},
      // Key names are not checked while decoding.
      {R"({"type":"hotkeys_save","pause":[false,false,false,false,false,""],"stop":[false,false,false,false,false,"Nope"]})",
       R"({"type":"hotkeys_save","pause":{"enabled":false,"ctrl":false,"alt":false,"shift":false,"win":false,"key":""},)"
       R"("stop":{"enabled":false,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"Nope"},"orb_background":)" +
           orb + "}"},
      {R"({"type":"hotkeys_capture","on":"true"})", "refused: invalid type"},
      {R"({"type":"hotkeys_capture","on":true})", R"({"type":"hotkeys_capture","on":true})"},
  };
  testing::expect_decoded(cases);
}

}  // namespace
}  // namespace kesu::desktop_shell
