#include "desktop-shell/records/plugin_parts.h"

#include <gtest/gtest.h>

#include "desktop-shell/records/tests/shown.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;
using testing::Output;
using testing::Source;

const std::string kRect = R"({"entry":"a.html","width":0,"height":1025,"shape":"rect"})";

TEST(PluginParts, ReadsByTheRecordsRules) {
  const Case cases[] = {
      // Companion: four required members in any order; the record imposes no size limits.
      {"companion", R"({"shape":"rect","height":1025,"width":0,"entry":"a.html"})", kRect},
      {"companion", R"({"shape":{"rect":null},"height":1025,"width":0,"entry":"a.html"})", kRect},
      {"companion", R"(["a.html",0,1025,"rect"])", kRect},
      {"companion", "null", "null"},
      {"companion", R"({"entry":"a.html","width":1,"height":1})",
       "refused: missing field `shape` at line 1 column 39"},
      {"companion", R"({"entry":"a","width":1,"height":1,"shape":"Rect"})",
       "refused: unknown variant `Rect`, expected `ellipse` or `rect` at line 1 column 48"},
      {"companion", R"({"entry":"a","width":-1,"height":1,"shape":"rect"})",
       "refused: invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {"companion", R"({"entry":"a","width":1.5,"height":1,"shape":"rect"})",
       "refused: invalid type: floating point `1.5`, expected u32 at line 1 column 24"},
      {"companion", R"(["a.html",0,1025])",
       "refused: invalid length 3, expected struct Companion with 4 elements at line 1 column 17"},
      {"companion", R"(["a.html",0,1025,"rect",1])",
       "refused: trailing characters at line 1 column 25"},
      {"companion", "7",
       "refused: invalid type: integer `7`, expected struct Companion at line 1 column 1"},
      // Menu: an empty list reads (the plugin store refuses it); entries are exact.
      {"menu", R"({"items":[]})", R"({"items":[]})"},
      {"menu", R"({"items":[]})", "{\n  \"items\": []\n}", Output::written},
      {"menu", R"({"items":[["总结","Summarise"],{"task":"t","label":"l"}]})",
       R"({"items":[{"label":"总结","task":"Summarise"},{"label":"l","task":"t"}]})"},
      {"menu", R"({"items":[{"label":"l","task":"t"}]})",
       "{\n  \"items\": [\n    {\n      \"label\": \"l\",\n      \"task\": \"t\"\n    }\n  ]\n}",
       Output::written},
      {"menu", R"({"items":[{"label":"l","task":"t","icon":"x"}]})",
       "refused: unknown field `icon`, expected `label` or `task` at line 1 column 40"},
      {"menu", R"({"items":{}})",
       "refused: invalid type: map, expected a sequence at line 1 column 9"},
      {"menu", "{}", "refused: missing field `items` at line 1 column 2"},
      {"menu", "[]",
       "refused: invalid length 0, expected struct Menu with 1 element at line 1 column 2"},
      {"menu", "null", "null"},
      {"menu", "null", "refused: invalid type: null, expected struct Menu", Output::inspected,
       Source::content},
      {"menu", R"({"items":[{"label":"l","task":"t"}]})", R"({"items":[{"label":"l","task":"t"}]})",
       Output::inspected, Source::content},
      {"menu", R"([[],1])", "refused: invalid length 2, expected 1 element in sequence",
       Output::inspected, Source::content},
      {"menu-entry", R"(["only a label"])",
       "refused: invalid length 1, expected struct MenuEntry with 2 elements at line 1 column 16"},
      {"menu-entry", R"({"label":"l"})", "refused: missing field `task` at line 1 column 13"},
      // Remote control: any mode reads (the plugin store accepts only one).
      {"remote-control-plugin", R"({"mode":"anything"})", R"({"mode":"anything"})"},
      {"remote-control-plugin", R"(["builtin_e2e_v1"])", R"({"mode":"builtin_e2e_v1"})"},
      {"remote-control-plugin", "null", "null"},
      {"remote-control-plugin", R"({"mode":"m","peer":1})",
       "refused: unknown field `peer`, expected `mode` at line 1 column 18"},
      {"remote-control-plugin", R"({"mode":"builtin_e2e_v1"})",
       "{\n  \"mode\": \"builtin_e2e_v1\"\n}", Output::written},
      {"remote-control-plugin", R"({"mode":"builtin_e2e_v1"})", R"({"mode":"builtin_e2e_v1"})",
       Output::page},
      {"remote-control-plugin", "null",
       "refused: invalid type: null, expected struct RemoteControlPlugin", Output::inspected,
       Source::content},
      {"remote-control-plugin", R"({"mode":"m"})", R"({"mode":"m"})", Output::page,
       Source::content},
  };
  testing::expect_shown(cases);
}

}  // namespace
}  // namespace kesu::desktop_shell
