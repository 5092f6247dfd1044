#include "device-link/frames/jpeg.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "device-link/frames/worker_pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KESU_JPEG_X86 1
#endif

namespace kesu::device_link::jpeg {
namespace {

// Zigzag position -> natural (row-major) index.
constexpr std::array<std::uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr std::array<std::uint8_t, 64> kNaturalToZigzag = [] {
  std::array<std::uint8_t, 64> inv{};
  for (std::size_t k = 0; k < 64; ++k) inv[kZigzag[k]] = static_cast<std::uint8_t>(k);
  return inv;
}();

// Annex K.1 and K.2, natural order.
constexpr std::array<std::uint8_t, 64> kLuminanceQuant = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

constexpr std::array<std::uint8_t, 64> kChrominanceQuant = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Annex K.3 to K.6: code-length counts (lengths 1..16) and values.
struct HuffmanTableDef {
  std::array<std::uint8_t, 16> counts;
  std::span<const std::uint8_t> values;
};

constexpr std::uint8_t kDcLuminanceValues[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint8_t kDcChrominanceValues[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr std::uint8_t kAcLuminanceValues[] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

constexpr std::uint8_t kAcChrominanceValues[] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// In DHT order: class/identifier 00, 10, 01, 11.
const HuffmanTableDef kDcLuminance{{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                   kDcLuminanceValues};
const HuffmanTableDef kAcLuminance{{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
                                   kAcLuminanceValues};
const HuffmanTableDef kDcChrominance{{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                                     kDcChrominanceValues};
const HuffmanTableDef kAcChrominance{{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
                                     kAcChrominanceValues};

// By symbol, everything a coefficient's put needs but its magnitude bits: above the low 8 bits
// the code, shifted left past the magnitude bits the symbol announces (its low 4 bits); in the
// low 8 bits the code length plus that count. One load per coefficient instead of two, and no
// shift to wait for.
struct HuffmanCodes {
  std::array<std::uint64_t, 256> entry{};
};

// Canonical code assignment from the lengths (Annex C).
HuffmanCodes build_codes(const HuffmanTableDef& def) {
  HuffmanCodes out;
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (unsigned len = 1; len <= 16; ++len) {
    for (unsigned i = 0; i < def.counts[len - 1]; ++i, ++k) {
      const unsigned symbol = def.values[k], size = symbol & 15u;
      out.entry[symbol] = (std::uint64_t{code++} << size << 8) | (len + size);
    }
    code <<= 1;
  }
  return out;
}

// One quantisation table in the forms the kernels divide by. The scalar kernel rounds
// |c| / (8 q) as (|c| * reciprocal + 2^27) >> 28; that equals floor((|c| + 4 q) / (8 q)) for every
// |c| < 2^15 (the reciprocal's excess adds less than 2^-13, and (|c| + 4 q) / (8 q) is either an
// integer or at least 1 / (8 q) > 2^-11 below the next one), which the AVX2 kernel computes on
// 16-bit lanes as an exact division by the invariant 8 q (Granlund and Montgomery, "Division by
// invariant integers using multiplication", fig. 4.1), the final shift being a multiply-high by a
// power of two since AVX2 has no per-lane 16-bit shift. The 16-bit forms hold each row of eight
// twice, for two blocks side by side.
struct Quantiser {
  std::array<std::uint32_t, 64> reciprocal{};          // ceil(2^28 / (8 q)), natural order
  alignas(32) std::array<std::uint16_t, 128> half{};   // 4 q
  alignas(32) std::array<std::uint16_t, 128> magic{};  // floor(2^16 (2^l - 8 q) / (8 q)) + 1
  alignas(32) std::array<std::uint16_t, 128> scale{};  // 2^(17 - l), l = ceil(log2(8 q))
};

Quantiser make_quantiser(const std::array<std::uint8_t, 64>& quant) {
  Quantiser z;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t divisor = 8u * quant[i];
    const auto l = static_cast<unsigned>(std::bit_width(divisor - 1));
    z.reciprocal[i] = ((1u << 28) + divisor - 1) / divisor;
    for (const std::size_t at : {i / 8 * 16 + i % 8, i / 8 * 16 + 8 + i % 8}) {
      z.half[at] = static_cast<std::uint16_t>(4u * quant[i]);
      z.magic[at] = static_cast<std::uint16_t>(
          (std::uint64_t{1} << 16) * ((std::uint64_t{1} << l) - divisor) / divisor + 1);
      z.scale[at] = static_cast<std::uint16_t>(1u << (17 - l));
    }
  }
  return z;
}

struct Tables {
  std::array<std::array<std::uint8_t, 64>, 2> quant{};  // natural order
  std::array<Quantiser, 2> quantiser{};
  std::array<HuffmanCodes, 2> dc{};
  std::array<HuffmanCodes, 2> ac{};
};

Tables build_tables(std::uint8_t quality) {
  unsigned q = quality == 0 ? 1u : std::min<unsigned>(quality, 100u);
  unsigned scale = q < 50 ? 5000u / q : 200u - 2u * q;
  Tables t;
  const std::array<const std::array<std::uint8_t, 64>*, 2> bases = {&kLuminanceQuant,
                                                                    &kChrominanceQuant};
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i < 64; ++i) {
      unsigned v = ((*bases[c])[i] * scale + 50u) / 100u;
      v = std::clamp(v, 1u, 255u);
      t.quant[c][i] = static_cast<std::uint8_t>(v);
    }
    t.quantiser[c] = make_quantiser(t.quant[c]);
  }
  t.dc[0] = build_codes(kDcLuminance);
  t.ac[0] = build_codes(kAcLuminance);
  t.dc[1] = build_codes(kDcChrominance);
  t.ac[1] = build_codes(kAcChrominance);
  return t;
}

// ---------------------------------------------------------------------------------------------
// Kernels. Every kernel has a portable scalar form; the AVX2 forms compute exactly the same
// integers, so the output never depends on which one ran.

// One image row to level-shifted Y and centred Cb, Cr, one value per pixel.
void convert_row_scalar(const std::uint8_t* rgba, std::uint32_t n, std::int16_t* y,
                        std::int16_t* cb, std::int16_t* cr) {
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::int32_t r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2];
    y[i] = static_cast<std::int16_t>(((19595 * r + 38470 * g + 7471 * b + 32768) >> 16) - 128);
    cb[i] = static_cast<std::int16_t>((32768 * b - 11059 * r - 21709 * g + 32768) >> 16);
    cr[i] = static_cast<std::int16_t>((32768 * r - 27439 * g - 5329 * b + 32768) >> 16);
  }
}

// Two full-resolution chroma rows to one row of 2x2 averages.
void downsample_scalar(const std::int16_t* a, const std::int16_t* b, std::uint32_t n_out,
                       std::int16_t* out) {
  for (std::uint32_t i = 0; i < n_out; ++i) {
    out[i] =
        static_cast<std::int16_t>((a[2 * i] + a[2 * i + 1] + b[2 * i] + b[2 * i + 1] + 2) >> 2);
  }
}

constexpr std::int32_t kF0298 = 2446, kF0390 = 3196, kF0541 = 4433, kF0765 = 6270, kF0899 = 7373,
                       kF1175 = 9633, kF1501 = 12299, kF1847 = 15137, kF1961 = 16069,
                       kF2053 = 16819, kF2562 = 20995, kF3072 = 25172;

// One pass of the accurate integer DCT over 8 values at stride `step`.
template <bool kFirst>
inline void dct_pass(std::int32_t* d, std::size_t step) {
  constexpr int kShift = kFirst ? 11 : 15;
  constexpr std::int32_t kRound = 1 << (kShift - 1);
  const std::int32_t tmp0 = d[0] + d[7 * step], tmp7 = d[0] - d[7 * step];
  const std::int32_t tmp1 = d[step] + d[6 * step], tmp6 = d[step] - d[6 * step];
  const std::int32_t tmp2 = d[2 * step] + d[5 * step], tmp5 = d[2 * step] - d[5 * step];
  const std::int32_t tmp3 = d[3 * step] + d[4 * step], tmp4 = d[3 * step] - d[4 * step];
  const std::int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2,
                     tmp12 = tmp1 - tmp2;
  if constexpr (kFirst) {
    d[0] = (tmp10 + tmp11) * 4;
    d[4 * step] = (tmp10 - tmp11) * 4;
  } else {
    d[0] = (tmp10 + tmp11 + 2) >> 2;
    d[4 * step] = (tmp10 - tmp11 + 2) >> 2;
  }
  const std::int32_t z1 = (tmp12 + tmp13) * kF0541;
  d[2 * step] = (z1 + tmp13 * kF0765 + kRound) >> kShift;
  d[6 * step] = (z1 - tmp12 * kF1847 + kRound) >> kShift;

  const std::int32_t z5 = (tmp4 + tmp6 + tmp5 + tmp7) * kF1175;
  const std::int32_t o1 = (tmp4 + tmp7) * -kF0899, o2 = (tmp5 + tmp6) * -kF2562;
  const std::int32_t o3 = (tmp4 + tmp6) * -kF1961 + z5, o4 = (tmp5 + tmp7) * -kF0390 + z5;
  d[7 * step] = (tmp4 * kF0298 + o1 + o3 + kRound) >> kShift;
  d[5 * step] = (tmp5 * kF2053 + o2 + o4 + kRound) >> kShift;
  d[3 * step] = (tmp6 * kF3072 + o2 + o3 + kRound) >> kShift;
  d[1 * step] = (tmp7 * kF1501 + o1 + o4 + kRound) >> kShift;
}

inline std::int16_t quantise(std::int32_t c, std::uint32_t reciprocal) {
  const std::uint64_t magnitude = static_cast<std::uint64_t>(c < 0 ? -c : c);
  const auto level = static_cast<std::int32_t>(
      std::min<std::uint64_t>(1023, (magnitude * reciprocal + (1u << 27)) >> 28));
  return static_cast<std::int16_t>(c < 0 ? -level : level);
}

// Natural-order mask of non-zero levels -> zigzag-order mask.
inline std::uint64_t to_zigzag_mask(std::uint64_t natural) {
  std::uint64_t z = 0;
  while (natural != 0) {
    z |= std::uint64_t{1} << kNaturalToZigzag[static_cast<unsigned>(std::countr_zero(natural))];
    natural &= natural - 1;
  }
  return z;
}

// A level (or the difference of two DC levels) as the coder puts it: above the low 4 bits its
// magnitude bits (the low bits of the level, one's complement for a negative one, Annex F.1.2.1),
// in the low 4 bits their count (the level's magnitude category).
constexpr std::uint16_t coded_level(std::int32_t level) {
  const auto a = static_cast<std::uint32_t>(level < 0 ? -level : level);
  const auto size = static_cast<std::uint32_t>(std::bit_width(a));
  const std::uint32_t bits =
      static_cast<std::uint32_t>(level < 0 ? level - 1 : level) & ((std::uint32_t{1} << size) - 1);
  return static_cast<std::uint16_t>((bits << 4) | size);
}

// coded_level of every level and DC difference (-2047..2047), looked up by the coder: one load
// instead of an absolute value, a leading-zero count and a mask per non-zero level.
constexpr std::int32_t kMaxDifference = 2047;
constexpr auto kCodedLevels = [] {
  std::array<std::uint16_t, 2 * kMaxDifference + 1> t{};
  for (std::int32_t v = -kMaxDifference; v <= kMaxDifference; ++v)
    t[static_cast<std::size_t>(v + kMaxDifference)] = coded_level(v);
  return t;
}();

// DCT and quantisation of the 8x8 block at `src` (row stride `stride`): the levels in natural
// order, where zero AC levels may be left unwritten (the coder reads only those the mask names).
// Returns the zigzag-order mask of the non-zero levels.
std::uint64_t transform_block_scalar(const std::int16_t* src, std::size_t stride,
                                     const std::uint32_t* reciprocal, std::int16_t* levels) {
  std::int32_t d[64];
  for (std::size_t r = 0; r < 8; ++r) {
    for (std::size_t c = 0; c < 8; ++c) d[r * 8 + c] = src[r * stride + c];
  }
  for (std::size_t r = 0; r < 8; ++r) dct_pass<true>(d + r * 8, 1);
  for (std::size_t c = 0; c < 8; ++c) dct_pass<false>(d + c, 8);
  std::uint64_t natural = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    levels[i] = quantise(d[i], reciprocal[i]);
    natural |= std::uint64_t{levels[i] != 0} << i;
  }
  return to_zigzag_mask(natural);
}

void transform_pair_scalar(const std::int16_t* a, std::size_t stride_a, const std::int16_t* b,
                           std::size_t stride_b, const Quantiser& quantiser, std::int16_t* levels_a,
                           std::int16_t* levels_b, std::uint64_t* masks) {
  masks[0] = transform_block_scalar(a, stride_a, quantiser.reciprocal.data(), levels_a);
  masks[1] = transform_block_scalar(b, stride_b, quantiser.reciprocal.data(), levels_b);
}

#ifdef KESU_JPEG_X86

#define KESU_AVX2 __attribute__((target("avx2")))

// The short fixed loops of the AVX2 kernels carry `#pragma GCC unroll`: at -O2 GCC keeps them as
// loops, and the arrays of vectors they index then go through the stack instead of registers.

// Sixteen 32-bit values to sixteen saturated 16-bit ones, in order.
KESU_AVX2 inline void store_packed(std::int16_t* dst, __m256i a, __m256i b) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                      _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
}

// Level-shifted Y and centred Cb, Cr of the eight RGBA pixels at `rgba`, one per 32-bit lane.
struct Ycc8 {
  __m256i y, cb, cr;
};
KESU_AVX2 inline Ycc8 convert8_avx2(const std::uint8_t* rgba) {
  // With the coefficients of each row summing to 65536 (Y) or 0 (Cb, Cr), every product can be
  // taken against differences from G, which fit the signed 16-bit pairs of vpmaddwd exactly.
  const __m256i byte = _mm256_set1_epi32(0xFF), low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i coef_y = _mm256_set1_epi32(static_cast<int>((7471u << 16) | 19595u));
  const __m256i coef_cb =
      _mm256_set1_epi32(static_cast<int>((0x8000u << 16) | static_cast<std::uint16_t>(-11059)));
  const __m256i coef_cr = _mm256_set1_epi32(static_cast<int>(
      (static_cast<std::uint32_t>(static_cast<std::uint16_t>(-5329)) << 16) | 0x8000u));
  const __m256i half = _mm256_set1_epi32(32768), c128 = _mm256_set1_epi32(128),
                zero = _mm256_setzero_si256();
  const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgba));
  const __m256i r = _mm256_and_si256(p, byte);
  const __m256i g = _mm256_and_si256(_mm256_srli_epi32(p, 8), byte);
  const __m256i b = _mm256_and_si256(_mm256_srli_epi32(p, 16), byte);
  const __m256i rg = _mm256_sub_epi32(r, g), bg = _mm256_sub_epi32(b, g);
  const __m256i rg_lo = _mm256_and_si256(rg, low16), bg_hi = _mm256_slli_epi32(bg, 16);
  const __m256i pair_y = _mm256_or_si256(rg_lo, bg_hi);
  const __m256i pair_cb = _mm256_or_si256(rg_lo, _mm256_slli_epi32(_mm256_sub_epi32(zero, bg), 16));
  const __m256i pair_cr =
      _mm256_or_si256(_mm256_and_si256(_mm256_sub_epi32(zero, rg), low16), bg_hi);
  return {
      _mm256_sub_epi32(
          _mm256_add_epi32(
              _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pair_y, coef_y), half), 16), g),
          c128),
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pair_cb, coef_cb), half), 16),
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pair_cr, coef_cr), half), 16)};
}

KESU_AVX2 void convert_row_avx2(const std::uint8_t* rgba, std::uint32_t n, std::int16_t* y,
                                std::int16_t* cb, std::int16_t* cr) {
  std::uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const Ycc8 a = convert8_avx2(rgba + 4 * i), b = convert8_avx2(rgba + 4 * (i + 8));
    store_packed(y + i, a.y, b.y);
    store_packed(cb + i, a.cb, b.cb);
    store_packed(cr + i, a.cr, b.cr);
  }
  convert_row_scalar(rgba + 4 * i, n - i, y + i, cb + i, cr + i);
}

// The rounded averages of horizontal neighbours of two rows' sums s0 (pixels 0..7) and s1 (8..15),
// in pixel order: vphaddd pairs them within 128-bit lanes.
KESU_AVX2 inline __m256i average_pairs(__m256i s0, __m256i s1) {
  const __m256i pairs = _mm256_permute4x64_epi64(_mm256_hadd_epi32(s0, s1), 0xD8);
  return _mm256_srai_epi32(_mm256_add_epi32(pairs, _mm256_set1_epi32(2)), 2);
}

// Two image rows of n pixels (a multiple of 32) to their Y rows and one row of 2x2 chroma
// averages: convert_row twice and downsample, without the full-resolution chroma rows.
KESU_AVX2 void convert_pair_420_avx2(const std::uint8_t* rgba0, const std::uint8_t* rgba1,
                                     std::uint32_t n, std::int16_t* y0, std::int16_t* y1,
                                     std::int16_t* cb, std::int16_t* cr) {
  for (std::uint32_t i = 0; i < n; i += 32) {
    __m256i cb_sum[4], cr_sum[4];
#pragma GCC unroll 8
    for (std::size_t q = 0; q < 4; q += 2) {
      const std::uint32_t at = i + 8 * static_cast<std::uint32_t>(q);
      const Ycc8 a0 = convert8_avx2(rgba0 + 4 * at), a1 = convert8_avx2(rgba0 + 4 * (at + 8));
      const Ycc8 b0 = convert8_avx2(rgba1 + 4 * at), b1 = convert8_avx2(rgba1 + 4 * (at + 8));
      store_packed(y0 + at, a0.y, a1.y);
      store_packed(y1 + at, b0.y, b1.y);
      cb_sum[q] = _mm256_add_epi32(a0.cb, b0.cb);
      cb_sum[q + 1] = _mm256_add_epi32(a1.cb, b1.cb);
      cr_sum[q] = _mm256_add_epi32(a0.cr, b0.cr);
      cr_sum[q + 1] = _mm256_add_epi32(a1.cr, b1.cr);
    }
    store_packed(cb + i / 2, average_pairs(cb_sum[0], cb_sum[1]),
                 average_pairs(cb_sum[2], cb_sum[3]));
    store_packed(cr + i / 2, average_pairs(cr_sum[0], cr_sum[1]),
                 average_pairs(cr_sum[2], cr_sum[3]));
  }
}

KESU_AVX2 void downsample_avx2(const std::int16_t* a, const std::int16_t* b, std::uint32_t n_out,
                               std::int16_t* out) {
  const __m256i ones = _mm256_set1_epi16(1), two = _mm256_set1_epi32(2);
  std::uint32_t i = 0;
  for (; i + 16 <= n_out; i += 16) {
    const __m256i s0 =
        _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * i)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * i)));
    const __m256i s1 =
        _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * i + 16)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * i + 16)));
    const __m256i m0 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(s0, ones), two), 2);
    const __m256i m1 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(s1, ones), two), 2);
    store_packed(out + i, m0, m1);
  }
  downsample_scalar(a + 2 * i, b + 2 * i, n_out - i, out + i);
}

// Eight rows of eight 16-bit values in each 128-bit half, transposed within the halves: two
// blocks side by side stay side by side.
KESU_AVX2 inline void transpose8x16(__m256i* r) {
  const __m256i t0 = _mm256_unpacklo_epi16(r[0], r[1]), t1 = _mm256_unpackhi_epi16(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi16(r[2], r[3]), t3 = _mm256_unpackhi_epi16(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi16(r[4], r[5]), t5 = _mm256_unpackhi_epi16(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi16(r[6], r[7]), t7 = _mm256_unpackhi_epi16(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
  r[0] = _mm256_unpacklo_epi64(u0, u4);
  r[1] = _mm256_unpackhi_epi64(u0, u4);
  r[2] = _mm256_unpacklo_epi64(u1, u5);
  r[3] = _mm256_unpackhi_epi64(u1, u5);
  r[4] = _mm256_unpacklo_epi64(u2, u6);
  r[5] = _mm256_unpackhi_epi64(u2, u6);
  r[6] = _mm256_unpacklo_epi64(u3, u7);
  r[7] = _mm256_unpackhi_epi64(u3, u7);
}

// The 32-bit sums a * ca + b * cb of the 16-bit lanes of a and b, in two halves (lanes 0..3 and
// 4..7 of each 128-bit half); vpmaddwd multiplies and adds the interleaved pairs at once.
struct Wide {
  __m256i lo, hi;
};
KESU_AVX2 inline Wide interleave(__m256i a, __m256i b) {
  return {_mm256_unpacklo_epi16(a, b), _mm256_unpackhi_epi16(a, b)};
}
// ca and cb fit 16 bits.
KESU_AVX2 inline Wide madd(Wide ab, std::int32_t ca, std::int32_t cb) {
  const __m256i k = _mm256_set1_epi32(
      static_cast<int>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(cb)) << 16) |
                       static_cast<std::uint16_t>(ca)));
  return {_mm256_madd_epi16(ab.lo, k), _mm256_madd_epi16(ab.hi, k)};
}
KESU_AVX2 inline Wide operator+(Wide x, Wide y) {
  return {_mm256_add_epi32(x.lo, y.lo), _mm256_add_epi32(x.hi, y.hi)};
}
// (x + 2^(shift - 1)) >> shift, back to 16-bit lanes in their order.
template <int kShift>
KESU_AVX2 inline __m256i descale(Wide x) {
  const __m256i round = _mm256_set1_epi32(1 << (kShift - 1));
  return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(x.lo, round), kShift),
                            _mm256_srai_epi32(_mm256_add_epi32(x.hi, round), kShift));
}

// The scalar dct_pass on sixteen 16-bit lanes. Every product and every sum of products is taken
// in 32 bits by vpmaddwd, with the rotations regrouped so that each output is a sum of two such
// pairs: the same integers as the scalar pass. The 16-bit sums fit: inputs are within -128..128,
// so the first pass gives at most 4096 in magnitude, and in the second tmp10 and tmp11 reach
// 16384 (all inputs 128) while their sum (32768 then) is taken in 32 bits.
template <bool kFirst>
KESU_AVX2 inline void dct_pass16(__m256i* d) {
  constexpr int kShift = kFirst ? 11 : 15;
  const __m256i tmp0 = _mm256_add_epi16(d[0], d[7]), tmp7 = _mm256_sub_epi16(d[0], d[7]);
  const __m256i tmp1 = _mm256_add_epi16(d[1], d[6]), tmp6 = _mm256_sub_epi16(d[1], d[6]);
  const __m256i tmp2 = _mm256_add_epi16(d[2], d[5]), tmp5 = _mm256_sub_epi16(d[2], d[5]);
  const __m256i tmp3 = _mm256_add_epi16(d[3], d[4]), tmp4 = _mm256_sub_epi16(d[3], d[4]);
  const __m256i tmp10 = _mm256_add_epi16(tmp0, tmp3), tmp13 = _mm256_sub_epi16(tmp0, tmp3);
  const __m256i tmp11 = _mm256_add_epi16(tmp1, tmp2), tmp12 = _mm256_sub_epi16(tmp1, tmp2);
  if constexpr (kFirst) {
    d[0] = _mm256_slli_epi16(_mm256_add_epi16(tmp10, tmp11), 2);
    d[4] = _mm256_slli_epi16(_mm256_sub_epi16(tmp10, tmp11), 2);
  } else {
    const Wide t = interleave(tmp10, tmp11);
    d[0] = descale<2>(madd(t, 1, 1));
    d[4] = descale<2>(madd(t, 1, -1));
  }
  // z1 = (tmp12 + tmp13) * F0541 folded into each output.
  const Wide even = interleave(tmp13, tmp12);
  d[2] = descale<kShift>(madd(even, kF0541 + kF0765, kF0541));
  d[6] = descale<kShift>(madd(even, kF0541, kF0541 - kF1847));
  // z5 = (z3 + z4) * F1175 with z3 = tmp4 + tmp6, z4 = tmp5 + tmp7, folded into the o3 and o4
  // terms; o1 and o2 folded into the tmp4/tmp7 and tmp5/tmp6 pairs.
  const Wide z = interleave(_mm256_add_epi16(tmp4, tmp6), _mm256_add_epi16(tmp5, tmp7));
  const Wide o3 = madd(z, kF1175 - kF1961, kF1175), o4 = madd(z, kF1175, kF1175 - kF0390);
  const Wide p47 = interleave(tmp4, tmp7), p56 = interleave(tmp5, tmp6);
  d[7] = descale<kShift>(madd(p47, kF0298 - kF0899, -kF0899) + o3);
  d[1] = descale<kShift>(madd(p47, -kF0899, kF1501 - kF0899) + o4);
  d[5] = descale<kShift>(madd(p56, kF2053 - kF2562, -kF2562) + o4);
  d[3] = descale<kShift>(madd(p56, -kF2562, kF3072 - kF2562) + o3);
}

// Byte shuffle controls: for zigzag positions [32 * half, 32 * half + 32), the byte of natural
// quarter q (levels 16q..16q+15) each position takes, 0x80 (nothing) where it lies elsewhere.
alignas(32) constexpr auto kZigzagShuffle = [] {
  std::array<std::array<std::array<std::uint8_t, 32>, 4>, 2> t{};
  for (std::size_t k = 0; k < 64; ++k) {
    const std::size_t n = kZigzag[k];
    for (std::size_t q = 0; q < 4; ++q)
      t[k / 32][q][k % 32] = n / 16 == q ? static_cast<std::uint8_t>(n % 16) : 0x80;
  }
  return t;
}();

// The zigzag-order mask of the non-zero levels of one block from its four quarters (levels
// 16q..16q+15, one byte each, 0xFF where the level is zero) in both 128-bit halves of `quarters`.
KESU_AVX2 inline std::uint64_t zigzag_mask(const __m256i* quarters) {
  std::uint64_t zeros = 0;
#pragma GCC unroll 8
  for (std::size_t half = 0; half < 2; ++half) {
    __m256i z = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (std::size_t q = 0; q < 4; ++q) {
      const __m256i control =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(kZigzagShuffle[half][q].data()));
      z = _mm256_or_si256(z, _mm256_shuffle_epi8(quarters[q], control));
    }
    zeros |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(z))} << (32 * half);
  }
  return ~zeros;
}

KESU_AVX2 inline __m256i row16(const std::array<std::uint16_t, 128>& table, std::size_t v) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(table.data() + 16 * v));
}

// Two blocks at once, block a in the low 128-bit half of every vector and block b in the high
// one, in 16-bit lanes throughout (twice the lanes of 32-bit ones); the levels and masks of
// transform_block_scalar for each.
KESU_AVX2 void transform_pair_avx2(const std::int16_t* a, std::size_t stride_a,
                                   const std::int16_t* b, std::size_t stride_b,
                                   const Quantiser& quantiser, std::int16_t* levels_a,
                                   std::int16_t* levels_b, std::uint64_t* masks) {
  __m256i d[8];
  const __m256i first = _mm256_inserti128_si256(_mm256_set1_epi16(a[0]), _mm_set1_epi16(b[0]), 1);
  __m256i differs = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (std::size_t r = 0; r < 8; ++r) {
    d[r] = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + r * stride_a))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + r * stride_b)), 1);
    differs = _mm256_or_si256(differs, _mm256_xor_si256(d[r], first));
  }
  if (_mm256_testz_si256(differs, differs)) {
    // Two flat blocks (common on screens): the integer DCT gives exactly 64 * value as DC and
    // zero elsewhere, so only the DC levels need computing.
    levels_a[0] = quantise(64 * std::int32_t{a[0]}, quantiser.reciprocal[0]);
    levels_b[0] = quantise(64 * std::int32_t{b[0]}, quantiser.reciprocal[0]);
    masks[0] = levels_a[0] != 0 ? 1u : 0u;
    masks[1] = levels_b[0] != 0 ? 1u : 0u;
    return;
  }
  transpose8x16(d);  // lane = row: the row pass runs on all rows at once
  dct_pass16<true>(d);
  transpose8x16(d);  // lane = column
  dct_pass16<false>(d);
  // Quantise (see Quantiser): n = |c| + 4 q, t = n * magic >> 16, level = (t + (n - t) / 2) >>
  // (l - 1), capped at 1023 and given the sign of c.
  const __m256i cap = _mm256_set1_epi16(1023);
  __m256i levels[8];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < 8; ++v) {
    const __m256i n = _mm256_add_epi16(_mm256_abs_epi16(d[v]), row16(quantiser.half, v));
    const __m256i t = _mm256_mulhi_epu16(n, row16(quantiser.magic, v));
    const __m256i u = _mm256_add_epi16(t, _mm256_srli_epi16(_mm256_sub_epi16(n, t), 1));
    levels[v] = _mm256_sign_epi16(
        _mm256_min_epu16(_mm256_mulhi_epu16(u, row16(quantiser.scale, v)), cap), d[v]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels_a + 8 * v),
                     _mm256_castsi256_si128(levels[v]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels_b + 8 * v),
                     _mm256_extracti128_si256(levels[v], 1));
  }
  // One byte per level, natural order (saturation keeps zero and non-zero apart), 0xFF where the
  // level is zero: each vector holds one quarter of block a in its low half and the same quarter
  // of block b in its high half. Then put in zigzag order by byte shuffles, each quarter
  // contributing the bytes it holds.
  const __m256i zero = _mm256_setzero_si256();
  __m256i quarters_a[4], quarters_b[4];
#pragma GCC unroll 8
  for (std::size_t q = 0; q < 4; ++q) {
    const __m256i z = _mm256_cmpeq_epi8(_mm256_packs_epi16(levels[2 * q], levels[2 * q + 1]), zero);
    quarters_a[q] = _mm256_permute2x128_si256(z, z, 0x00);
    quarters_b[q] = _mm256_permute2x128_si256(z, z, 0x11);
  }
  masks[0] = zigzag_mask(quarters_a);
  masks[1] = zigzag_mask(quarters_b);
}

#endif  // KESU_JPEG_X86

struct Job;
struct Scratch;
class BitWriter;

struct Kernels {
  void (*encode_segment)(const Job&, std::uint32_t, std::uint32_t, Scratch&, BitWriter&);
  void (*convert_row)(const std::uint8_t*, std::uint32_t, std::int16_t*, std::int16_t*,
                      std::int16_t*);
  void (*downsample)(const std::int16_t*, const std::int16_t*, std::uint32_t, std::int16_t*);
  // Optional (null: convert_row and downsample): convert_row of two rows and downsample at once
  // for a multiple of 32 pixels.
  void (*convert_pair_420)(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::int16_t*,
                           std::int16_t*, std::int16_t*, std::int16_t*);
  // Two blocks (a, b) with one table: levels into two arrays, masks into masks[0] and masks[1].
  void (*transform_pair)(const std::int16_t*, std::size_t, const std::int16_t*, std::size_t,
                         const Quantiser&, std::int16_t*, std::int16_t*, std::uint64_t*);
};

void encode_segment_portable(const Job& job, std::uint32_t first, std::uint32_t last, Scratch& s,
                             BitWriter& w);
#ifdef KESU_JPEG_X86
void encode_segment_bmi(const Job& job, std::uint32_t first, std::uint32_t last, Scratch& s,
                        BitWriter& w);
#endif

#ifdef KESU_JPEG_X86
// LZCNT is read from CPUID directly: not every compiler's __builtin_cpu_supports knows it.
bool cpu_has_lzcnt() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0;
}
#endif

bool cpu_has_avx2() {
#ifdef KESU_JPEG_X86
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                          __builtin_cpu_supports("bmi2") && cpu_has_lzcnt();
  return has;
#else
  return false;
#endif
}

Kernels select_kernels(bool allow_simd) {
#ifdef KESU_JPEG_X86
  if (allow_simd && cpu_has_avx2())
    return {encode_segment_bmi, convert_row_avx2, downsample_avx2, convert_pair_420_avx2,
            transform_pair_avx2};
#endif
  (void)allow_simd;
  return {encode_segment_portable, convert_row_scalar, downsample_scalar, nullptr,
          transform_pair_scalar};
}

// ---------------------------------------------------------------------------------------------
// Working memory.

// Elements that are always written before they are read: allocated without zero-filling, and
// kept by an Encoder from one image to the next.
template <class T>
class RawArray {
 public:
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

  // Room for at least n elements; the contents are not kept.
  void fit(std::size_t n) {
    if (n > size_) {
      data_.reset();
      data_ = std::make_unique_for_overwrite<T[]>(n);
      size_ = n;
    }
  }
  // Room for n elements, the first `keep` of them kept.
  void grow(std::size_t n, std::size_t keep) {
    auto bigger = std::make_unique_for_overwrite<T[]>(n);
    if (keep != 0) std::memcpy(bigger.get(), data_.get(), keep * sizeof(T));
    data_ = std::move(bigger);
    size_ = n;
  }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Entropy-coded output.

// Worst case of one MCU: six blocks of (27 + 63 * 26 + 4) bits, every byte stuffed, plus the
// bytes still waiting in the accumulator.
constexpr std::size_t kMcuWorstCase = 6 * 2 * 210 + 64;

// The hot state of the bit output: where the next byte goes and the bits not yet written.
// The coder works on a copy held in registers for one MCU at a time (through the BitWriter
// every store of a byte would make the compiler reload the state from memory).
struct BitCursor {
  std::uint8_t* p;
  std::uint64_t acc;  // the low 64 - `free` bits are pending; the bits above them are stale
  unsigned free;      // 0..64

  // `bits` holds exactly `length` (1..32) significant bits. The caller has reserved the room.
  //
  // Bits gather in the 64-bit accumulator and go out as one whole word when it is full: most
  // puts are a shift and an or, and the byte order swap and the check for 0xFF bytes (each
  // needs a 0x00 stuffed after it) are paid once per eight bytes instead of on every symbol.
  [[gnu::always_inline]] inline void put(std::uint32_t bits, unsigned length) {
    if (length <= free) [[likely]] {
      acc = (acc << length) | bits;
      free -= length;
      return;
    }
    // free < length <= 32 here, so neither shift reaches 64.
    const unsigned rest = length - free;
    write_word((acc << free) | (bits >> rest));
    acc = bits;  // its top bits, just written, are stale now
    free = 64 - rest;
  }

  // The pending bits, padded with 1 bits to a whole byte, written out.
  void flush_to_byte() {
    const unsigned pending = 64 - free;
    if (pending % 8 != 0) put((1u << (8 - pending % 8)) - 1, 8 - pending % 8);
    if (free < 64) p = write_stuffed(p, acc << free, (64 - free) / 8);
    free = 64;
  }

  [[gnu::always_inline]] inline void write_word(std::uint64_t word) {
    const std::uint64_t big = std::byteswap(word);
    std::memcpy(p, &big, 8);
    if (((~word - 0x0101010101010101u) & word & 0x8080808080808080u) != 0) [[unlikely]] {
      p = write_stuffed(p, word, 8);
    } else {
      p += 8;
    }
  }

  // The first `bytes` bytes of `top` (from its top), each 0xFF followed by 0x00. Inline (a call
  // would clobber the registers the coder's loop lives in) and not a member (the cursor's
  // address would keep it out of registers).
  [[gnu::always_inline]] static inline std::uint8_t* write_stuffed(std::uint8_t* p,
                                                                   std::uint64_t top,
                                                                   unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) {
      const auto b = static_cast<std::uint8_t>(top >> (56 - 8 * i));
      *p++ = b;
      if (b == 0xFF) *p++ = 0x00;
    }
    return p;
  }
};

// Writes from the start of `buf`, which it grows when needed (and which keeps that size).
class BitWriter {
 public:
  BitWriter(RawArray<std::uint8_t>& buf, std::size_t initial) : buf_(&buf) {
    buf_->fit(std::max<std::size_t>(initial, kMcuWorstCase));
    data_ = buf_->data();
    c_ = {data_, 0, 64};
  }

  // Before each MCU: room for its worst case, growing when needed, and the cursor to write it
  // with; `close_mcu` takes the cursor back.
  [[gnu::always_inline]] inline BitCursor open_mcu() {
    reserve(kMcuWorstCase);
    return c_;
  }
  [[gnu::always_inline]] inline void close_mcu(const BitCursor& c) { c_ = c; }

  // Room for `room` more bytes.
  void reserve(std::size_t room) {
    if (buf_->size() - pos() < room) grow(room);
  }

  void append(std::span<const std::uint8_t> bytes) {
    reserve(bytes.size());
    std::memcpy(c_.p, bytes.data(), bytes.size());
    c_.p += bytes.size();
  }

  // Fills the last partial byte with 1 bits and writes out every pending bit (at most eight
  // bytes and one word, each byte possibly stuffed).
  void pad_to_byte() {
    reserve(32);
    c_.flush_to_byte();
  }

  std::span<const std::uint8_t> bytes() const { return {data_, pos()}; }

 private:
  std::size_t pos() const { return static_cast<std::size_t>(c_.p - data_); }
  void grow(std::size_t room) {
    const std::size_t at = pos();
    buf_->grow(std::max(buf_->size() * 2, at + room), at);
    data_ = buf_->data();
    c_.p = data_ + at;
  }

  RawArray<std::uint8_t>* buf_;
  std::uint8_t* data_ = nullptr;
  BitCursor c_{};
};

[[gnu::always_inline]] inline void put_symbol(BitCursor& w, std::uint64_t entry,
                                              std::uint32_t bits = 0) {
  w.put(static_cast<std::uint32_t>(entry >> 8) | bits, static_cast<unsigned>(entry & 0xFF));
}

[[gnu::always_inline]] inline void encode_block(BitCursor& w, const std::int16_t* levels,
                                                std::uint64_t zigzag_mask, std::int32_t& predictor,
                                                const HuffmanCodes& dc, const HuffmanCodes& ac) {
  // Indexed by the signed level itself: no offset to add and sign-extend per level.
  const std::uint16_t* coded_levels = kCodedLevels.data() + kMaxDifference;
  const std::uint32_t difference = coded_levels[levels[0] - predictor];
  put_symbol(w, dc.entry[difference & 15], difference >> 4);
  predictor = levels[0];
  // The AC positions one by one, lowest first: clearing the lowest set bit is the only work that
  // carries from one level to the next.
  std::uint64_t m = zigzag_mask & ~std::uint64_t{1};
  unsigned last = 0;
  while (m != 0) {
    const auto pos = static_cast<unsigned>(std::countr_zero(m));
    m &= m - 1;
    unsigned run = pos - last - 1;
    for (; run >= 16; run -= 16) put_symbol(w, ac.entry[0xF0]);
    const std::uint32_t c = coded_levels[levels[kZigzag[pos]]];
    put_symbol(w, ac.entry[(run << 4) | (c & 15)], c >> 4);
    last = pos;
  }
  if (last != 63) put_symbol(w, ac.entry[0x00]);
}

// ---------------------------------------------------------------------------------------------
// Geometry and the work of one run of MCU rows.

struct Plan {
  std::uint32_t width = 0, height = 0;
  bool subsample = false;
  std::uint32_t mcu = 8;             // MCU size in pixels
  std::uint32_t cols = 0, rows = 0;  // C and R
  std::uint32_t plane_width = 0;     // cols * mcu
  unsigned blocks = 3;               // blocks per MCU
};

Plan make_plan(std::uint32_t width, std::uint32_t height, bool subsample) {
  Plan p;
  p.width = width;
  p.height = height;
  p.subsample = subsample;
  p.mcu = subsample ? 16 : 8;
  p.cols = (width + p.mcu - 1) / p.mcu;
  p.rows = (height + p.mcu - 1) / p.mcu;
  p.plane_width = p.cols * p.mcu;
  p.blocks = subsample ? 6 : 3;
  return p;
}

struct Job {
  const std::uint8_t* rgba;
  const Plan& plan;
  const Tables& tables;
  Kernels kernels;
};

// Per-thread working memory for one MCU row. Every element is written before it is read.
struct Scratch {
  void fit(const Plan& p) {
    const std::size_t plane = std::size_t{p.mcu} * p.plane_width;
    y.fit(plane);
    // Subsampled chroma passes through full resolution for two rows at a time.
    const std::size_t chroma = p.subsample ? std::size_t{2} * p.plane_width : plane;
    cb.fit(chroma);
    cr.fit(chroma);
    if (p.subsample) {
      cb_half.fit(std::size_t{8} * (p.plane_width / 2));
      cr_half.fit(std::size_t{8} * (p.plane_width / 2));
    }
  }
  RawArray<std::int16_t> y, cb, cr, cb_half, cr_half;
  // The chroma planes the blocks are cut from (the halved ones with subsampling).
  const std::int16_t* chroma_cb = nullptr;
  const std::int16_t* chroma_cr = nullptr;
  std::size_t chroma_stride = 0;
};

// The quantised levels of one MCU (natural order, block after block, as the transform leaves
// them) and the zigzag-order masks of their non-zero levels.
struct McuLevels {
  alignas(32) std::array<std::int16_t, 6 * 64> levels;
  std::array<std::uint64_t, 6> masks;
};

void replicate_tail(std::int16_t* row, std::uint32_t from, std::uint32_t to) {
  std::fill(row + from, row + to, row[from - 1]);
}

// Colour conversion and subsampling of MCU row `mcu_row`.
// Image row `image_row` (a row below the image repeats the last one) from pixel `from` on, to
// Y, Cb and Cr at full resolution; the plane's padding repeats the last pixel.
void convert_row_from(const Job& job, std::uint32_t image_row, std::uint32_t from, std::int16_t* y,
                      std::int16_t* cb, std::int16_t* cr) {
  const Plan& p = job.plan;
  const std::uint32_t row = std::min(image_row, p.height - 1);
  job.kernels.convert_row(job.rgba + (std::size_t{row} * p.width + from) * 4, p.width - from,
                          y + from, cb + from, cr + from);
  if (p.width < p.plane_width) {
    replicate_tail(y, p.width, p.plane_width);
    replicate_tail(cb, p.width, p.plane_width);
    replicate_tail(cr, p.width, p.plane_width);
  }
}

void prepare_mcu_row(const Job& job, std::uint32_t mcu_row, Scratch& s) {
  const Plan& p = job.plan;
  const std::size_t pw = p.plane_width;
  const std::uint32_t y0 = mcu_row * p.mcu;
  if (!p.subsample) {
    for (std::uint32_t r = 0; r < p.mcu; ++r)
      convert_row_from(job, y0 + r, 0, s.y.data() + r * pw, s.cb.data() + r * pw,
                       s.cr.data() + r * pw);
    s.chroma_cb = s.cb.data();
    s.chroma_cr = s.cr.data();
    s.chroma_stride = pw;
    return;
  }
  // Each pair of rows gives one row of 2x2 chroma averages. The fused kernel takes whole groups
  // of 32 pixels, leaving at least the last pixel (which the padding repeats) to the row kernel
  // and the full-resolution chroma rows.
  const std::size_t hw = pw / 2;
  const std::uint32_t fused = job.kernels.convert_pair_420 ? (p.width - 1) / 32 * 32 : 0;
  const auto rest = static_cast<std::uint32_t>((pw - fused) / 2);
  for (std::uint32_t r = 0; r < 8; ++r) {
    const std::uint32_t a = std::min(y0 + 2 * r, p.height - 1),
                        b = std::min(y0 + 2 * r + 1, p.height - 1);
    std::int16_t* ya = s.y.data() + 2 * r * pw;
    std::int16_t* yb = ya + pw;
    std::int16_t* cb_half = s.cb_half.data() + r * hw;
    std::int16_t* cr_half = s.cr_half.data() + r * hw;
    if (fused != 0) {
      job.kernels.convert_pair_420(job.rgba + std::size_t{a} * p.width * 4,
                                   job.rgba + std::size_t{b} * p.width * 4, fused, ya, yb, cb_half,
                                   cr_half);
    }
    convert_row_from(job, a, fused, ya, s.cb.data(), s.cr.data());
    convert_row_from(job, b, fused, yb, s.cb.data() + pw, s.cr.data() + pw);
    job.kernels.downsample(s.cb.data() + fused, s.cb.data() + pw + fused, rest,
                           cb_half + fused / 2);
    job.kernels.downsample(s.cr.data() + fused, s.cr.data() + pw + fused, rest,
                           cr_half + fused / 2);
  }
  s.chroma_cb = s.cb_half.data();
  s.chroma_cr = s.cr_half.data();
  s.chroma_stride = hw;
}

// DCT and quantisation of MCU `c` of the prepared row, just before it is coded, so that its
// levels are still in the first-level cache when the coder reads them.
void transform_mcu(const Job& job, const Scratch& s, std::uint32_t c, McuLevels& out) {
  const Plan& p = job.plan;
  const std::size_t pw = p.plane_width;
  const Quantiser& lum = job.tables.quantiser[0];
  const Quantiser& chroma = job.tables.quantiser[1];
  std::int16_t* levels = out.levels.data();
  std::uint64_t* masks = out.masks.data();
  auto transform = job.kernels.transform_pair;
  const std::size_t at = std::size_t{c} * 8;
  if (p.subsample) {
    const std::int16_t* y = s.y.data() + std::size_t{c} * 16;
    transform(y, pw, y + 8, pw, lum, levels, levels + 64, masks);
    transform(y + 8 * pw, pw, y + 8 * pw + 8, pw, lum, levels + 128, levels + 192, masks + 2);
    transform(s.chroma_cb + at, s.chroma_stride, s.chroma_cr + at, s.chroma_stride, chroma,
              levels + 256, levels + 320, masks + 4);
  } else {
    // Three blocks: Y goes through as a pair with itself (its second mask is overwritten next).
    const std::int16_t* y = s.y.data() + at;
    transform(y, pw, y, pw, lum, levels, levels, masks);
    transform(s.chroma_cb + at, s.chroma_stride, s.chroma_cr + at, s.chroma_stride, chroma,
              levels + 64, levels + 128, masks + 1);
  }
}

// Encodes MCU rows [first, last) as one entropy-coded segment (fresh predictors, byte-padded).
// Compiled twice: for any x86-64 and, where the processor has them, with BMI and LZCNT, which
// the bit gathering of the Huffman coder uses on every level.
[[gnu::always_inline]] inline void encode_segment_body(const Job& job, std::uint32_t first,
                                                       std::uint32_t last, Scratch& s,
                                                       BitWriter& w) {
  const Plan& p = job.plan;
  const Tables& t = job.tables;
  std::array<std::int32_t, 3> predictor{};
  McuLevels mcu;
  for (std::uint32_t row = first; row < last; ++row) {
    prepare_mcu_row(job, row, s);
    for (std::uint32_t c = 0; c < p.cols; ++c) {
      transform_mcu(job, s, c, mcu);
      BitCursor cursor = w.open_mcu();
      for (unsigned b = 0; b < p.blocks; ++b) {
        const unsigned component = b + 3 < p.blocks ? 0 : b + 3 - p.blocks;
        const unsigned table = component == 0 ? 0 : 1;
        encode_block(cursor, mcu.levels.data() + 64 * b, mcu.masks[b], predictor[component],
                     t.dc[table], t.ac[table]);
      }
      w.close_mcu(cursor);
    }
  }
  w.pad_to_byte();
}

void encode_segment_portable(const Job& job, std::uint32_t first, std::uint32_t last, Scratch& s,
                             BitWriter& w) {
  encode_segment_body(job, first, last, s, w);
}

#ifdef KESU_JPEG_X86
__attribute__((target("avx2,bmi,bmi2,lzcnt"))) void encode_segment_bmi(const Job& job,
                                                                       std::uint32_t first,
                                                                       std::uint32_t last,
                                                                       Scratch& s, BitWriter& w) {
  encode_segment_body(job, first, last, s, w);
}
#endif

void encode_segment(const Job& job, std::uint32_t first, std::uint32_t last, Scratch& s,
                    BitWriter& w) {
  job.kernels.encode_segment(job, first, last, s, w);
}

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::vector<std::uint8_t> build_header(const Plan& p, const Tables& t,
                                       std::uint32_t restart_interval) {
  std::vector<std::uint8_t> h;
  h.reserve(700);
  h.insert(h.end(), {0xFF, 0xD8});
  h.insert(h.end(), {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00,
                     0x01, 0x00, 0x01, 0x00, 0x00});
  for (std::uint8_t id = 0; id < 2; ++id) {
    h.insert(h.end(), {0xFF, 0xDB, 0x00, 67, id});
    for (std::size_t k = 0; k < 64; ++k) h.push_back(t.quant[id][kZigzag[k]]);
  }
  h.insert(h.end(), {0xFF, 0xC0, 0x00, 17, 8});
  put16(h, p.height);
  put16(h, p.width);
  h.insert(h.end(),
           {3, 1, static_cast<std::uint8_t>(p.subsample ? 0x22 : 0x11), 0, 2, 0x11, 1, 3, 0x11, 1});
  const std::pair<std::uint8_t, const HuffmanTableDef*> dht[] = {{0x00, &kDcLuminance},
                                                                 {0x10, &kAcLuminance},
                                                                 {0x01, &kDcChrominance},
                                                                 {0x11, &kAcChrominance}};
  for (const auto& [id, def] : dht) {
    h.insert(h.end(), {0xFF, 0xC4});
    put16(h, 19 + static_cast<std::uint32_t>(def->values.size()));
    h.push_back(id);
    h.insert(h.end(), def->counts.begin(), def->counts.end());
    h.insert(h.end(), def->values.begin(), def->values.end());
  }
  if (restart_interval != 0) {
    h.insert(h.end(), {0xFF, 0xDD, 0x00, 0x04});
    put16(h, restart_interval);
  }
  h.insert(h.end(), {0xFF, 0xDA, 0x00, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
  return h;
}

}  // namespace

namespace detail {

bool simd_available() {
  return cpu_has_avx2();
}

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_jpeg_tuned(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality, bool subsample, const Tuning& tuning) {
  Encoder encoder;
  auto jpeg = encoder.encode(rgba, width, height, quality, subsample, tuning);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  return std::vector<std::uint8_t>(jpeg->begin(), jpeg->end());
}

}  // namespace detail

struct Encoder::Memory {
  RawArray<std::uint8_t> out;                 // the file; the first run writes into it
  std::vector<Scratch> scratch;               // one per run
  std::vector<RawArray<std::uint8_t>> parts;  // one per run; the first one is unused
};

Encoder::Encoder() : memory_(std::make_unique<Memory>()) {}
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

std::expected<std::span<const std::uint8_t>, std::string> Encoder::encode(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality, bool subsample, const detail::Tuning& tuning) {
  if (width < 1 || width > 65535 || height < 1 || height > 65535) {
    return std::unexpected(std::string(kDimensionsOutOfRange));
  }
  if (rgba.size() != std::uint64_t{width} * height * 4)
    return std::unexpected(std::string(kLengthMismatch));

  Memory& m = *memory_;
  const Plan plan = make_plan(width, height, subsample);
  const Tables tables = build_tables(quality);
  const Job job{rgba.data(), plan, tables, select_kernels(tuning.allow_simd)};

  const std::uint32_t k = std::min<std::uint32_t>(8, 65535 / plan.cols);
  const std::uint32_t stripes = (plan.rows + k - 1) / k;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::size_t single_size = std::max<std::size_t>(pixels / 6, 4096);

  if (stripes == 1 || pixels <= 65535) {
    const std::vector<std::uint8_t> header = build_header(plan, tables, 0);
    if (m.scratch.empty()) m.scratch.resize(1);
    m.scratch[0].fit(plan);
    BitWriter w(m.out, single_size);
    w.append(header);
    encode_segment(job, 0, plan.rows, m.scratch[0], w);
    w.append(std::array<std::uint8_t, 2>{0xFF, 0xD9});
    return w.bytes();
  }

  // Stripes of k MCU rows, one restart interval each, dealt out in consecutive runs. Each run
  // writes its stripes, with the restart marker after every stripe but the image's last, into
  // one buffer; the first run's buffer starts with the header and the last one's ends with EOI.
  const std::vector<std::uint8_t> header = build_header(plan, tables, plan.cols * k);
  const std::size_t stripe_reserve = std::max<std::size_t>(single_size / stripes, 1024);
  const unsigned workers =
      std::max(1u, std::min({stripes, worker_pool::processors_online(), 16u, tuning.max_workers}));
  const std::uint32_t run = (stripes + workers - 1) / workers;
  const std::uint32_t runs = (stripes + run - 1) / run;
  if (m.scratch.size() < runs) m.scratch.resize(runs);
  if (m.parts.size() < runs) m.parts.resize(runs);
  std::vector<BitWriter> parts;
  parts.reserve(runs);
  for (std::uint32_t j = 0; j < runs; ++j) {
    const std::uint32_t count = std::min(run, stripes - j * run);
    parts.emplace_back(j == 0 ? m.out : m.parts[j],
                       count * (stripe_reserve + 2) + (j == 0 ? header.size() : 0));
  }
  parts[0].append(header);
  auto encode_run = [&](std::uint32_t j) {
    Scratch& scratch = m.scratch[j];
    scratch.fit(plan);
    BitWriter& w = parts[j];
    const std::uint32_t end = std::min((j + 1) * run, stripes);
    for (std::uint32_t s = j * run; s < end; ++s) {
      if (tuning.before_stripe) tuning.before_stripe(s);
      encode_segment(job, s * k, std::min((s + 1) * k, plan.rows), scratch, w);
      if (s + 1 < stripes)
        w.append(std::array<std::uint8_t, 2>{0xFF, static_cast<std::uint8_t>(0xD0 + s % 8)});
    }
    if (end == stripes) w.append(std::array<std::uint8_t, 2>{0xFF, 0xD9});
  };
  // Threads that live for this call only, the calling thread working beside them. An exception
  // (out of memory) in a run reaches this thread once every run has finished.
  worker_pool::run_on_own_threads(runs, runs - 1,
                                  [&](std::uint32_t j, unsigned) { encode_run(j); });
  std::size_t rest = 0;
  for (std::uint32_t j = 1; j < runs; ++j) rest += parts[j].bytes().size();
  parts[0].reserve(rest);
  for (std::uint32_t j = 1; j < runs; ++j) parts[0].append(parts[j].bytes());
  return parts[0].bytes();
}

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_jpeg(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality, bool subsample) {
  return detail::encode_rgba_jpeg_tuned(rgba, width, height, quality, subsample, detail::Tuning{});
}

}  // namespace kesu::device_link::jpeg
