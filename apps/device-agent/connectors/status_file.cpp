#include "device-agent/connectors/status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/json/writer.h"

namespace kesu::device_agent::connectors {

ConnectorStatusEntry connector_status_entry(const StartedConnector& connector,
                                            bool tools_left_out) {
  ConnectorStatusEntry entry;
  entry.state = "connected";
  entry.tools = connector.tools.size();
  entry.tools_left_out = tools_left_out;
  if (std::holds_alternative<BuiltinTransport>(*connector.transport)) entry.builtin = true;
  if (const auto* stdio = std::get_if<StdioTransport>(connector.transport.get());
      stdio && stdio->stderr_tail)
    entry.stderr = connector_stderr_tail(*stdio->stderr_tail);
  return entry;
}

ConnectorStatusEntry failed_status_entry(const ConnectorStartFailure& failure) {
  ConnectorStatusEntry entry;
  entry.builtin = failure.builtin;
  entry.reason = failure.reason;
  entry.state = "failed";
  entry.stderr = failure.stderr;
  return entry;
}

std::string connector_status_text(const StatusMap& map) {
  namespace json = base::json;
  json::Writer w(json::Style::pretty);
  w.begin_object();
  for (const auto& [plugin_id, entry] : map) {
    w.key(plugin_id);
    w.begin_object();
    if (entry.builtin) {
      w.key("builtin");
      w.value_bool(true);
    }
    if (entry.reason) {
      w.key("reason");
      w.value_string(*entry.reason);
    }
    w.key("state");
    w.value_string(entry.state);
    if (entry.stderr) {
      w.key("stderr");
      w.value_string(*entry.stderr);
    }
    if (entry.tools) {
      w.key("tools");
      w.value_u64(*entry.tools);
    }
    if (entry.tools_left_out) {
      w.key("tools_left_out");
      w.value_bool(true);
    }
    w.end_object();
  }
  w.end_object();
  // Plugin ids are checked ASCII; reasons and standard-error lines are UTF-8 by construction.
  return json::utf8_by_construction(w.take());
}

void write_connector_status(const std::filesystem::path& path, const StatusMap& map) {
  const std::string text = connector_status_text(map);
  base::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!file.ok()) return;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::ftruncate(file.get(), 0) != 0) return;
  (void)base::write_all(file.get(), text);
}

}  // namespace kesu::device_agent::connectors
