#include "desktop-shell/records/choice.h"

#include <fcntl.h>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/private_file.h"

namespace kesu::desktop_shell {
namespace {

namespace private_file = base::private_file;

}  // namespace

std::expected<Choice, json::Error> decode_choice(std::string_view bytes) {
  return json::read<Choice>(bytes);
}

std::expected<std::string, json::WriteError> encode_choice(const Choice& choice) {
  return json::write_pretty(choice);
}

Choice load_choice(const std::filesystem::path& plugins_dir) {
  auto bytes = private_file::read_bounded(plugins_dir / kChoiceFile, Choice::kMaxFileBytes,
                                          private_file::Owner::caller, private_file::Links::follow);
  if (!bytes) return Choice{};
  auto choice = decode_choice(*bytes);
  return choice ? *std::move(choice) : Choice{};
}

std::expected<void, std::string> save_choice(const std::filesystem::path& plugins_dir,
                                             const Choice& choice) {
  const auto encoded = encode_choice(choice);
  if (!encoded || encoded->size() > Choice::kMaxFileBytes) {
    return std::unexpected("plugin_choice_failed");
  }
  const std::string& text = *encoded;

  base::UniqueFd dir(::open(plugins_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::unexpected("plugin_choice_failed");
  auto written = base::atomic_file::replace(dir.get(), kChoiceFile, text, 0666,
                                            base::atomic_file::Permissions::less_umask);
  // Only the folder's flush failed: the agent already reads the new choice.
  if (!written && !written.error().starts_with("directory_sync_failed:")) {
    return std::unexpected("plugin_choice_failed");
  }
  return {};
}

}  // namespace kesu::desktop_shell
