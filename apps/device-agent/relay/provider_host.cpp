#include "device-agent/relay/provider_host.h"

#ifndef KESU_PROVIDER_HOST
#define KESU_PROVIDER_HOST ""
#endif

namespace kesu::device_agent::relay {

std::string_view build_provider_host() {
  return KESU_PROVIDER_HOST;
}

}  // namespace kesu::device_agent::relay
