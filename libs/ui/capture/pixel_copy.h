// The readback's only per-pixel work: copying rows of BGRA pixels (as the system delivers them,
// rows possibly padded) into a packed RGBA buffer, swapping the first and third byte of every
// pixel and keeping alpha as delivered, or making every pixel opaque when the fourth byte is
// padding (an X server's 24-bit pixels). One pass; SSSE3 or AVX2 when the processor has them
// (checked at run time), the same bytes on every path.
//
//   wgc_frame_source::copy_bgra_rows_as_rgba(base, bytes_per_row, width, height, rgba.data());
#pragma once

#include <cstddef>
#include <cstdint>

namespace kesu::ui::wgc_frame_source {

enum class SwapPath { scalar, ssse3, avx2 };
// What the fourth byte of a source pixel is.
enum class Alpha { delivered, opaque };

[[nodiscard]] bool swap_path_available(SwapPath path) noexcept;
// The fastest available path, chosen once per process.
[[nodiscard]] SwapPath best_swap_path() noexcept;

// Copies `height` rows of `width` pixels, the rows `source_stride` bytes apart (at least
// width × 4), into `rgba` (width × height × 4 bytes, rows back to back). The buffers must not
// overlap.
void copy_bgra_rows_as_rgba(const std::uint8_t* bgra, std::size_t source_stride, std::size_t width,
                            std::size_t height, std::uint8_t* rgba,
                            Alpha alpha = Alpha::delivered) noexcept;
// The same on a given path (which must be available); for tests and benchmarks.
void copy_bgra_rows_as_rgba(SwapPath path, const std::uint8_t* bgra, std::size_t source_stride,
                            std::size_t width, std::size_t height, std::uint8_t* rgba,
                            Alpha alpha = Alpha::delivered) noexcept;

}  // namespace kesu::ui::wgc_frame_source
