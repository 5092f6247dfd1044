// Buffers for secrets: keys, tokens, pre-shared keys and the plaintexts made from them.
//
// Both types are move-only and overwrite their whole allocation with OPENSSL_cleanse before
// the memory goes back to the allocator: on destruction, on clear(), and when growth moves
// the bytes to a larger block. Copies must be asked for explicitly with clone().
//
//   kesu::base::SecretBytes key(32);          // 32 zero bytes
//   RAND_priv_bytes(key.data(), key.size());
//   auto text = kesu::base::SecretString::from(token_view);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kesu::base {

// Wipes n bytes at p so that the compiler cannot drop the stores.
void secure_wipe(void* p, std::size_t n) noexcept;

// Constant-time equality of two byte ranges (false when the lengths differ; the length is not secret).
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) noexcept;

// An allocator that wipes every block it hands back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  static SecretBytes from(std::span<const std::uint8_t> bytes);
  static SecretBytes from(std::string_view bytes);

  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  [[nodiscard]] SecretBytes clone() const { return from(span()); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  void resize(std::size_t size) { bytes_.resize(size, 0); }
  void reserve(std::size_t capacity) { bytes_.reserve(capacity); }
  void append(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void push_back(std::uint8_t b) { bytes_.push_back(b); }
  // Wipes the whole capacity and releases it.
  void clear() noexcept;

  // Constant-time comparison.
  bool operator==(const SecretBytes& other) const noexcept {
    return constant_time_equal(span(), other.span());
  }

 private:
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

// Text counterpart of SecretBytes. It never uses a small-string buffer inside the object,
// so every byte it held lives in a block that is wiped when released.
class SecretString {
 public:
  SecretString() = default;
  static SecretString from(std::string_view text);

  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  [[nodiscard]] SecretString clone() const { return from(view()); }

  std::string_view view() const noexcept { return bytes_.view(); }
  const char* data() const noexcept { return reinterpret_cast<const char*>(bytes_.data()); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_.span(); }
  void append(std::string_view text) {
    bytes_.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  void clear() noexcept { bytes_.clear(); }

  bool operator==(const SecretString& other) const noexcept { return bytes_ == other.bytes_; }

 private:
  SecretBytes bytes_;
};

}  // namespace kesu::base
