// The provider host of this build (the CMake setting KESU_PROVIDER_HOST): the one host relay
// tunnels reach on port 443 and direct-mode requests are sent to. Empty when the build sets
// none; nothing then connects.
#pragma once

#include <string_view>

namespace kesu::device_agent::relay {

[[nodiscard]] std::string_view build_provider_host();

}  // namespace kesu::device_agent::relay
