// The record of the one-time start-up migrations already done, "client-migrations.json" in the
// device profile folder. The plugin store's start-up reads it, runs the migrations it does not
// list, adds their names and writes it back.
//
//   ClientMigrationsFile done = load_client_migrations(profile_dir);   // never fails
//   done.completed.insert("minimal_halo_default_v1");
//   (void)save_client_migrations(profile_dir, done);
//
// `completed` is a set: a name given twice reads once, and names are written in ascending byte
// order, the list left out when empty. A file that is missing, a symbolic link, longer than
// 16,384 bytes or undecodable reads as {schema 1, nothing completed}.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

inline constexpr std::string_view kClientMigrationsFile = "client-migrations.json";

struct ClientMigrationsFile {
  std::uint32_t schema = 1;
  std::set<std::string> completed;

  bool operator==(const ClientMigrationsFile&) const = default;
};

constexpr auto json_record(json::For<ClientMigrationsFile>) {
  using T = ClientMigrationsFile;
  return json::record<T>(
      "ClientMigrationsFile", json::field("schema", &T::schema, json::defaulted),
      json::field("completed", &T::completed, json::defaulted | json::omit_default));
}

[[nodiscard]] std::expected<ClientMigrationsFile, json::Error> decode_client_migrations(
    std::string_view bytes);
// The file's whole text, no final line feed.
[[nodiscard]] std::expected<std::string, json::WriteError> encode_client_migrations(
    const ClientMigrationsFile& migrations);

[[nodiscard]] ClientMigrationsFile load_client_migrations(const std::filesystem::path& profile_dir);

// Stores the text as a private settings file (mode 0600, links refused, atomic). Gives nothing
// or "plugin_choice_failed".
[[nodiscard]] std::expected<void, std::string> save_client_migrations(
    const std::filesystem::path& profile_dir, const ClientMigrationsFile& migrations);

}  // namespace kesu::desktop_shell
