#include "base/bytes.h"

#include <algorithm>
#include <new>

namespace kesu::base {

Bytes::Bytes(std::span<const std::uint8_t> copy)
    : data_(std::make_unique_for_overwrite<std::uint8_t[]>(copy.size())), size_(copy.size()) {
  std::ranges::copy(copy, data_.get());
}

std::optional<Bytes> Bytes::try_uninitialized(std::size_t size) noexcept {
  Bytes b;
  b.data_.reset(new (std::nothrow) std::uint8_t[size]);  // default-initialised: not zeroed
  if (!b.data_) return std::nullopt;
  b.size_ = size;
  return b;
}

}  // namespace kesu::base
