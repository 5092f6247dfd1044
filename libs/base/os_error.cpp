#include "base/os_error.h"

#include <system_error>

namespace kesu::base {

std::string os_error_text(int error_number) {
  std::string out = std::system_category().message(error_number);
  out += " (os error ";
  out += std::to_string(error_number);
  out += ')';
  return out;
}

}  // namespace kesu::base
