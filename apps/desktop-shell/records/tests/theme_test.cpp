#include "desktop-shell/records/theme.h"

#include <gtest/gtest.h>

#include "desktop-shell/records/tests/shown.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;
using testing::Output;
using testing::Source;

const std::string kClassic =
    R"({"base":"classic","vars":{},"background":null,"tint":null,"blur":null})";

TEST(Theme, ReadsByTheRecordsRules) {
  const Case cases[] = {
      {"theme", "{}", kClassic},
      {"theme", "[]", kClassic},
      {"theme", R"({"background":null,"tint":null,"blur":null})", kClassic},
      {"theme", "null", "null"},
      {"theme", "{}",
       "{\n"
       "  \"base\": \"classic\",\n"
       "  \"vars\": {},\n"
       "  \"background\": null,\n"
       "  \"tint\": null,\n"
       "  \"blur\": null\n"
       "}",
       Output::written},
      // Variables are kept in byte order; a repeated variable keeps its later value.
      {"theme",
       R"({"vars":{"--ink":"#000","--bg":"#fff"},"tint":40,"background":"img/bg.png","blur":255})",
       "{\n"
       "  \"base\": \"classic\",\n"
       "  \"vars\": {\n"
       "    \"--bg\": \"#fff\",\n"
       "    \"--ink\": \"#000\"\n"
       "  },\n"
       "  \"background\": \"img/bg.png\",\n"
       "  \"tint\": 40,\n"
       "  \"blur\": 255\n"
       "}",
       Output::written},
      {"theme", R"({"vars":{"--bg":"#111","--bg":"#222"}})",
       R"({"base":"classic","vars":{"--bg":"#222"},"background":null,"tint":null,"blur":null})"},
      {"theme", R"({"vars":{"--bg":"#111","--bg":"#222"}})",
       R"({"base":"classic","vars":{"--bg":"#222"},"background":null,"tint":null,"blur":null})",
       Output::inspected, Source::content},
      {"theme", R"(["classic",{},null,40])",
       R"({"base":"classic","vars":{},"background":null,"tint":40,"blur":null})"},
      {"theme", R"(["classic",{},null,null,null,1])",
       "refused: trailing characters at line 1 column 30"},
      {"theme", R"(["classic",{},null,null,null,1])",
       "refused: invalid length 6, expected 5 elements in sequence", Output::inspected,
       Source::content},
      // Types: base and vars take no null; percentages 0 to 255.
      {"theme", R"({"tint":101})",
       R"({"base":"classic","vars":{},"background":null,"tint":101,"blur":null})"},
      {"theme", R"({"tint":256})",
       "refused: invalid value: integer `256`, expected u8 at line 1 column 11"},
      {"theme", R"({"blur":2.5})",
       "refused: invalid type: floating point `2.5`, expected u8 at line 1 column 11"},
      {"theme", R"({"base":null})",
       "refused: invalid type: null, expected a string at line 1 column 12"},
      {"theme", R"({"vars":[]})",
       "refused: invalid type: sequence, expected a map at line 1 column 8"},
      {"theme", R"({"vars":{"--bg":1}})",
       "refused: invalid type: integer `1`, expected a string at line 1 column 17"},
      {"theme", R"({"shadow":1})",
       "refused: unknown field `shadow`, expected one of `base`, `vars`, `background`, `tint`, "
       "`blur` at line 1 "
       "column 9"},
      {"theme", R"({"base":"classic","base":"classic"})",
       "refused: duplicate field `base` at line 1 column 24"},
      {"theme", "1",
       "refused: invalid type: integer `1`, expected struct Theme at line 1 column 1"},
      {"theme", "null", "refused: invalid type: null, expected struct Theme", Output::inspected,
       Source::content},
  };
  testing::expect_shown(cases);
}

TEST(Theme, MemberWriterWritesNullWithoutATheme) {
  json::Writer w;
  w.begin_object();
  write_theme_member(w, std::nullopt);
  w.end_object();
  EXPECT_EQ(w.take(), R"({"theme":null})");
}

}  // namespace
}  // namespace kesu::desktop_shell
