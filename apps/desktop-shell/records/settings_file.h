// The plugin store's small settings files in the device profile folder ("surface-config.json",
// "client-migrations.json", later the migration markers): read whole under a size cap without
// following a link, and replaced atomically as private files.
//
//   auto state = read_settings_record<SurfaceStateFile>(profile_dir, "surface-config.json");
//   if (!state) state.emplace();   // missing, linked, too long or undecodable: the defaults
//   auto written = write_settings_file(profile_dir, "surface-config.json", text);
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace kesu::desktop_shell {

inline constexpr std::size_t kMaxSettingsFileBytes = 16384;

// The file's bytes; none when it is missing, a symbolic link, not a regular file of ours, longer
// than 16,384 bytes or unreadable.
[[nodiscard]] std::optional<std::string> read_settings_file(const std::filesystem::path& dir,
                                                            std::string_view name);

// The record T strictly decoded from that file; none on any problem, the message dropped.
template <class T>
[[nodiscard]] std::optional<T> read_settings_record(const std::filesystem::path& dir,
                                                    std::string_view name) {
  auto bytes = read_settings_file(dir, name);
  if (!bytes) return std::nullopt;
  auto record = base::json::read<T>(*bytes);
  if (!record) return std::nullopt;
  return *std::move(record);
}

// Creates `dir` and its missing parents (mode 0700), then writes the bytes to a new temporary
// file beside the target (mode 0600), flushes it and renames it over the target. Gives nothing,
// "settings_contains_link" (the folder is a symbolic link, or the target is one to something
// that exists: the link and what it points to stay as they were) or "settings_write_failed"
// (anything else; the target keeps its old content). A dangling link at the target counts as
// no file: the rename replaces the link itself with the new regular file.
[[nodiscard]] std::expected<void, std::string> write_settings_file(const std::filesystem::path& dir,
                                                                   std::string_view name,
                                                                   std::string_view bytes);

}  // namespace kesu::desktop_shell
