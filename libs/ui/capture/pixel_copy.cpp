#include "ui/capture/pixel_copy.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESU_X86 1
#endif

namespace kesu::ui::wgc_frame_source {

namespace {

// B, G, R, A in memory read as one little-endian word 0xAARRGGBB; the result is 0xAABBGGRR,
// with `alpha` (0xff000000 or 0) or-ed in.
inline void swap_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
                        std::uint32_t alpha) noexcept {
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16) | alpha;
    std::memcpy(dst + i * 4, &v, 4);
  }
}

#ifdef KESU_X86
__attribute__((target("ssse3"))) void swap_ssse3(const std::uint8_t* src, std::uint8_t* dst,
                                                 std::size_t pixels, std::uint32_t alpha) noexcept {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m128i a4 = _mm_set1_epi32(static_cast<int>(alpha));
  // (A lambda would not inherit this function's target.)
#define KESU_SWAP(v) _mm_or_si128(_mm_shuffle_epi8(v, order), a4)
  std::size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {  // four vectors a turn
    const auto* s = reinterpret_cast<const __m128i*>(src + i * 4);
    auto* d = reinterpret_cast<__m128i*>(dst + i * 4);
    const __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1), c = _mm_loadu_si128(s + 2),
                  e = _mm_loadu_si128(s + 3);
    _mm_storeu_si128(d, KESU_SWAP(a));
    _mm_storeu_si128(d + 1, KESU_SWAP(b));
    _mm_storeu_si128(d + 2, KESU_SWAP(c));
    _mm_storeu_si128(d + 3, KESU_SWAP(e));
  }
  for (; i + 4 <= pixels; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), KESU_SWAP(a));
  }
#undef KESU_SWAP
  swap_scalar(src + i * 4, dst + i * 4, pixels - i, alpha);
}

__attribute__((target("avx2"))) void swap_avx2(const std::uint8_t* src, std::uint8_t* dst,
                                               std::size_t pixels, std::uint32_t alpha) noexcept {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1,
                                         0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i a8 = _mm256_set1_epi32(static_cast<int>(alpha));
#define KESU_SWAP(v) _mm256_or_si256(_mm256_shuffle_epi8(v, order), a8)
  std::size_t i = 0;
  for (; i + 32 <= pixels; i += 32) {  // four vectors a turn
    const auto* s = reinterpret_cast<const __m256i*>(src + i * 4);
    auto* d = reinterpret_cast<__m256i*>(dst + i * 4);
    const __m256i a = _mm256_loadu_si256(s), b = _mm256_loadu_si256(s + 1),
                  c = _mm256_loadu_si256(s + 2), e = _mm256_loadu_si256(s + 3);
    _mm256_storeu_si256(d, KESU_SWAP(a));
    _mm256_storeu_si256(d + 1, KESU_SWAP(b));
    _mm256_storeu_si256(d + 2, KESU_SWAP(c));
    _mm256_storeu_si256(d + 3, KESU_SWAP(e));
  }
  for (; i + 8 <= pixels; i += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4), KESU_SWAP(a));
  }
#undef KESU_SWAP
  swap_scalar(src + i * 4, dst + i * 4, pixels - i, alpha);
}
#endif

using RowSwap = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, std::uint32_t) noexcept;

RowSwap row_swap(SwapPath path) noexcept {
#ifdef KESU_X86
  if (path == SwapPath::avx2) return swap_avx2;
  if (path == SwapPath::ssse3) return swap_ssse3;
#else
  (void)path;
#endif
  return swap_scalar;
}

}  // namespace

bool swap_path_available(SwapPath path) noexcept {
  switch (path) {
    case SwapPath::scalar:
      return true;
#ifdef KESU_X86
    case SwapPath::ssse3:
      return __builtin_cpu_supports("ssse3");
    case SwapPath::avx2:
      return __builtin_cpu_supports("avx2");
#else
    default:
      return false;
#endif
  }
  return false;
}

SwapPath best_swap_path() noexcept {
  static const SwapPath best = swap_path_available(SwapPath::avx2)    ? SwapPath::avx2
                               : swap_path_available(SwapPath::ssse3) ? SwapPath::ssse3
                                                                      : SwapPath::scalar;
  return best;
}

void copy_bgra_rows_as_rgba(SwapPath path, const std::uint8_t* bgra, std::size_t source_stride,
                            std::size_t width, std::size_t height, std::uint8_t* rgba,
                            Alpha alpha) noexcept {
  const RowSwap swap = row_swap(path);
  const std::uint32_t set = alpha == Alpha::opaque ? 0xff000000u : 0;
  for (std::size_t y = 0; y < height; ++y)
    swap(bgra + y * source_stride, rgba + y * width * 4, width, set);
}

void copy_bgra_rows_as_rgba(const std::uint8_t* bgra, std::size_t source_stride, std::size_t width,
                            std::size_t height, std::uint8_t* rgba, Alpha alpha) noexcept {
  copy_bgra_rows_as_rgba(best_swap_path(), bgra, source_stride, width, height, rgba, alpha);
}

}  // namespace kesu::ui::wgc_frame_source
