#include "device-agent/builtin_connectors/dispatch.h"

#include <gtest/gtest.h>

#include <string>

#include "base/async/runtime.h"
#include "base/json/reader.h"

namespace kesu::device_agent::builtin_connectors {
namespace {

using base::json::FreeValue;

TEST(BuiltinDispatch, EachConnectorAnswersItsOwnNames) {
  auto runtime = base::async::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(runtime);
  struct Case {
    BuiltinConnector connector;
    std::string tool;
    std::string arguments;
    std::string answer;  // "reason: ..." or the result's text
  };
  const Case cases[] = {
      {BuiltinConnector::filesystem, "read_text", "{}",
       "reason: unknown filesystem tool 'read_text'"},
      {BuiltinConnector::filesystem, "read_file", R"({"path":"/nonexistent-kesu"})",
       "cannot stat /nonexistent-kesu: No such file or directory (os error 2)"},
      {BuiltinConnector::clipboard, "Read_text", "{}",
       "reason: unknown clipboard tool 'Read_text'"},
      {BuiltinConnector::clipboard, "write_text", R"({"text":5})",
       "reason: missing or invalid string argument 'text'"},
      {BuiltinConnector::system, "run_command", R"({"command":"true"})", "exit_code: 0"},
      {BuiltinConnector::system, "read_file", "{}", "reason: unknown system tool 'read_file'"},
      {BuiltinConnector::market, "search", "{}", "reason: unknown market tool 'search'"},
      {BuiltinConnector::market, "search_plugins", R"(["github"])",
       "reason: missing or invalid string argument 'query'"},
      {BuiltinConnector::market, "search_plugins", R"({"query":"clipboard copy"})",
       "- 剪贴板（原生内置） [market.builtin-clipboard] (系统 · connector): "
       "纯原生内置，无需安装 Node.js。直接读写本机剪贴板，长中文、代码与表格秒级粘贴无乱码。"},
  };
  for (const auto& c : cases) {
    auto done = (*runtime)->block_on(call_builtin_tool(**runtime, c.connector, c.tool,
                                                       base::json::read_free(c.arguments).value()));
    ASSERT_TRUE(done) << c.tool;
    const std::string answer = *done ? (**done).value["content"][0]["text"].get<std::string>()
                                     : "reason: " + done->error();
    EXPECT_EQ(answer, c.answer) << builtin_connector_name(c.connector) << " " << c.tool;
  }
}

}  // namespace
}  // namespace kesu::device_agent::builtin_connectors
