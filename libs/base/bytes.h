// Bytes: a byte buffer of a fixed size, for large images that are made once, filled once and
// then shared read-only (a captured frame's RGBA pixels, held by the capture, the frame packet
// and the retained frames alike). A buffer can be made uninitialised and without throwing, so a
// large frame is never zeroed first:
//
//   auto rgba = base::Bytes::try_uninitialized(w * h * 4);   // none: the allocator refused
//   fill(rgba->data());
//   std::shared_ptr<const base::Bytes> shared = std::make_shared<const
//   base::Bytes>(std::move(*rgba)); std::span<const std::uint8_t> view = *shared;             // a
//   contiguous range
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace kesu::base {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::span<const std::uint8_t> copy);
  // `size` bytes of unspecified content, or none when the allocator refuses.
  [[nodiscard]] static std::optional<Bytes> try_uninitialized(std::size_t size) noexcept;

  [[nodiscard]] std::uint8_t* data() noexcept { return data_.get(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_.get(), size_}; }
  [[nodiscard]] const std::uint8_t* begin() const noexcept { return data_.get(); }
  [[nodiscard]] const std::uint8_t* end() const noexcept { return data_.get() + size_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace kesu::base
