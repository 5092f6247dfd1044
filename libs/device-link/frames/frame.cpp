#include "device-link/frames/frame.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/base64.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/text.h"
#include "device-link/device_link.h"
#include "device-link/frames/png.h"

namespace kesu::device_link::frame {
namespace {

constexpr std::size_t kMaxReason = 256;
constexpr std::size_t kMaxClassName = 1024;
constexpr std::size_t kMaxTitle = 2048;
constexpr std::size_t kMaxSamplingId = 128;
constexpr std::uint32_t kMaxChunks = 4096;
constexpr std::uint64_t kTwoTo32 = std::uint64_t{1} << 32;

std::unexpected<LinkError> fail(LinkError e) {
  return std::unexpected(e);
}

// --- Observation texts ------------------------------------------------------------------------

// A text the frame's JSON can carry: within its limit, and UTF-8.
bool text_fits(std::string_view text, std::size_t limit) {
  return text.size() <= limit && base::text::is_valid_utf8(text);
}

bool window_fits(const ObservedWindow& w) {
  return text_fits(w.class_name, kMaxClassName) && text_fits(w.title, kMaxTitle);
}

bool focus_fits(const FocusObservation& focus) {
  if (const auto* f = std::get_if<FocusObservation::Focused>(&focus.value))
    return window_fits(f->control);
  if (const auto* u = std::get_if<FocusObservation::Unknown>(&focus.value))
    return text_fits(u->reason, kMaxReason);
  return true;
}

bool facts_fit(const WindowFacts& facts) {
  return window_fits(facts.foreground) && focus_fits(facts.focus) &&
         (!facts.occlusion_unknown_reason ||
          text_fits(*facts.occlusion_unknown_reason, kMaxReason));
}

// Checks an unknown fact's reason, or a known fact's value with known_fits.
template <class V, class F>
bool fact_fits(const ObservedFact<V>& fact, F known_fits) {
  if (const auto* u = std::get_if<typename ObservedFact<V>::Unknown>(&fact.value))
    return text_fits(u->reason, kMaxReason);
  return known_fits(std::get<typename ObservedFact<V>::Known>(fact.value).value);
}

bool pointer_fits(const PointerObservation& pointer) {
  return fact_fits(pointer.physical_position_global_xy, [](const GlobalPoint&) { return true; }) &&
         fact_fits(pointer.cursor, [](const CursorObservation& cursor) {
           return std::all_of(cursor.system_resources.begin(), cursor.system_resources.end(),
                              [](const SystemResourceMatch& m) {
                                return fact_fits(m.matched, [](bool) { return true; });
                              });
         });
}

bool observation_fits(const NativeWindowObservation& observation) {
  using O = NativeWindowObservation;
  if (const auto* k = std::get_if<O::Known>(&observation.value)) return facts_fit(k->facts);
  if (const auto* u = std::get_if<O::Unknown>(&observation.value))
    return text_fits(u->reason, kMaxReason);
  const auto& s = std::get<O::Sampled>(observation.value);
  return fact_fits(s.facts, facts_fit) && text_fits(s.sampling.source_id, kMaxSamplingId) &&
         text_fits(s.sampling.client_clock_id, kMaxSamplingId) &&
         pointer_fits(s.sampling.pointer_before_rgba_readback) &&
         pointer_fits(s.sampling.pointer_after_rgba_readback);
}

// --- Observation agreement ---------------------------------------------------------------------

bool timing_ordered(const ReadbackTiming& t) {
  return !t.started_qpc_100ns || !t.finished_qpc_100ns ||
         *t.finished_qpc_100ns >= *t.started_qpc_100ns;
}

bool cursor_resources_distinct(const PointerObservation& pointer) {
  const auto* known = std::get_if<ObservedFact<CursorObservation>::Known>(&pointer.cursor.value);
  if (known == nullptr) return true;
  const auto& list = known->value.system_resources;
  if (list.size() > 3) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (list[i].resource == list[j].resource) return false;
    }
  }
  return true;
}

bool sampling_agrees(const ObservationSampling& s, const FrameIdentity& identity,
                     std::uint32_t width, std::uint32_t height, GlobalPoint origin) {
  if (s.source_id != identity.source_id || s.client_clock_id != identity.client_clock_id)
    return false;
  if (s.frame_system_relative_100ns != identity.system_relative_100ns) return false;
  if (s.dimensions != Dimensions{width, height} || s.global_origin != origin) return false;
  if (!timing_ordered(s.before_rgba_readback) || !timing_ordered(s.after_rgba_readback))
    return false;
  const auto& before_end = s.before_rgba_readback.finished_qpc_100ns;
  const auto& after_start = s.after_rgba_readback.started_qpc_100ns;
  if (before_end && after_start && *after_start < *before_end) return false;
  return cursor_resources_distinct(s.pointer_before_rgba_readback) &&
         cursor_resources_distinct(s.pointer_after_rgba_readback);
}

// --- Sizes -------------------------------------------------------------------------------------

bool frame_size_fits(std::uint32_t width, std::uint32_t height, const FrameLimits& limits) {
  if (width == 0 || height == 0 || width > limits.max_width || height > limits.max_height)
    return false;
  std::uint64_t pixels = std::uint64_t{width} * height;  // below 2^64 for any two u32
  return pixels < (std::uint64_t{1} << 62) && pixels * 4 <= limits.max_rgba_bytes;
}

std::uint64_t rgba_length(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height * 4;
}

bool same_source(const ValidatedFrameMetadata& base, const FrameIdentity& identity,
                 std::uint32_t width, std::uint32_t height, GlobalPoint origin) {
  const FrameIdentity& b = base.identity;
  return b.tenant_id == identity.tenant_id && b.device_id == identity.device_id &&
         b.session_id == identity.session_id && b.client_clock_id == identity.client_clock_id &&
         b.source_id == identity.source_id && base.width == width && base.height == height &&
         base.global_origin == origin;
}

// Copies one tile's rows into out (one buffer reused for every tile of a frame).
void gather_tile(std::span<const std::uint8_t> rgba, std::uint32_t width, const TileRect& tile,
                 std::vector<std::uint8_t>& out) {
  std::size_t stride = std::size_t{width} * 4;
  std::size_t row = std::size_t{tile.width} * 4;
  out.resize(row * tile.height);
  const std::uint8_t* src = rgba.data() + std::size_t{tile.y} * stride + std::size_t{tile.x} * 4;
  for (std::uint32_t r = 0; r < tile.height; ++r)
    std::memcpy(out.data() + r * row, src + r * stride, row);
}

std::expected<FrameEncoding, LinkError> encode_keyframe(std::span<const std::uint8_t> rgba,
                                                        std::uint32_t width, std::uint32_t height,
                                                        const FrameLimits& limits,
                                                        bool opaque_rgb) {
  auto png = frame_png_base64(rgba, width, height, opaque_rgb);
  if (!png) return fail(png.error());
  if (png->size() > limits.max_payload_bytes) return fail(LinkError::OutOfBounds);
  return FrameEncoding{FrameEncoding::Keyframe{std::move(*png)}};
}

// Appends the decoded image to the payload and gives its range there.
std::expected<PayloadRange, LinkError> append_image(std::vector<std::uint8_t>& payload,
                                                    std::string_view text) {
  const std::size_t at = payload.size();
  if (!base::base64::append_decoded_standard(payload, text)) return fail(LinkError::EncodingFailed);
  const std::size_t len = payload.size() - at;
  if (len >= kTwoTo32) return fail(LinkError::OutOfBounds);
  return PayloadRange{at, static_cast<std::uint32_t>(len)};
}

}  // namespace

std::string_view link_error_name(LinkError error) noexcept {
  switch (error) {
    case LinkError::InvalidIdentity:
      return "InvalidIdentity";
    case LinkError::TooLong:
      return "TooLong";
    case LinkError::ObservationMismatch:
      return "ObservationMismatch";
    case LinkError::OutOfBounds:
      return "OutOfBounds";
    case LinkError::EncodingFailed:
      return "EncodingFailed";
    case LinkError::Inconsistent:
      return "Inconsistent";
  }
  return "Unknown";
}

std::string_view cursor_resource_name(CursorResource resource) noexcept {
  switch (resource) {
    case CursorResource::IdcArrow:
      return "IDC_ARROW";
    case CursorResource::IdcIbeam:
      return "IDC_IBEAM";
    case CursorResource::IdcHand:
      return "IDC_HAND";
  }
  return "IDC_ARROW";
}

std::expected<void, LinkError> validate_frame_identity(const FrameIdentity& identity) {
  SessionIdentity session{identity.tenant_id, identity.device_id, identity.session_id,
                          identity.client_clock_id};
  if (!session.validate()) return fail(LinkError::InvalidIdentity);
  if (identity.source_id.empty() || !text_fits(identity.source_id, 128))
    return fail(LinkError::InvalidIdentity);
  return {};
}

std::expected<void, LinkError> validate_native_window_observation(
    const NativeWindowObservation& observation, const FrameIdentity& identity, std::uint32_t width,
    std::uint32_t height, GlobalPoint global_origin) {
  if (!observation_fits(observation)) return fail(LinkError::TooLong);
  const auto* sampled = std::get_if<NativeWindowObservation::Sampled>(&observation.value);
  if (sampled == nullptr) return {};
  if (!sampling_agrees(sampled->sampling, identity, width, height, global_origin))
    return fail(LinkError::ObservationMismatch);
  return {};
}

std::expected<std::string, LinkError> rgba_sha256(std::span<const std::uint8_t> bytes) {
  auto digest = base::sha256::hex(bytes);
  if (!digest) return fail(LinkError::EncodingFailed);
  return std::move(*digest);
}

std::expected<std::string, LinkError> frame_png_base64(std::span<const std::uint8_t> rgba,
                                                       std::uint32_t width, std::uint32_t height,
                                                       bool opaque_rgb) {
  std::expected<std::vector<std::uint8_t>, std::string> png;
  if (opaque_rgb && png::all_opaque(rgba)) {
    png = png::encode_rgba_as_rgb(rgba, width, height, png::Compression::Level6);
  } else {
    png = png::encode(rgba, width, height, png::ColorType::Rgba, png::Compression::Level6);
  }
  if (!png) return fail(LinkError::EncodingFailed);
  return base::base64::encode_standard(*png);
}

std::optional<std::vector<TileRect>> changed_tiles(std::span<const std::uint8_t> next,
                                                   std::span<const std::uint8_t> base,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint64_t max_tiles) {
  const std::uint64_t length = rgba_length(width, height);
  if (next.size() != length || base.size() != length) return std::nullopt;
  const std::size_t stride = std::size_t{width} * 4;
  const std::uint32_t columns = (width + kTileSize - 1) / kTileSize;
  const std::uint64_t half = length / 2;
  std::uint64_t changed_count = 0, changed_bytes = 0;
  std::vector<TileRect> tiles;
  std::vector<std::uint8_t> changed(columns);

  // One band of tiles at a time, row by row, so memory is read in order; a tile already found
  // changed is not compared again, and each tile's comparison ends at its first differing row.
  for (std::uint32_t band_y = 0; band_y < height; band_y += kTileSize) {
    const std::uint32_t band_h = std::min(kTileSize, height - band_y);
    std::fill(changed.begin(), changed.end(), 0);
    std::uint32_t unchanged = columns;
    for (std::uint32_t y = band_y; y < band_y + band_h && unchanged != 0; ++y) {
      const std::uint8_t* a = next.data() + std::size_t{y} * stride;
      const std::uint8_t* b = base.data() + std::size_t{y} * stride;
      if (unchanged == columns && std::memcmp(a, b, stride) == 0) continue;
      for (std::uint32_t c = 0; c < columns; ++c) {
        if (changed[c]) continue;
        const std::size_t x = std::size_t{c} * kTileSize;
        const std::uint32_t tile_w =
            std::min<std::uint32_t>(kTileSize, width - static_cast<std::uint32_t>(x));
        if (std::memcmp(a + x * 4, b + x * 4, std::size_t{tile_w} * 4) == 0) continue;
        changed[c] = 1;
        --unchanged;
        ++changed_count;
        changed_bytes += std::uint64_t{tile_w} * band_h * 4;
        if (changed_count > max_tiles || changed_bytes > half) return std::nullopt;
      }
    }
    for (std::uint32_t c = 0; c < columns; ++c) {
      if (!changed[c]) continue;
      const std::uint32_t x = c * kTileSize;
      tiles.push_back({x, band_y, std::min(kTileSize, width - x), band_h});
    }
  }
  return tiles;
}

std::expected<FramePacket, LinkError> FramePacket::lossless_with_retained_rgb(
    FrameIdentity identity, std::uint32_t width, std::uint32_t height, GlobalPoint global_origin,
    SharedRgba rgba, NativeWindowObservation observation, const std::optional<RetainedFrame>& base,
    const FrameLimits& limits, bool opaque_rgb) {
  if (auto r = validate_frame_identity(identity); !r) return fail(r.error());
  if (!frame_size_fits(width, height, limits) || !rgba ||
      rgba->size() != rgba_length(width, height))
    return fail(LinkError::OutOfBounds);
  if (auto r =
          validate_native_window_observation(observation, identity, width, height, global_origin);
      !r)
    return fail(r.error());

  std::span<const std::uint8_t> pixels(*rgba);
  const ValidatedFrameMetadata* base_meta = base ? base->metadata.get() : nullptr;
  const bool deltable = base_meta != nullptr && base->rgba &&
                        same_source(*base_meta, identity, width, height, global_origin) &&
                        base->rgba->size() == pixels.size();
  const bool unchanged = deltable && base->rgba.get() == rgba.get();

  FramePacket packet;
  if (!deltable) {
    auto encoding = encode_keyframe(pixels, width, height, limits, opaque_rgb);
    if (!encoding) return fail(encoding.error());
    packet.encoding = std::move(*encoding);
    auto digest = frame::rgba_sha256(pixels);
    if (!digest) return fail(digest.error());
    packet.rgba_sha256 = std::move(*digest);
  } else {
    FrameEncoding::Delta delta{base_meta->identity.revision, base_meta->rgba_sha256, {}};
    std::optional<std::vector<TileRect>> tiles;
    if (!unchanged) tiles = changed_tiles(pixels, *base->rgba, width, height, limits.max_tiles);
    if (unchanged || (tiles && tiles->empty())) {
      packet.rgba_sha256 = base_meta->rgba_sha256;
      packet.encoding = FrameEncoding{std::move(delta)};
    } else if (!tiles) {
      auto encoding = encode_keyframe(pixels, width, height, limits, opaque_rgb);
      if (!encoding) return fail(encoding.error());
      packet.encoding = std::move(*encoding);
      auto digest = frame::rgba_sha256(pixels);
      if (!digest) return fail(digest.error());
      packet.rgba_sha256 = std::move(*digest);
    } else {
      delta.tiles.reserve(tiles->size());
      std::vector<std::uint8_t> tile_rgba;
      tile_rgba.reserve(std::size_t{kTileSize} * kTileSize * 4);
      for (const TileRect& t : *tiles) {
        gather_tile(pixels, width, t, tile_rgba);
        auto png = frame_png_base64(tile_rgba, t.width, t.height, opaque_rgb);
        if (!png) return fail(png.error());
        delta.tiles.push_back({t.x, t.y, t.width, t.height, std::move(*png)});
      }
      auto digest = frame::rgba_sha256(pixels);
      if (!digest) return fail(digest.error());
      packet.rgba_sha256 = std::move(*digest);
      packet.encoding = FrameEncoding{std::move(delta)};
    }
  }

  packet.width = width;
  packet.height = height;
  packet.global_origin = global_origin;
  packet.metadata = std::make_shared<const ValidatedFrameMetadata>(ValidatedFrameMetadata{
      observation, identity, packet.rgba_sha256, width, height, global_origin});
  packet.identity = std::move(identity);
  packet.native_window_observation = std::move(observation);
  packet.rgba = std::move(rgba);
  return packet;
}

std::expected<FramePayload, LinkError> FramePayloadHeader::from_packet(std::uint64_t sequence,
                                                                       const FramePacket& packet,
                                                                       std::uint64_t chunk_size,
                                                                       const FrameLimits& limits) {
  if (sequence == 0 || chunk_size == 0 || chunk_size >= kTwoTo32)
    return fail(LinkError::Inconsistent);

  FramePayload out;
  FramePayloadHeader& h = out.header;
  std::vector<std::uint8_t>& payload = out.bytes;
  if (const auto* key = std::get_if<FrameEncoding::Keyframe>(&packet.encoding.value)) {
    auto range = append_image(payload, key->png);
    if (!range) return fail(range.error());
    h.encoding.value = FramePayloadEncoding::Keyframe{*range};
  } else {
    const auto& delta = std::get<FrameEncoding::Delta>(packet.encoding.value);
    if (delta.tiles.size() > limits.max_tiles) return fail(LinkError::OutOfBounds);
    FramePayloadEncoding::Delta encoded{delta.base_revision, delta.base_sha256, {}};
    encoded.tiles.reserve(delta.tiles.size());
    // The images' length is known from their texts: the payload grows once. A total over the
    // limit is refused below, so no more than the limit is set aside.
    std::uint64_t decoded_bound = 0;
    for (const FrameTile& tile : delta.tiles) decoded_bound += tile.png.size() / 4 * 3;
    payload.reserve(static_cast<std::size_t>(std::min(decoded_bound, limits.max_payload_bytes)));
    for (const FrameTile& tile : delta.tiles) {
      auto range = append_image(payload, tile.png);
      if (!range) return fail(range.error());
      encoded.tiles.push_back({tile.x, tile.y, tile.width, tile.height, *range});
    }
    h.encoding.value = std::move(encoded);
  }
  if (payload.size() > limits.max_payload_bytes) return fail(LinkError::OutOfBounds);
  const std::uint64_t chunks = (payload.size() + chunk_size - 1) / chunk_size;
  if (chunks >= kTwoTo32) return fail(LinkError::OutOfBounds);

  h.sequence = sequence;
  h.identity = packet.identity;
  h.width = packet.width;
  h.height = packet.height;
  h.global_origin = packet.global_origin;
  h.rgba_sha256 = packet.rgba_sha256;
  h.native_window_observation = packet.native_window_observation;
  h.payload_len = payload.size();
  auto payload_digest = frame::rgba_sha256(payload);
  if (!payload_digest) return fail(payload_digest.error());
  h.payload_sha256 = std::move(*payload_digest);
  h.chunk_size = static_cast<std::uint32_t>(chunk_size);
  h.chunk_count = static_cast<std::uint32_t>(chunks);
  if (auto r = h.validate_inner(limits); !r) return fail(r.error());
  return out;
}

std::expected<void, LinkError> FramePayloadHeader::validate_inner(const FrameLimits& limits) const {
  if (!frame_size_fits(width, height, limits)) return fail(LinkError::OutOfBounds);
  if (auto r = validate_frame_identity(identity); !r) return r;
  if (!base::hex::is_sha256_digest(rgba_sha256)) return fail(LinkError::OutOfBounds);
  if (auto r = validate_native_window_observation(native_window_observation, identity, width,
                                                  height, global_origin);
      !r)
    return r;
  if (chunk_size > limits.max_payload_bytes || payload_len > limits.max_payload_bytes)
    return fail(LinkError::OutOfBounds);
  if (!base::hex::is_sha256_digest(payload_sha256)) return fail(LinkError::OutOfBounds);
  if (chunk_count > kMaxChunks) return fail(LinkError::Inconsistent);

  std::vector<PayloadRange> ranges;
  if (const auto* key = std::get_if<FramePayloadEncoding::Keyframe>(&encoding.value)) {
    ranges.push_back(key->payload);
  } else {
    const auto& delta = std::get<FramePayloadEncoding::Delta>(encoding.value);
    if (!base::hex::is_sha256_digest(delta.base_sha256)) return fail(LinkError::OutOfBounds);
    if (delta.tiles.size() > limits.max_tiles) return fail(LinkError::OutOfBounds);
    ranges.reserve(delta.tiles.size());
    for (const auto& tile : delta.tiles) ranges.push_back(tile.payload);
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const PayloadRange& a, const PayloadRange& b) {
    return a.offset < b.offset;
  });
  std::uint64_t next = 0;
  for (const PayloadRange& r : ranges) {
    if (r.offset != next || r.len == 0) return fail(LinkError::Inconsistent);
    if (__builtin_add_overflow(r.offset, std::uint64_t{r.len}, &next) || next > payload_len)
      return fail(LinkError::Inconsistent);
  }
  if (next != payload_len) return fail(LinkError::Inconsistent);
  return {};
}

}  // namespace kesu::device_link::frame
