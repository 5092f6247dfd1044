#include "desktop-shell/records/client_migrations.h"

#include "desktop-shell/records/settings_file.h"

namespace kesu::desktop_shell {

std::expected<ClientMigrationsFile, json::Error> decode_client_migrations(std::string_view bytes) {
  return json::read<ClientMigrationsFile>(bytes);
}

std::expected<std::string, json::WriteError> encode_client_migrations(
    const ClientMigrationsFile& migrations) {
  return json::write_pretty(migrations);
}

ClientMigrationsFile load_client_migrations(const std::filesystem::path& profile_dir) {
  return read_settings_record<ClientMigrationsFile>(profile_dir, kClientMigrationsFile)
      .value_or(ClientMigrationsFile{});
}

std::expected<void, std::string> save_client_migrations(const std::filesystem::path& profile_dir,
                                                        const ClientMigrationsFile& migrations) {
  const auto text = encode_client_migrations(migrations);
  if (!text || !write_settings_file(profile_dir, kClientMigrationsFile, *text)) {
    return std::unexpected("plugin_choice_failed");
  }
  return {};
}

}  // namespace kesu::desktop_shell
