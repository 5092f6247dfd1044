#include "base/testing/tree.h"
#include "device-agent/builtin_connectors/descriptors.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kesu::device_agent::builtin_connectors {
namespace {

// data/descriptors.jsonl holds the fifteen descriptors as the service must receive them, one
// compact line each: filesystem, clipboard, system and market tools in list order.
std::vector<std::string> expected_lines() {
  std::ifstream in(kesu::testing::source_path(
      "apps/device-agent/builtin_connectors/tests/data/descriptors.jsonl"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Descriptors, EveryConnectorListIsByteExactAndInOrder) {
  const std::vector<std::string> expected = expected_lines();
  ASSERT_EQ(expected.size(), 15u);
  std::vector<std::string> written;
  for (auto connector : {BuiltinConnector::filesystem, BuiltinConnector::clipboard,
                         BuiltinConnector::system, BuiltinConnector::market}) {
    for (const AppTool& tool : tool_descriptors(connector)) {
      std::string line;
      ASSERT_TRUE(tool.serialize(line));
      written.push_back(line);
    }
  }
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(written[i], expected[i]);
}

}  // namespace
}  // namespace kesu::device_agent::builtin_connectors
