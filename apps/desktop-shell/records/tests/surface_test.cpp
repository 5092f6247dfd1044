#include "desktop-shell/records/surface.h"

#include <gtest/gtest.h>

#include "desktop-shell/records/tests/shown.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;
using testing::Output;
using testing::Source;

const std::string kDefaults =
    R"({"material":"clear","chrome":"borderless","opacity":0,"window_opacity":100,"idle_opacity":null,)"
    R"("hover_solidify":true,"hide_chrome_text":false,"always_on_top":false,"click_through":false})";
const std::string kDefaultsWritten =
    "{\n"
    "  \"material\": \"clear\",\n"
    "  \"chrome\": \"borderless\",\n"
    "  \"opacity\": 0,\n"
    "  \"window_opacity\": 100,\n"
    "  \"hover_solidify\": true\n"
    "}";
const std::string kMica =
    R"({"material":"mica","chrome":"borderless","opacity":0,"window_opacity":100,"idle_opacity":null,)"
    R"("hover_solidify":true,"hide_chrome_text":false,"always_on_top":false,"click_through":false})";
const std::string kKeys =
    "one of `material`, `chrome`, `opacity`, `window_opacity`, `idle_opacity`, `hover_solidify`, "
    "`hide_chrome_text`, `always_on_top`, `click_through`";

TEST(Surface, ReadsByTheRecordsRules) {
  const Case cases[] = {
      {"surface-spec", "{}", kDefaults},
      {"surface-spec", "[]", kDefaults},
      {"surface-spec", "{}", kDefaultsWritten, Output::written},
      {"surface-spec", "[]", kDefaultsWritten, Output::written},
      {"surface-spec", R"({"idle_opacity":null})", kDefaults},
      {"surface-spec", "null", "null"},
      {"surface-spec", R"(["mica","floating",80])",
       R"({"material":"mica","chrome":"floating","opacity":80,"window_opacity":100,"idle_opacity":null,)"
       R"("hover_solidify":true,"hide_chrome_text":false,"always_on_top":false,"click_through":false})"},
      {"surface-spec", R"(["none","standard",0,100,null,true,false,false,false,1])",
       "refused: trailing characters at line 1 column 54"},
      {"surface-spec", R"(["mica",])", "refused: trailing comma at line 1 column 9"},
      // Percentages: integers 0 to 255 (the plugin store limits them further).
      {"surface-spec", R"({"opacity":256})",
       "refused: invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"surface-spec", R"({"opacity": 50.0})",
       "refused: invalid type: floating point `50`, expected u8 at line 1 column 16"},
      {"surface-spec", R"({"opacity":"5"})",
       R"(refused: invalid type: string "5", expected u8 at line 1 column 14)"},
      {"surface-spec", R"({"hover_solidify":1})",
       "refused: invalid type: integer `1`, expected a boolean at line 1 column 19"},
      // Enumerations from text: a string or a one-key object whose value is null.
      {"surface-spec", R"({"material":{"mica":null}})", kMica},
      {"surface-spec", R"({"material":"Mica"})",
       "refused: unknown variant `Mica`, expected one of `none`, `clear`, `acrylic`, `mica` at "
       "line 1 column 18"},
      {"surface-spec", R"({"chrome":"round"})",
       "refused: unknown variant `round`, expected one of `standard`, `floating`, `borderless` at "
       "line 1 column "
       "17"},
      {"surface-spec", R"({"material":null})", "refused: expected value at line 1 column 13"},
      {"surface-spec", R"({"material":3})", "refused: expected value at line 1 column 13"},
      {"surface-spec", R"({"material": {"mica": {}}})",
       "refused: invalid type: map, expected unit at line 1 column 22"},
      {"surface-spec", R"({"material":{"mica":null,"clear":null}})",
       "refused: expected value at line 1 column 25"},
      // Unknown and repeated keys.
      {"surface-spec", R"({"blur":4})",
       "refused: unknown field `blur`, expected " + kKeys + " at line 1 column 7"},
      {"surface-spec", R"({"chrome":"standard","chrome":"standard"})",
       "refused: duplicate field `chrome` at line 1 column 29"},
      // From a buffered page message.
      {"surface-spec", R"({"material": {"mica": {}}})", kMica, Output::inspected, Source::content},
      {"surface-spec", R"({"material":{"mica":null,"clear":null}})",
       "refused: invalid value: map, expected map with a single key", Output::inspected,
       Source::content},
      {"surface-spec", R"({"material":{}})",
       "refused: invalid value: map, expected map with a single key", Output::inspected,
       Source::content},
      {"surface-spec", R"({"material":3})",
       "refused: invalid type: integer `3`, expected string or map", Output::inspected,
       Source::content},
      {"surface-spec", R"({"material":{"mica":1}})",
       "refused: invalid type: integer `1`, expected unit", Output::inspected, Source::content},
      {"surface-spec", R"(["none","standard",0,100,null,true,false,false,false,1])",
       "refused: invalid length 10, expected 9 elements in sequence", Output::inspected,
       Source::content},
      {"surface-spec", R"("clear")",
       R"(refused: invalid type: string "clear", expected struct SurfaceSpec)", Output::inspected,
       Source::content},
      {"surface-spec", "null", "refused: invalid type: null, expected struct SurfaceSpec",
       Output::inspected, Source::content},
      {"surface-spec", R"({"blur":4})", "refused: unknown field `blur`, expected " + kKeys,
       Output::inspected, Source::content},
      // Written: idle opacity when present, hover solidify always, the other switches when set.
      {"surface-spec", R"({"idle_opacity":0,"hover_solidify":false,"click_through":false})",
       "{\n"
       "  \"material\": \"clear\",\n"
       "  \"chrome\": \"borderless\",\n"
       "  \"opacity\": 0,\n"
       "  \"window_opacity\": 100,\n"
       "  \"idle_opacity\": 0,\n"
       "  \"hover_solidify\": false\n"
       "}",
       Output::written},
      {"surface-spec", R"({"click_through":true,"always_on_top":true,"hide_chrome_text":true})",
       "{\n"
       "  \"material\": \"clear\",\n"
       "  \"chrome\": \"borderless\",\n"
       "  \"opacity\": 0,\n"
       "  \"window_opacity\": 100,\n"
       "  \"hover_solidify\": true,\n"
       "  \"hide_chrome_text\": true,\n"
       "  \"always_on_top\": true,\n"
       "  \"click_through\": true\n"
       "}",
       Output::written},
      // The page value: the written members, keys in byte order.
      {"surface-spec", R"({"always_on_top":true,"idle_opacity":5})",
       R"({"always_on_top":true,"chrome":"borderless","hover_solidify":true,"idle_opacity":5,"material":"clear",)"
       R"("opacity":0,"window_opacity":100})",
       Output::page},
      {"surface-spec", R"({"material":"acrylic","click_through":false})",
       R"({"chrome":"borderless","hover_solidify":true,"material":"acrylic","opacity":0,"window_opacity":100})",
       Output::page, Source::content},
  };
  testing::expect_shown(cases);
}

TEST(Surface, WritesOneMemberUnderTheGivenKey) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  SurfaceSpec spec;
  spec.material = SurfaceMaterial::None;
  SurfaceSpec::write_json(w, "override_spec", spec);
  SurfaceSpec::write_json(w, "none", std::nullopt);
  w.end_object();
  EXPECT_EQ(w.take(),
            "{\n"
            "  \"override_spec\": {\n"
            "    \"material\": \"none\",\n"
            "    \"chrome\": \"borderless\",\n"
            "    \"opacity\": 0,\n"
            "    \"window_opacity\": 100,\n"
            "    \"hover_solidify\": true\n"
            "  },\n"
            "  \"none\": null\n"
            "}");
}

}  // namespace
}  // namespace kesu::desktop_shell
