// The choice operations on a plugins folder with real plugin folders in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/tests/manifests.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
using kesu::testing::read_bytes;
using testing::choice_with;
using testing::lay_out;
using testing::manifest_of;

class Choices : public ::testing::Test {
 protected:
  void SetUp() override {
    lay_out(dir_, manifest_of(PluginKind::Connector, "a", "A"));
    lay_out(dir_, manifest_of(PluginKind::Connector, "b", "B"));
    lay_out(dir_, manifest_of(PluginKind::Theme, "t", "T"));
    lay_out(dir_, manifest_of(PluginKind::Companion, "c", "C"));
  }
  Choice saved(Choice choice) {
    EXPECT_TRUE(save_choice(dir_, choice));
    return choice;
  }
  static std::string code(const Done& done) { return done ? "ok" : done.error(); }

  kesu::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.root();
};

TEST_F(Choices, DefaultFileIsSevenLines) {
  ASSERT_EQ(code(set_voice_enabled(dir_, true)), "ok");
  EXPECT_EQ(read_bytes(dir_ / "plugins-choice.json"),
            "{\n  \"companion\": null,\n  \"theme\": null,\n  \"builtin_theme\": null,\n"
            "  \"voice\": true,\n  \"step_aside\": true\n}");
  EXPECT_FALSE(start_page_enabled(dir_));
  ASSERT_EQ(code(set_start_page(dir_, true)), "ok");
  EXPECT_TRUE(start_page_enabled(dir_));
  ASSERT_EQ(code(set_step_aside(dir_, false)), "ok");
  EXPECT_FALSE(load_choice(dir_).step_aside);
}

TEST_F(Choices, Operations) {
  struct Row {
    const char* what;
    Choice before;
    std::function<Done()> op;
    std::string code;
    std::function<void(Choice&)> after;  // applied to `before`: the expected file
  };
  const Row rows[] = {
      {"A on while A, B, A", choice_with([](Choice& c) {
         c.connectors = {"a", "b", "a"};
       }),
       [&] { return set_connector_enabled(dir_, "a", true); }, "ok",
       [](Choice& c) {
         c.connectors = {"b", "a"};
       }},
      {"A off", choice_with([](Choice& c) {
         c.connectors = {"b", "a"};
       }),
       [&] { return set_connector_enabled(dir_, "a", false); }, "ok",
       [](Choice& c) { c.connectors = {"b"}; }},
      {"a theme as connector", choice_with([](Choice& c) { c.connectors = {"b"}; }),
       [&] { return set_connector_enabled(dir_, "t", true); }, "plugin_kind_mismatch", nullptr},
      {"connector not installed", Choice{},
       [&] { return set_connector_enabled(dir_, "gone", true); }, "plugin_not_installed", nullptr},
      {"theme base classic", choice_with([](Choice& c) { c.builtin_theme = "velmor"; }),
       [&] { return choose_plugin(dir_, PluginKind::Theme, std::nullopt, "classic"); }, "ok",
       [](Choice& c) { c.builtin_theme.reset(); }},
      {"theme base velmor", Choice{},
       [&] { return choose_plugin(dir_, PluginKind::Theme, std::nullopt, "velmor"); }, "ok",
       [](Choice& c) { c.builtin_theme = "velmor"; }},
      {"theme base Classic", Choice{},
       [&] { return choose_plugin(dir_, PluginKind::Theme, std::nullopt, "Classic"); },
       "plugin_theme_base_invalid", nullptr},
      {"theme plugin resets the base", choice_with([](Choice& c) { c.builtin_theme = "velmor"; }),
       [&] { return choose_plugin(dir_, PluginKind::Theme, "t", std::nullopt); }, "ok",
       [](Choice& c) {
         c.theme = "t";
         c.builtin_theme.reset();
       }},
      {"not installed before a bad base", Choice{},
       [&] { return choose_plugin(dir_, PluginKind::Theme, "gone", "Classic"); },
       "plugin_not_installed", nullptr},
      {"companion as theme", Choice{},
       [&] { return choose_plugin(dir_, PluginKind::Theme, "c", std::nullopt); },
       "plugin_kind_mismatch", nullptr},
      {"no companion is a choice", choice_with([](Choice& c) { c.companion = "c"; }),
       [&] { return choose_plugin(dir_, PluginKind::Companion, std::nullopt, "velmor"); }, "ok",
       [](Choice& c) {
         c.companion.reset();
         c.companion_initialized = true;
       }},
      {"companion c", Choice{},
       [&] { return choose_plugin(dir_, PluginKind::Companion, "c", std::nullopt); }, "ok",
       [](Choice& c) {
         c.companion = "c";
         c.companion_initialized = true;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    saved(row.before);
    const std::string before_bytes = read_bytes(dir_ / "plugins-choice.json");
    EXPECT_EQ(code(row.op()), row.code);
    if (row.after) {
      Choice expected = row.before;
      row.after(expected);
      EXPECT_EQ(load_choice(dir_), expected);
    } else {
      EXPECT_EQ(read_bytes(dir_ / "plugins-choice.json"), before_bytes);
    }
  }
}

TEST_F(Choices, ChosenPluginFallsBackWithoutTouchingTheFile) {
  saved(choice_with([](Choice& c) {
    c.companion = "c";
    c.theme = "c";
  }));
  auto companion = chosen_plugin(dir_, PluginKind::Companion);
  ASSERT_TRUE(companion);
  EXPECT_EQ(companion->manifest.id, "c");
  EXPECT_FALSE(chosen_plugin(dir_, PluginKind::Theme));  // "c" is no theme
  fs::remove_all(dir_ / "c");
  EXPECT_FALSE(chosen_plugin(dir_, PluginKind::Companion));
  EXPECT_EQ(load_choice(dir_).companion, "c");

  // The voice plugin is the first by name, whatever the folder order, while voice is on.
  lay_out(dir_, manifest_of(PluginKind::Voice, "vb", "B"));
  lay_out(dir_, manifest_of(PluginKind::Voice, "va", "A"));
  auto voice = chosen_plugin(dir_, PluginKind::Voice);
  ASSERT_TRUE(voice);
  EXPECT_EQ(voice->manifest.id, "va");
  ASSERT_EQ(code(set_voice_enabled(dir_, false)), "ok");
  EXPECT_FALSE(chosen_plugin(dir_, PluginKind::Voice));
}

}  // namespace
}  // namespace kesu::desktop_shell::plugins
