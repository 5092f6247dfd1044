#include "device-agent/builtin_connectors/tool_result.h"

#include <gtest/gtest.h>

namespace kesu::device_agent::builtin_connectors {
namespace {

using base::json::FreeValue;

TEST(ToolResult, ErrorHasOnlyContentAndIsErrorWithTheTextUnchanged) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"old_text not found in file",
       R"({"content":[{"text":"old_text not found in file","type":"text"}],"isError":true})"},
      {"", R"({"content":[{"text":"","type":"text"}],"isError":true})"},
      {"a\nb \"q\" \\ \x01 é",
       R"({"content":[{"text":"a\nb \"q\" \\ \u0001 é","type":"text"}],"isError":true})"},
  };
  for (const auto& c : cases) {
    ToolResult result = tool_error(c.text);
    EXPECT_TRUE(result.is_error());
    EXPECT_EQ(result.serialize(), c.json);
  }
}

TEST(ToolResult, SuccessCarriesStructuredContentWithKeysInByteOrder) {
  FreeValue structured = FreeValue::object();
  structured["path"] = "/tmp/a";
  structured["bytes_written"] = 3;
  structured["Zeta"] = nullptr;
  structured["append"] = false;
  ToolResult result = tool_success("wrote 3 bytes to /tmp/a\n", structured);
  EXPECT_FALSE(result.is_error());
  EXPECT_EQ(
      result.serialize(),
      R"({"content":[{"text":"wrote 3 bytes to /tmp/a\n","type":"text"}],"isError":false,)"
      R"("structuredContent":{"Zeta":null,"append":false,"bytes_written":3,"path":"/tmp/a"}})");
}

TEST(ToolResult, SerializingNeverThrowsOnInvalidUtf8) {
  EXPECT_EQ(tool_error("bad \xFF").serialize(), R"({"content":[{"text":"bad )"
                                                "\xEF\xBF\xBD"
                                                R"(","type":"text"}],"isError":true})");
}

TEST(BuiltinConnector, NamesRoundTripAndNothingElseIsAConnector) {
  for (auto kind : {BuiltinConnector::filesystem, BuiltinConnector::clipboard,
                    BuiltinConnector::system, BuiltinConnector::market}) {
    EXPECT_EQ(builtin_connector_from_name(builtin_connector_name(kind)), kind);
  }
  EXPECT_EQ(builtin_connector_name(BuiltinConnector::market), "market");
  EXPECT_EQ(builtin_connector_from_name("Filesystem"), std::nullopt);
  EXPECT_EQ(builtin_connector_from_name(""), std::nullopt);
}

}  // namespace
}  // namespace kesu::device_agent::builtin_connectors
