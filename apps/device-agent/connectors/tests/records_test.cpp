// The shared records: which specifications name built-in connectors, the standard-error tail,
// JSON-RPC outcomes and the messages the host writes.
#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "device-agent/connectors/records.h"

namespace kesu::device_agent::connectors {
namespace {

json::FreeValue parsed_record(std::string_view text) {
  auto value = base::json::read_free(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(json::FreeValue());
}

TEST(BuiltinConnectorKind, ExactTransportsAndNames) {
  struct Case {
    std::string_view transport;
    std::optional<std::string> command;
    std::optional<BuiltinConnector> kind;
  };
  const Case cases[] = {
      {"stdio", "builtin:market", BuiltinConnector::market},
      {"stdio", "builtin:filesystem", BuiltinConnector::filesystem},
      {"builtin", "clipboard", BuiltinConnector::clipboard},
      {"builtin", "builtin:clipboard", BuiltinConnector::clipboard},
      {"builtin", "system", BuiltinConnector::system},
      {"builtin", "Clipboard", std::nullopt},
      {"builtin", std::nullopt, std::nullopt},
      {"stdio", "filesystem", std::nullopt},  // a program search
      {"stdio", "builtin:nope", std::nullopt},
      {"stdio", std::nullopt, std::nullopt},
      {"http", "builtin:market", std::nullopt},
      {"Builtin", "market", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(builtin_connector_kind(c.transport, c.command), c.kind)
        << c.transport << " " << c.command.value_or("(none)");
  }
}

TEST(StderrTail, KeepsTheNewestLinesWithinBothLimits) {
  StderrTail empty;
  EXPECT_EQ(connector_stderr_tail(empty), std::nullopt);

  StderrTail many;
  for (int i = 0; i < 25; ++i) many.push("line " + std::to_string(i));
  std::string expected;
  for (int i = 5; i < 25; ++i) expected += (i > 5 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(connector_stderr_tail(many), expected);

  StderrTail full;
  full.push("before");
  full.push(std::string(4096, 'x'));  // counts 4097: nothing can stay
  EXPECT_EQ(connector_stderr_tail(full), std::nullopt);
  full.push("after");
  EXPECT_EQ(connector_stderr_tail(full), "after");

  StderrTail big;
  for (char c : {'a', 'b', 'c'}) big.push(std::string(2000, c));
  EXPECT_EQ(connector_stderr_tail(big), std::string(2000, 'b') + "\n" + std::string(2000, 'c'));

  // A long line is cut at a character boundary: 4094 bytes of "x" and a 3-byte character give
  // 4094 bytes, not a broken character.
  StderrTail cut;
  cut.push(std::string(4094, 'x') + "你好");
  EXPECT_EQ(connector_stderr_tail(cut), std::string(4094, 'x'));
}

TEST(JsonRpcOutcome, ErrorMemberFirstThenResultThenNull) {
  struct Case {
    std::string_view message;
    RpcOutcome outcome;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})", parsed_record(R"({"tools":[]})")},
      {R"({"jsonrpc":"2.0","id":3})", json::FreeValue()},
      {R"({"id":3,"error":{"code":-1,"message":"bad input"}})",
       std::unexpected("application_error: bad input")},
      {R"({"id":3,"error":{"code":-1}})", std::unexpected("application_error: unknown")},
      {R"({"id":3,"error":"broken"})", std::unexpected("application_error: unknown")},
      {R"({"id":3,"error":{"message":7}})", std::unexpected("application_error: unknown")},
      {R"({"id":3,"result":5,"error":null})", std::unexpected("application_error: unknown")},
      {R"({"result":null})", json::FreeValue()},
      {R"([1,2])", json::FreeValue()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_rpc_outcome(parsed_record(c.message)), c.outcome) << c.message;
}

TEST(JsonRpcMessages, CompactWithSortedKeysAndGrowingIds) {
  EXPECT_EQ(
      request_text(7, "tools/call", parsed_record(R"({"name":"echo","arguments":{"b":1,"a":"é"}})")),
      R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":"é","b":1},"name":"echo"}})");
  EXPECT_EQ(notification_text("notifications/initialized", json::FreeValue::object()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(request_text(1, "initialize", initialize_params()),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"vaxo","version":"0.4.32"},"protocolVersion":"2025-06-18"}})");
  const auto first = next_request_id();
  const auto second = next_request_id();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(qualified_tool_name("notes", "search"), "notes.search");
}

}  // namespace
}  // namespace kesu::device_agent::connectors
