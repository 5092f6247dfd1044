#include "desktop-shell/records/choice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop-shell/records/tests/shown.h"
#include "desktop-shell/records/tests/temp_folder.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;
using testing::Output;

const std::string kDefaultText =
    "{\n"
    "  \"companion\": null,\n"
    "  \"theme\": null,\n"
    "  \"builtin_theme\": null,\n"
    "  \"voice\": true,\n"
    "  \"step_aside\": true\n"
    "}";
const std::string kDefaults =
    R"({"companion":null,"theme":null,"builtin_theme":null,"voice":true,"step_aside":true,)"
    R"("connectors":[],"start_page":false,"default_companion_uninstalled":false,)"
    R"("companion_initialized":false,"uninstalled_official_companions":[]})";

TEST(Choice, ReadsByTheRecordsRules) {
  const Case cases[] = {
      {"choice", "{}", kDefaults},
      {"choice", "[]", kDefaults},
      {"choice", "{}", kDefaultText, Output::written},
      {"choice", R"({"voice": false})",
       R"({"companion":null,"theme":null,"builtin_theme":null,"voice":false,"step_aside":true,)"
       R"("connectors":[],"start_page":false,"default_companion_uninstalled":false,)"
       R"("companion_initialized":false,"uninstalled_official_companions":[]})"},
      {"choice", R"(["a", null, "velmor", false])",
       R"({"companion":"a","theme":null,"builtin_theme":"velmor","voice":false,"step_aside":true,)"
       R"("connectors":[],"start_page":false,"default_companion_uninstalled":false,)"
       R"("companion_initialized":false,"uninstalled_official_companions":[]})"},
      {"choice", "[null,null,null,true,true,[],false,false,false,[],1]",
       "refused: trailing characters at line 1 column 51"},
      {"choice", R"({"voice": null})",
       "refused: invalid type: null, expected a boolean at line 1 column 14"},
      {"choice", R"({"connectors": null})",
       "refused: invalid type: null, expected a sequence at line 1 column 19"},
      {"choice", R"({"connectors": ["a", 1]})",
       "refused: invalid type: integer `1`, expected a string at line 1 column 22"},
      {"choice", R"({"companion": 7})",
       "refused: invalid type: integer `7`, expected a string at line 1 column 15"},
      {"choice", R"({"step_aside": true, "step_aside": true})",
       "refused: duplicate field `step_aside` at line 1 column 33"},
      {"choice", R"({"colour": "red"})",
       "refused: unknown field `colour`, expected one of `companion`, `theme`, `builtin_theme`, "
       "`voice`, `step_aside`, `connectors`, `start_page`, `default_companion_uninstalled`, "
       "`companion_initialized`, `uninstalled_official_companions` at line 1 column 9"},
      {"choice", "true",
       "refused: invalid type: boolean `true`, expected struct Choice at line 1 column 4"},
      // Every member set: the lists one id per line, the switches present because set.
      {"choice",
       R"({"companion":"c","theme":"t","builtin_theme":"velmor","voice":false,"step_aside":false,)"
       R"("connectors":["b","a","b"],"start_page":true,"default_companion_uninstalled":true,)"
       R"("companion_initialized":true,"uninstalled_official_companions":["vaxo.default-companion"]})",
       "{\n"
       "  \"companion\": \"c\",\n"
       "  \"theme\": \"t\",\n"
       "  \"builtin_theme\": \"velmor\",\n"
       "  \"voice\": false,\n"
       "  \"step_aside\": false,\n"
       "  \"connectors\": [\n"
       "    \"b\",\n"
       "    \"a\",\n"
       "    \"b\"\n"
       "  ],\n"
       "  \"start_page\": true,\n"
       "  \"default_companion_uninstalled\": true,\n"
       "  \"companion_initialized\": true,\n"
       "  \"uninstalled_official_companions\": [\n"
       "    \"vaxo.default-companion\"\n"
       "  ]\n"
       "}",
       Output::written},
  };
  testing::expect_shown(cases);
}

using ChoiceFile = testing::TempFolder;

TEST_F(ChoiceFile, AnUnusableFileReadsAsTheDefaults) {
  EXPECT_EQ(load_choice(dir_), Choice{});
  const std::string voice_off = R"({"voice": false})";
  struct Row {
    std::string text;
    std::size_t size;
    bool voice;
  };
  const Row rows[] = {
      {voice_off, 4096, false},
      {voice_off, 4097, true},  // valid JSON, yet too long
      {R"({"voice": false, "extra": 1})", 0, true},
      {R"({"voice": false} [)", 0, true},
      {R"({"voice": false)", 0, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text + " " + std::to_string(r.size));
    put(kChoiceFile, r.text, r.size);
    EXPECT_EQ(load_choice(dir_).voice, r.voice);
  }
  // A link is followed.
  put("elsewhere/choice.json", voice_off);
  std::filesystem::remove(dir_ / kChoiceFile);
  std::filesystem::create_symlink(dir_ / "elsewhere/choice.json", dir_ / kChoiceFile);
  EXPECT_FALSE(load_choice(dir_).voice);
}

TEST_F(ChoiceFile, SavesWithTheUmaskAndLeavesNoOtherFile) {
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(save_choice(dir_, Choice{}));
  ::umask(mask);
  EXPECT_EQ(contents(dir_ / kChoiceFile), kDefaultText);
  EXPECT_EQ(mode_of(dir_ / kChoiceFile), 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);

  Choice choice;
  choice.connectors = {"my.tools", "other"};
  choice.companion_initialized = true;
  ASSERT_TRUE(save_choice(dir_, choice));
  EXPECT_EQ(load_choice(dir_), choice);
}

TEST_F(ChoiceFile, RefusesWhatNoReadCouldTakeAndLeavesTheOldFile) {
  Choice saved;
  saved.voice = false;
  ASSERT_TRUE(save_choice(dir_, saved));
  const std::string before = contents(dir_ / kChoiceFile);

  Choice big;
  for (int i = 0; i < 400; ++i) big.connectors.push_back("plugin-" + std::to_string(i));
  ASSERT_GT(encode_choice(big).value().size(), Choice::kMaxFileBytes);
  EXPECT_EQ(save_choice(dir_, big), std::unexpected("plugin_choice_failed"));
  EXPECT_EQ(contents(dir_ / kChoiceFile), before);

  // Links and FIFOs planted under the names temporary files once had are not written through
  // (nor do they block the save).
  put("victim", "untouched");
  std::filesystem::create_symlink(dir_ / "victim", dir_ / ".plugins-choice.tmp");
  ASSERT_EQ(::mkfifo((dir_ / ".plugins-choice.json.tmp").c_str(), 0600), 0);
  EXPECT_TRUE(save_choice(dir_, Choice{}));
  EXPECT_EQ(contents(dir_ / "victim"), "untouched");
  EXPECT_EQ(load_choice(dir_), Choice{});

  EXPECT_EQ(save_choice(dir_ / "missing", Choice{}), std::unexpected("plugin_choice_failed"));
}

}  // namespace
}  // namespace kesu::desktop_shell
