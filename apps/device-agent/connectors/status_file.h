// "connectors-status.json": how the agent's last reload of its connectors went, for the desktop
// shell. One member per loaded configuration, keyed by plugin id (in byte order): a connected
// entry (builtin, stderr, tools, tools_left_out) or a failed one (builtin, reason, stderr). Absent
// conditions leave their member out; there is never a false or a null.
//
//   StatusMap map;
//   map[config.plugin_id] = connector_status_entry(started, /*tools_left_out=*/false);
//   map[other.plugin_id] = failed_status_entry(failure);
//   write_connector_status(data_dir / "connectors-status.json", map);
//
// The file is rewritten in place (the shell reads it by name and keeps its previous reading while
// it is cut short), as indented JSON (two spaces, ": " after keys, {} when empty, no final line
// feed). It is opened without following a symbolic link and without waiting for a reader, and
// written only when what is there is a regular file, so that a FIFO in its place cannot hold the
// reload. Every failure of the write is ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "device-agent/connectors/records.h"
#include "device-agent/connectors/transport.h"

namespace kesu::device_agent::connectors {

struct ConnectorStatusEntry {
  bool builtin = false;
  std::optional<std::string> reason;  // failed entries only
  std::string state;                  // "connected" or "failed"
  std::optional<std::string> stderr;
  std::optional<std::uint64_t> tools;  // connected entries only
  bool tools_left_out = false;

  bool operator==(const ConnectorStatusEntry&) const = default;
};

// Plugin id to entry, in byte order of the ids.
using StatusMap = std::map<std::string, ConnectorStatusEntry>;

// The connected form: the number of all its tools; builtin for a built-in transport; the
// standard-error tail of a standard-stream connector as it is now, when it holds a line.
[[nodiscard]] ConnectorStatusEntry connector_status_entry(const StartedConnector& connector,
                                                          bool tools_left_out);
[[nodiscard]] ConnectorStatusEntry failed_status_entry(const ConnectorStartFailure& failure);

// The file's text.
[[nodiscard]] std::string connector_status_text(const StatusMap& map);

// Writes the text over the file at `path` (created 0666 less the umask when missing).
void write_connector_status(const std::filesystem::path& path, const StatusMap& map);

}  // namespace kesu::device_agent::connectors
