// The launcher's JSON-lines logs ("client-lifetime-events.jsonl", and its own lines in the
// agent's "client-device-errors.jsonl"): one compact object per line, appended.
//
//   Document event = Document::object();
//   event["operation"] = "device_started";
//   if (auto ok = append_json_line(data_dir / "client-lifetime-events.jsonl", event); !ok) ...
//
// Each line reaches the file in one write at its end (O_APPEND): lines appended at the same time
// by several threads, or by the agent, never interleave. The file is created with mode 0600 and
// never followed through a symbolic link; there is no lock and no flush to disk.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "launcher/files/document.h"

namespace kesu::launcher {

// Codes: "symlink_refused:" + path, "jsonl_encode:" + the writer's message, "jsonl_open:" and
// "jsonl_write:" + system error.
[[nodiscard]] std::expected<void, std::string> append_json_line(const std::filesystem::path& path,
                                                                const Document& value);

}  // namespace kesu::launcher
