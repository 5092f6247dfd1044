// For a program that brings a dialog toolkit: the alerts of run_modal without the stand-in.
// Without one an alert answers its last button, as nothing can be asked.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/alert.h"

namespace kesu::platform::linux_backend {

// Called on the main thread with texts already through ns_string.
using AlertBackend = std::optional<std::int64_t> (*)(const alert::Alert& alert);

void set_alert_backend(AlertBackend backend);

}  // namespace kesu::platform::linux_backend
