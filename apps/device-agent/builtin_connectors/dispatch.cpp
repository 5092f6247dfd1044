#include "device-agent/builtin_connectors/dispatch.h"

#include <utility>

#include "device-agent/builtin_connectors/catalog.h"
#include "device-agent/builtin_connectors/clipboard.h"
#include "device-agent/builtin_connectors/filesystem.h"
#include "device-agent/builtin_connectors/system_tools.h"

namespace kesu::device_agent::builtin_connectors {

boost::asio::awaitable<Outcome> call_builtin_tool(base::async::Runtime& runtime,
                                                  BuiltinConnector connector, std::string name,
                                                  base::json::FreeValue arguments) {
  switch (connector) {
    case BuiltinConnector::filesystem: {
      auto job = runtime.spawn_blocking(
          [name = std::move(name), arguments = std::move(arguments)]() mutable {
            return filesystem_tools(std::move(name), std::move(arguments));
          });
      auto done = co_await job.join();
      if (!done) co_return std::unexpected(std::string("builtin_filesystem_task_failed"));
      co_return std::move(*done);
    }
    case BuiltinConnector::clipboard:
      if (name == "read_text") co_return co_await read_text(runtime);
      if (name == "write_text") co_return co_await write_text(runtime, std::move(arguments));
      co_return std::unexpected("unknown clipboard tool '" + name + "'");
    case BuiltinConnector::system:
      co_return co_await system_tool_executor(runtime, std::move(name), std::move(arguments));
    case BuiltinConnector::market:
      if (name == "search_plugins") co_return search_plugins(arguments);
      co_return std::unexpected("unknown market tool '" + name + "'");
  }
  co_return std::unexpected(std::string("unknown built-in connector"));
}

}  // namespace kesu::device_agent::builtin_connectors
