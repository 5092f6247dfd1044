// For facilities that pick their implementation without choosing the display backend themselves
// (the main queue): whether the process runs on the stand-in.
#pragma once

namespace kesu::platform::linux_backend {

// The backends' choice once made (backend.cpp); before that, whether KESU_PLATFORM_SIM names a
// scenario, which the choice will follow.
[[nodiscard]] bool stand_in_selected();

}  // namespace kesu::platform::linux_backend
