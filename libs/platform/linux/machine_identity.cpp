// The registry tool's UUID line made from the machine-id file (platform_expert_device itself is
// in backend.cpp, which knows whether the stand-in answers).
#include "platform/machine_identity.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/private_file.h"

namespace kesu::platform::machine_identity {

std::optional<std::string> platform_expert_device_from_machine_id(
    const std::filesystem::path& machine_id_file) {
  // The file belongs to the system and is often a link into /var or /run.
  auto text = base::private_file::read_bounded(machine_id_file, 64, base::private_file::Owner::any,
                                               base::private_file::Links::follow);
  if (!text) return std::nullopt;
  std::string_view id = *text;
  if (id.ends_with('\n')) id.remove_suffix(1);
  if (id.size() != 32 ||
      !std::ranges::all_of(id, [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    return std::nullopt;
  }
  std::string line = "    \"IOPlatformUUID\" = \"";
  line.append(id.substr(0, 8)).append("-").append(id.substr(8, 4)).append("-");
  line.append(id.substr(12, 4)).append("-").append(id.substr(16, 4)).append("-");
  line.append(id.substr(20, 12)).append("\"\n");
  return line;
}

}  // namespace kesu::platform::machine_identity
