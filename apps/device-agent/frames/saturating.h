// Counters of bytes and frames stop at their largest value instead of wrapping.
#pragma once

#include <cstdint>

namespace kesu::device_agent::frames {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace kesu::device_agent::frames
