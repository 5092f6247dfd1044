// Run-time class records, context pointers, the open panel's choices and the system's texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop-shell/app/classes.h"
#include "platform/sim/shell_toolkit.h"

namespace kesu::desktop_shell {
namespace {

TEST(Classes, ASecondRegistrationReturnsTheFirstAndAddsNothing) {
  const auto* first = register_context_class("VaxoTestHandler", "_vaxoCtx", {{"a:", "v@:@"}});
  ASSERT_NE(first, nullptr);
  const auto* second =
      register_context_class("VaxoTestHandler", "_vaxoCtx", {{"a:", "v@:@"}, {"b:", "v@:@"}});
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->methods.size(), 1u);
  EXPECT_EQ(first->superclass, "NSObject");
  EXPECT_EQ(register_class("", "NSObject", "", {{"a:", "v@:@"}}), nullptr);
  EXPECT_EQ(register_class("VaxoEmpty", "NSObject", "", {}), nullptr);
  EXPECT_GE(register_shell_classes(), 8u);
  EXPECT_EQ(find_class("VaxoOrbPanel")->superclass, "NSPanel");
}

TEST(Classes, CallbacksWithoutContextFindNothing) {
  int native = 7;
  ClassInstance with{register_context_class("VaxoTestCtx", "_vaxoCtx", {{"a:", "v@:@"}})};
  EXPECT_EQ(context_of<int>(&with), nullptr);  // no pointer yet
  set_context(with, &native);
  EXPECT_EQ(context_of<int>(&with), &native);
  ClassInstance without{register_class("VaxoTestPlain", "NSObject", "", {{"a:", "v@:@"}})};
  set_context(without, &native);  // no such variable: nothing happens
  EXPECT_EQ(context_of<int>(&without), nullptr);
  EXPECT_EQ(context_of<int>(nullptr), nullptr);
}

TEST(Classes, TheOpenPanelOffersPicturesOrOneFolder) {
  std::vector<nlohmann::json> effects;
  platform::sim::ShellToolkit toolkit(
      [&](const std::string& line) { effects.push_back(nlohmann::json::parse(line)); });
  toolkit.set_open_panel_answers({"/home/u/plugin", std::nullopt});
  EXPECT_EQ(choose_path_with_open_panel(toolkit, true, "选择插件文件夹"), "/home/u/plugin");
  EXPECT_EQ(choose_path_with_open_panel(toolkit, false, "选择图片"), std::nullopt);
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(effects[0]["types"], nlohmann::json::array());
  EXPECT_EQ(effects[1]["types"],
            nlohmann::json::parse(R"(["png","jpg","jpeg","gif","webp","bmp"])"));
  EXPECT_EQ(effects[1]["folder"], false);
}

TEST(Classes, SystemTextsReplaceIllFormedSequences) {
  const std::string lone_surrogate = "a\xed\xa0\x80z";  // U+D800 in UTF-8 form
  EXPECT_EQ(string_from_system(lone_surrogate.data(), lone_surrogate.size()),
            "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
  EXPECT_EQ(string_from_system(nullptr, 0), std::nullopt);
  EXPECT_EQ(string_from_system("桌面", 6), "桌面");
}

}  // namespace
}  // namespace kesu::desktop_shell
