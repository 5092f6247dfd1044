#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "device-link/plugin_id.h"

namespace kesu::device_link {
namespace {

TEST(PluginId, OneSafePathComponent) {
  const std::string longest(64, 'a');
  for (std::string_view id :
       {std::string_view("a"), std::string_view("0"), std::string_view("vaxo.ambient-surface"),
        std::string_view("9-x.y"), std::string_view("x."), std::string_view(longest)}) {
    EXPECT_TRUE(is_valid_plugin_id(id)) << id;
  }
  const std::string too_long = longest + "a";
  for (std::string_view id :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("-a"),
        std::string_view(".a"), std::string_view("a..b"), std::string_view("A"),
        std::string_view("aB"), std::string_view("a_b"), std::string_view("a/b"),
        std::string_view("a b"), std::string_view("é"), std::string_view("a\0b", 3),
        std::string_view(too_long)}) {
    EXPECT_FALSE(is_valid_plugin_id(id)) << id;
  }
}

}  // namespace
}  // namespace kesu::device_link
