#include "base/thread_name.h"

#include <pthread.h>

#include <string>

#include "base/text.h"

namespace kesu::base {

void set_current_thread_name(std::string_view name) {
  const std::string cut(text::cut_at_char_boundary(name, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace kesu::base
