#include <gtest/gtest.h>

#include <string>

#include "desktop-shell/messages/tests/cases.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;

TEST(PluginMessages, DecodeByTheirMemberTables) {
  const std::string stdio = R"({"transport":"stdio","command":"srv"})";
  const std::string stdio_shown =
      R"({"transport":"stdio","url":null,"command":"srv","args":[],"secrets":[]})";
  const std::string added = R"({"type":"plugin_connector_add","id":null,"name":"n","author":null,)"
                            R"("description":null,"version":null,"connector":)" +
                            stdio_shown + R"(,"secrets":{}})";
  const Case cases[] = {
      // Choices: `kind` is free text; `id` and `builtin` absent when missing or null.
      {R"({"type":"plugin_choose","kind":"theme"})",
       R"({"type":"plugin_choose","kind":"theme","id":null,"builtin":null})"},
      {R"({"type":"plugin_choose","kind":"theme","id":null})",
       R"({"type":"plugin_choose","kind":"theme","id":null,"builtin":null})"},
      {R"({"type":"plugin_choose","kind":"voice","builtin":"default"})",
       R"({"type":"plugin_choose","kind":"voice","id":null,"builtin":"default"})"},
      {R"({"type":"plugin_choose","id":"a"})", "refused: missing field `kind`"},
      {R"(["plugin_choose","surface",null,null])",
       R"({"type":"plugin_choose","kind":"surface","id":null,"builtin":null})"},
      {R"(["plugin_choose","surface"])", "refused: invalid length 1,"},
      // Switches.
      {R"({"type":"plugin_voice","enabled":false})", R"({"type":"plugin_voice","enabled":false})"},
      {R"({"type":"plugin_step_aside","enabled":1})", "refused: invalid type: integer `1`"},
      {R"({"type":"plugin_start_page","enabled":"true"})", "refused: invalid type"},
      {R"({"type":"plugin_voice","enabled":true,"x":1})", "refused: unknown field `x`"},
      {R"({"type":"plugin_voice","enabled":true,"enabled":true})",
       "refused: duplicate field `enabled`"},
      {R"({"type":"plugin_remove","id":"user.theme-1"})",
       R"({"type":"plugin_remove","id":"user.theme-1"})"},
      {R"({"type":"plugin_create_companion","name":"n","whole":true})",
       R"({"type":"plugin_create_companion","name":"n","whole":true})"},
      {R"({"type":"plugin_create_companion","name":"n"})", "refused: missing field `whole`"},
      // Themes: tint and blur any byte; `accent` optional.
      {R"({"type":"plugin_create_theme","name":"t","base":"classic","picture":false,"tint":255,"blur":101})",
       R"({"type":"plugin_create_theme","name":"t","base":"classic","accent":null,"picture":false,"tint":255,"blur":101})"},
      {R"({"type":"plugin_create_theme","name":"t","base":"classic","accent":"#fff","picture":true,"tint":0,"blur":0})",
       R"({"type":"plugin_create_theme","name":"t","base":"classic","accent":"#fff","picture":true,"tint":0,"blur":0})"},
      {R"({"type":"plugin_create_theme","name":"t","base":"c","picture":false,"tint":256,"blur":0})",
       "refused: invalid value: integer `256`"},
      {R"({"type":"plugin_create_theme","name":"t","base":"c","picture":false,"tint":-1,"blur":0})",
       "refused: invalid value: integer `-1`"},
      {R"({"type":"plugin_create_theme","name":"t","base":"c","picture":false,"tint":2.0,"blur":0})",
       "refused: invalid type: floating point"},
      {R"({"type":"plugin_create_theme","base":"c","tint":1})", "refused: missing field `name`"},
      {R"({"type":"plugin_create_theme","name":"t","base":"c","tint":1,"blur":1})",
       "refused: missing field `picture`"},
      {R"(["plugin_create_theme","t","c",false,1,1])", "refused: invalid type: boolean `false`"},
      // Connectors: the optional texts and `secrets` have defaults; `connector` is required.
      {R"({"type":"plugin_connector_add","name":"n","connector":)" + stdio + "}", added},
      {R"({"type":"plugin_connector_add","name":"n"})", "refused: missing field `connector`"},
      {R"({"type":"plugin_connector_add","connector":)" + stdio + "}",
       "refused: missing field `name`"},
      {R"({"type":"plugin_connector_add","name":"n","connector":null})",
       "refused: invalid type: null"},
      {R"({"type":"plugin_connector_add","name":"n","connector":{"url":"u"}})",
       "refused: missing field `transport`"},
      {R"({"type":"plugin_connector_add","name":"n","connector":)" + stdio +
           R"(,"secrets":{"k":"1","k":"2","a":"x"}})",
       R"({"type":"plugin_connector_add","id":null,"name":"n","author":null,"description":null,)"
       R"("version":null,"connector":)" +
           stdio_shown + R"(,"secrets":{"a":"x","k":"2"}})"},
      {R"({"type":"plugin_connector_add","name":"n","connector":)" + stdio +
           R"(,"secrets":{"k":1}})",
       "refused: invalid type: integer `1`"},
      {R"({"type":"plugin_connector_add","name":"n","connector":)" + stdio + R"(,"secrets":["k"]})",
       "refused: invalid type"},
      {R"({"type":"plugin_connector_add","name":"n","connector":)" + stdio + R"(,"secrets":null})",
       "refused: invalid type: null"},
      {R"(["plugin_connector_add"])", "refused: invalid length 1,"},
      {R"(["plugin_connector_add",null])", "refused: invalid length 1,"},
      {R"(["plugin_connector_add",null,"n"])", "refused: invalid length 5,"},
      {R"(["plugin_connector_add",null,"n",null,null,null])", "refused: invalid length 5,"},
      {R"(["plugin_connector_add",null,"n",null,null,null,)" + stdio + "]", added},
      {R"(["plugin_connector_add","c.x","n","a","d","2",)" + stdio + R"(,{"k":"v"}])",
       R"({"type":"plugin_connector_add","id":"c.x","name":"n","author":"a","description":"d",)"
       R"("version":"2","connector":)" +
           stdio_shown + R"(,"secrets":{"k":"v"}})"},
      {R"(["plugin_connector_add",null,"n",null,null,null,)" + stdio + R"(,{},1])",
       "refused: invalid length 8,"},
      {R"({"type":"plugin_connector_enable","id":"c","enabled":true})",
       R"({"type":"plugin_connector_enable","id":"c","enabled":true})"},
      // Profiles travel as JSON text inside a string.
      {R"({"type":"plugin_profile_import","json":"{}"})",
       R"({"type":"plugin_profile_import","json":"{}"})"},
      {R"({"type":"plugin_profile_import","json":{}})", "refused: invalid type: map"},
      // Kinds without members.
      {R"({"type":"plugins_read"})", R"({"type":"plugins_read"})"},
      {R"({"type":"plugin_install"})", R"({"type":"plugin_install"})"},
      {R"({"type":"plugins_open_folder"})", R"({"type":"plugins_open_folder"})"},
      {R"({"type":"plugin_profile_export","json":1})", R"({"type":"plugin_profile_export"})"},
  };
  testing::expect_decoded(cases);
}

}  // namespace
}  // namespace kesu::desktop_shell
