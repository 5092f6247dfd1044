// Names the calling thread for debuggers, `ps -L` and /proc (pthread_setname_np). Linux keeps at
// most 15 bytes of a name: longer names are cut to 15, at a character boundary.
//
//   kesu::base::set_current_thread_name("macos-display-reconfig");  // shown as "macos-display-r"
#pragma once

#include <string_view>

namespace kesu::base {

void set_current_thread_name(std::string_view name);

}  // namespace kesu::base
