#include <gtest/gtest.h>

#include <string>

#include "desktop-shell/messages/tests/cases.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;

TEST(MarketMessages, DecodeByTheirMemberTables) {
  const std::string classic =
      R"({"base":"classic","vars":{},"background":null,"tint":null,"blur":null})";
  const std::string entry = R"("id":"m.t","name":"T",)";
  const std::string installed = R"({"type":"market_install_theme","id":"m.t","name":"T",)"
                                R"("version":"","author":"","description":"","theme":)" +
                                classic + "}";
  const Case cases[] = {
      // The four installs: three texts empty when missing, the kind's part required.
      {R"({"type":"market_install_theme",)" + entry + R"("theme":{}})", installed},
      {R"({"type":"market_install_theme",)" + entry + R"("version":"","theme":{}})", installed},
      {R"({"type":"market_install_menu",)" + entry +
           R"("menu":{"items":[{"label":"L","task":"t"}]}})",
       R"({"type":"market_install_menu","id":"m.t","name":"T","version":"","author":"",)"
       R"("description":"","menu":{"items":[{"label":"L","task":"t"}]}})"},
      {R"({"type":"market_install_remote_control",)" + entry +
           R"("remote_control":["builtin_e2e_v1"]})",
       R"({"type":"market_install_remote_control","id":"m.t","name":"T","version":"","author":"",)"
       R"("description":"","remote_control":{"mode":"builtin_e2e_v1"}})"},
      {R"({"type":"market_install_surface",)" + entry + R"("surface":{"material":"mica"}})",
       R"({"type":"market_install_surface","id":"m.t","name":"T","version":"","author":"",)"
       R"("description":"","surface":{"material":"mica","chrome":"borderless","opacity":0,)"
       R"("window_opacity":100,"idle_opacity":null,"hover_solidify":true,"hide_chrome_text":false,)"
       R"("always_on_top":false,"click_through":false}})"},
      {R"({"type":"market_install_theme","id":"m.t","theme":{}})", "refused: missing field `name`"},
      {R"({"type":"market_install_theme","theme":{}})", "refused: missing field `id`"},
      {R"({"type":"market_install_theme",)" + entry +
           R"("version":"1","author":"a","description":"d"})",
       "refused: missing field `theme`"},
      {R"({"type":"market_install_menu",)" + entry + R"("author":"a"})",
       "refused: missing field `menu`"},
      {R"({"type":"market_install_remote_control",)" + entry + "\"x\":1}",
       "refused: unknown field `x`"},
      {R"({"type":"market_install_surface",)" + entry + "\"version\":\"\"}",
       "refused: missing field `surface`"},
      {R"({"type":"market_install_theme",)" + entry + R"("version":null,"theme":{}})",
       "refused: invalid type: null"},
      {R"({"type":"market_install_theme",)" + entry + R"("theme":null})",
       "refused: invalid type: null"},
      {R"({"type":"market_install_menu",)" + entry + R"("theme":{},"menu":{"items":[]}})",
       "refused: unknown field `theme`"},
      {R"({"type":"market_install_menu",)" + entry + R"("menu":{"items":[{"label":"L"}]}})",
       "refused: missing field `task`"},
      {R"({"type":"market_install_surface",)" + entry + R"("surface":{"material":"Mica"}})",
       "refused: unknown variant `Mica`"},
      {R"({"type":"market_install_theme",)" + entry +
           R"("theme":{"tint":101,"vars":{"a":"1","a":"2"}}})",
       R"({"type":"market_install_theme","id":"m.t","name":"T","version":"","author":"",)"
       R"("description":"","theme":{"base":"classic","vars":{"a":"2"},"background":null,"tint":101,"blur":null}})"},
      // Array form: the texts with defaults must be there whenever the part follows them.
      {R"(["market_install_theme","m.t","T"])", "refused: invalid length 5,"},
      {R"(["market_install_theme","m.t","T","1","a"])", "refused: invalid length 5,"},
      {R"(["market_install_theme","m.t"])", "refused: invalid length 1,"},
      {R"(["market_install_theme"])", "refused: invalid length 0,"},
      {R"(["market_install_theme","m.t","T",{}])", "refused: invalid type: map"},
      {R"(["market_install_theme","m.t","T","","","",{}])", installed},
      {R"(["market_install_theme","m.t","T","","","",{},1])", "refused: invalid length 7,"},
      // Official companions.
      {R"({"type":"market_install_companion","id":"vaxo.default-companion"})",
       R"({"type":"market_install_companion","id":"vaxo.default-companion"})"},
      {R"({"type":"market_install_companion"})", "refused: missing field `id`"},
      {R"({"type":"market_install_companion","id":7})", "refused: invalid type: integer `7`"},
      {R"({"type":"market_install_companion","id":"a","name":"b"})",
       "refused: unknown field `name`, expected `id`"},
      {R"(["market_install_companion"])", "refused: invalid length 0,"},
      // Sources.
      {R"({"type":"market_sources_save","sources":[]})",
       R"({"type":"market_sources_save","sources":[]})"},
      {R"({"type":"market_sources_save","sources":[{"id":"a","name":"A","url":"u"},{"id":"b","name":"B","url":"v","public_key_b64":null},["c","C","w","k"]]})",
       R"({"type":"market_sources_save","sources":[{"id":"a","name":"A","url":"u","public_key_b64":null},)"
       R"({"id":"b","name":"B","url":"v","public_key_b64":null},{"id":"c","name":"C","url":"w","public_key_b64":"k"}]})"},
      {R"({"type":"market_sources_save","sources":null})", "refused: invalid type: null"},
      {R"({"type":"market_sources_save","sources":{}})", "refused: invalid type: map"},
      {R"({"type":"market_sources_save","sources":["a"]})", "refused: invalid type: string"},
      {R"({"type":"market_sources_save","sources":[{"id":"a","name":"A"}]})",
       "refused: missing field `url`"},
      {R"({"type":"market_sources_save","sources":[{"id":"a","name":"A","url":"u","key":"k"}]})",
       "refused: unknown field `key`"},
      {R"({"type":"market_sources_read"})", R"({"type":"market_sources_read"})"},
  };
  testing::expect_decoded(cases);
}

}  // namespace
}  // namespace kesu::desktop_shell
