#include "desktop-shell/records/choice.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "base/private_file.h"
#include "desktop-shell/records/descriptor.h"

namespace kesu::desktop_shell {
namespace {

namespace private_file = base::private_file;

constexpr std::string_view kTemporaryFile = ".plugins-choice.tmp";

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

  const std::filesystem::path temp = plugins_dir / kTemporaryFile;
  base::UniqueFd file(
      ::open(temp.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file.ok()) return std::unexpected("plugin_choice_failed");
  // Only a regular file may become the choice file.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("plugin_choice_failed");
  }
  if (detail::write_and_flush(file.get(), text) != 0 || file.close() != 0) {
    return std::unexpected("plugin_choice_failed");
  }
  if (std::rename(temp.c_str(), (plugins_dir / kChoiceFile).c_str()) != 0) {
    return std::unexpected("plugin_choice_failed");
  }
  return {};
}

}  // namespace kesu::desktop_shell
