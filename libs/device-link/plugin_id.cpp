#include "device-link/plugin_id.h"

namespace kesu::device_link {

bool is_valid_plugin_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  for (char c : id) {
    if (!lower_or_digit(c) && c != '-' && c != '.') return false;
  }
  return id.find("..") == std::string_view::npos;
}

}  // namespace kesu::device_link
