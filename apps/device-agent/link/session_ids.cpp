#include "device-agent/link/session_ids.h"

#include <unistd.h>

#include <array>
#include <cstdint>

#include "base/hex.h"

namespace kesu::device_agent::link {

std::expected<std::string, std::string> new_random_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0)
    return std::unexpected(std::string("entropy_unavailable"));
  return base::hex::encode(bytes);
}

}  // namespace kesu::device_agent::link
