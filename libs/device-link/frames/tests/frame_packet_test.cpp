#include <gtest/gtest.h>

#include "base/base64.h"
#include "device-link/frames/frame.h"
#include "device-link/frames/png.h"
#include "device-link/frames/tests/png_decode.h"

#include <functional>

namespace kesu::device_link::frame {
namespace {

FrameIdentity identity(std::uint64_t revision = 1) {
  return {.tenant_id = "t", .device_id = "d", .session_id = "s", .source_id = "src",
          .revision = revision, .client_clock_id = "c"};
}

SharedRgba frame_of(std::vector<std::uint8_t> px) {
  return std::make_shared<const base::Bytes>(px);
}

std::vector<std::uint8_t> pixels(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 3) {
  auto px = testing::random_bytes(std::size_t{w} * h * 4, seed);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

std::expected<FramePacket, LinkError> build(SharedRgba rgba, std::uint32_t w, std::uint32_t h,
                                            const std::optional<RetainedFrame>& base = std::nullopt,
                                            const FrameLimits& limits = {}, bool opaque_rgb = false,
                                            FrameIdentity id = identity(2), GlobalPoint origin = {}) {
  return FramePacket::lossless_with_retained_rgb(std::move(id), w, h, origin, std::move(rgba), {},
                                                 base, limits, opaque_rgb);
}

RetainedFrame retain(const FramePacket& p) { return {p.metadata, p.rgba, p.memory_charge}; }

std::optional<testing::DecodedPng> decode_text(const std::string& text) {
  auto bytes = base::base64::decode_standard(text);
  if (!bytes) return std::nullopt;
  return testing::decode_png(*bytes);
}

const FrameEncoding::Delta& delta(const FramePacket& p) {
  return std::get<FrameEncoding::Delta>(p.encoding.value);
}
bool is_keyframe(const FramePacket& p) {
  return std::holds_alternative<FrameEncoding::Keyframe>(p.encoding.value);
}

TEST(RgbaSha256, LowerCaseHexOfTheDigest) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(rgba_sha256(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(rgba_sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FramePng, AlphaDecidesRgbOnlyWhenAskedAndFullyOpaque) {
  auto opaque = pixels(20, 10);
  auto nearly = opaque;
  nearly[4 * 137 + 3] = 254;
  struct Case {
    const std::vector<std::uint8_t>* px;
    bool opaque_rgb;
    int channels;
  } cases[] = {{&opaque, true, 3}, {&opaque, false, 4}, {&nearly, true, 4}, {&nearly, false, 4}};
  for (const auto& c : cases) {
    auto text = frame_png_base64(*c.px, 20, 10, c.opaque_rgb);
    ASSERT_TRUE(text);
    auto png = decode_text(*text);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->channels, c.channels);
    EXPECT_EQ(png->pixels, c.channels == 3 ? device_link::png::rgba_to_rgb(*c.px) : *c.px);
  }
  EXPECT_EQ(frame_png_base64(opaque, 20, 9, false).error(), LinkError::EncodingFailed);
}

TEST(FramePacket, KeyframeCarriesTheWholeFrame) {
  const auto px = pixels(300, 20);
  const SharedRgba rgba = frame_of(px);
  auto packet = build(rgba, 300, 20);
  ASSERT_TRUE(packet);
  ASSERT_TRUE(is_keyframe(*packet));
  auto png = decode_text(std::get<FrameEncoding::Keyframe>(packet->encoding.value).png);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->pixels, px);
  EXPECT_EQ(packet->rgba_sha256, rgba_sha256(px));
  EXPECT_EQ(packet->metadata->rgba_sha256, packet->rgba_sha256);
  EXPECT_EQ(packet->metadata->identity, packet->identity);
  EXPECT_EQ(packet->rgba.get(), rgba.get());  // shared, not copied
  EXPECT_FALSE(packet->memory_charge);
}

TEST(FramePacket, BaseOfAnotherSourceSessionSizeOrOriginGivesAKeyframe) {
  const auto px = pixels(64, 32);
  auto base = build(frame_of(px), 64, 32);
  ASSERT_TRUE(base);
  struct Case {
    const char* name;
    FrameIdentity id;
    GlobalPoint origin;
  };
  std::vector<Case> cases;
  for (auto field : {&FrameIdentity::tenant_id, &FrameIdentity::device_id, &FrameIdentity::session_id,
                     &FrameIdentity::source_id, &FrameIdentity::client_clock_id}) {
    auto id = identity(2);
    id.*field += "2";
    cases.push_back({"identifier", id, {}});
  }
  cases.push_back({"origin", identity(2), {1, 0}});
  for (const auto& c : cases) {
    auto p = build(base->rgba, 64, 32, retain(*base), {}, false, c.id, c.origin);
    ASSERT_TRUE(p);
    EXPECT_TRUE(is_keyframe(*p)) << c.name;
  }
  // Another size (same bytes read as 32 x 64).
  auto p = build(base->rgba, 32, 64, retain(*base));
  ASSERT_TRUE(p);
  EXPECT_TRUE(is_keyframe(*p));
}

TEST(FramePacket, SameBufferIsAnEmptyDeltaWithTheBasesDigest) {
  auto rgba = frame_of(pixels(100, 60));
  auto base_packet = build(rgba, 100, 60, std::nullopt, {}, false, identity(7));
  ASSERT_TRUE(base_packet);
  // A base whose stored digest differs from its bytes shows the digest is not recomputed.
  auto meta = *base_packet->metadata;
  meta.rgba_sha256 = std::string(64, 'a');
  RetainedFrame base{std::make_shared<const ValidatedFrameMetadata>(meta), rgba, nullptr};

  auto same = build(rgba, 100, 60, base);
  ASSERT_TRUE(same);
  EXPECT_EQ(delta(*same).tiles.size(), 0u);
  EXPECT_EQ(delta(*same).base_revision, 7u);
  EXPECT_EQ(delta(*same).base_sha256, std::string(64, 'a'));
  EXPECT_EQ(same->rgba_sha256, std::string(64, 'a'));

  // A byte-identical copy in another buffer gives the same packet after comparing every tile.
  auto copy = build(std::make_shared<const base::Bytes>(rgba->span()), 100, 60, base);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->encoding, same->encoding);
  EXPECT_EQ(copy->rgba_sha256, same->rgba_sha256);
  EXPECT_NE(copy->rgba.get(), rgba.get());
}

TEST(FramePacket, ChangedTilesFollowTheGridAndKeepTheirPixels) {
  // 600 x 300: columns 256, 256, 88; rows 256, 44.
  const std::uint32_t w = 600, h = 300;
  const auto before = pixels(w, h, 1);
  auto base = build(frame_of(before), w, h, std::nullopt, {}, false, identity(1));
  ASSERT_TRUE(base);
  auto after = before;
  auto touch = [&](std::uint32_t x, std::uint32_t y) { after[(std::size_t{y} * w + x) * 4 + 1] ^= 0x5a; };
  touch(300, 255);  // bottom row of tile (256, 0)
  touch(599, 299);  // last pixel: tile (512, 256), 88 x 44
  touch(0, 256);    // first pixel of tile (0, 256)
  auto p = build(frame_of(after), w, h, retain(*base), {}, true);
  ASSERT_TRUE(p);
  const auto& d = delta(*p);
  EXPECT_EQ(d.base_revision, 1u);
  EXPECT_EQ(d.base_sha256, rgba_sha256(before));
  EXPECT_EQ(p->rgba_sha256, rgba_sha256(after));
  ASSERT_EQ(d.tiles.size(), 3u);
  const TileRect expected[] = {{256, 0, 256, 256}, {0, 256, 256, 44}, {512, 256, 88, 44}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& t = d.tiles[i];
    EXPECT_EQ((TileRect{t.x, t.y, t.width, t.height}), expected[i]) << i;
    auto png = decode_text(t.png);
    ASSERT_TRUE(png);
    ASSERT_EQ(png->channels, 3);  // opaque tiles become RGB with opaque_rgb
    std::vector<std::uint8_t> want;
    for (std::uint32_t y = t.y; y < t.y + t.height; ++y)
      for (std::uint32_t x = t.x; x < t.x + t.width; ++x)
        want.insert(want.end(), &after[(std::size_t{y} * w + x) * 4], &after[(std::size_t{y} * w + x) * 4 + 3]);
    EXPECT_EQ(png->pixels, want) << i;
  }
}

TEST(FramePacket, NarrowFrameHasEdgeTiles) {
  const auto before = pixels(257, 1);
  auto base = build(frame_of(before), 257, 1);
  ASSERT_TRUE(base);
  EXPECT_EQ(changed_tiles(before, before, 257, 1, 1024), std::vector<TileRect>{});
  auto after = before;
  after[256 * 4] ^= 1;
  EXPECT_EQ(changed_tiles(after, before, 257, 1, 1024), (std::vector<TileRect>{{256, 0, 1, 1}}));
  // One tile of two is more than half the bytes? No: 4 of 1028 bytes.
  auto p = build(frame_of(after), 257, 1, retain(*base));
  ASSERT_TRUE(p);
  ASSERT_EQ(delta(*p).tiles.size(), 1u);
}

TEST(FramePacket, HalfTheBytesStaysADeltaMoreOrTooManyTilesGiveAKeyframe) {
  // 512 x 512: four tiles of a quarter each.
  const auto before = pixels(512, 512);
  auto base = build(frame_of(before), 512, 512);
  ASSERT_TRUE(base);
  auto change_tiles = [&](int n) {
    auto px = before;
    const std::uint32_t corners[4][2] = {{0, 0}, {256, 0}, {0, 256}, {256, 256}};
    for (int i = 0; i < n; ++i) px[(std::size_t{corners[i][1]} * 512 + corners[i][0]) * 4] ^= 1;
    return px;
  };
  auto half = build(frame_of(change_tiles(2)), 512, 512, retain(*base));
  ASSERT_TRUE(half);
  EXPECT_EQ(delta(*half).tiles.size(), 2u);
  auto more = build(frame_of(change_tiles(3)), 512, 512, retain(*base));
  ASSERT_TRUE(more);
  EXPECT_TRUE(is_keyframe(*more));

  FrameLimits limits;
  limits.max_tiles = 1;
  auto at_max = build(frame_of(change_tiles(1)), 512, 512, retain(*base), limits);
  ASSERT_TRUE(at_max);
  EXPECT_EQ(delta(*at_max).tiles.size(), 1u);
  auto over_max = build(frame_of(change_tiles(2)), 512, 512, retain(*base), limits);
  ASSERT_TRUE(over_max);
  EXPECT_TRUE(is_keyframe(*over_max));
}

TEST(FramePacket, SizesOutsideTheLimitsAreRefused) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
  } cases[] = {{0, 10, 0}, {10, 0, 0}, {8193, 1, 8193 * 4}, {1, 8193, 8193 * 4},
               {10, 10, 399}, {10, 10, 401}, {4097, 4096, 16}};
  for (const auto& c : cases) {
    auto p = build(frame_of(std::vector<std::uint8_t>(c.bytes)), c.w, c.h);
    EXPECT_EQ(p.error(), LinkError::OutOfBounds) << c.w << "x" << c.h << " " << c.bytes;
  }
  EXPECT_EQ(build(nullptr, 1, 1).error(), LinkError::OutOfBounds);
  FrameLimits small;
  small.max_rgba_bytes = 400;
  EXPECT_TRUE(build(frame_of(pixels(10, 10)), 10, 10, std::nullopt, small));
  EXPECT_EQ(build(frame_of(pixels(11, 10)), 11, 10, std::nullopt, small).error(), LinkError::OutOfBounds);
}

TEST(FramePacket, ChecksOfIdentityAndObservationComeThrough) {
  auto id = identity();
  id.source_id.clear();
  EXPECT_EQ(build(frame_of(pixels(2, 2)), 2, 2, std::nullopt, {}, false, id).error(),
            LinkError::InvalidIdentity);
  NativeWindowObservation::Sampled sampled;
  sampled.facts.value = ObservedFact<WindowFacts>::Unknown{"n/a"};
  sampled.sampling.source_id = "src";
  sampled.sampling.client_clock_id = "c";
  sampled.sampling.dimensions = {2, 3};  // the frame is 2 x 2
  auto p = FramePacket::lossless_with_retained_rgb(identity(), 2, 2, {}, frame_of(pixels(2, 2)),
                                                   {sampled}, std::nullopt, {}, false);
  EXPECT_EQ(p.error(), LinkError::ObservationMismatch);
  sampled.sampling.dimensions = {2, 2};
  p = FramePacket::lossless_with_retained_rgb(identity(), 2, 2, {}, frame_of(pixels(2, 2)),
                                              {sampled}, std::nullopt, {}, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->native_window_observation, NativeWindowObservation{sampled});
}

TEST(FramePacket, KeyframeTextMayFillThePayloadLimitExactly) {
  const auto px = pixels(40, 40);
  auto text = frame_png_base64(px, 40, 40, false);
  ASSERT_TRUE(text);
  FrameLimits limits;
  limits.max_payload_bytes = text->size();
  EXPECT_TRUE(build(frame_of(px), 40, 40, std::nullopt, limits));
  limits.max_payload_bytes = text->size() - 1;
  EXPECT_EQ(build(frame_of(px), 40, 40, std::nullopt, limits).error(), LinkError::OutOfBounds);
}

// --- Payload headers ---------------------------------------------------------------------------

FramePacket packet_with(FrameEncoding encoding) {
  FramePacket p;
  p.identity = identity();
  p.width = 16;
  p.height = 16;
  p.rgba_sha256 = std::string(64, 'b');
  p.encoding = std::move(encoding);
  return p;
}

std::string b64(const std::vector<std::uint8_t>& bytes) { return base::base64::encode_standard(bytes); }

TEST(PayloadHeader, KeyframePayloadIsTheDecodedImageInChunks) {
  const auto image = testing::random_bytes(65537, 9);
  auto out = FramePayloadHeader::from_packet(5, packet_with({FrameEncoding::Keyframe{b64(image)}}),
                                             65536, {});
  ASSERT_TRUE(out);
  const auto& h = out->header;
  EXPECT_EQ(out->bytes, image);
  EXPECT_EQ(h.sequence, 5u);
  EXPECT_EQ(h.payload_len, 65537u);
  EXPECT_EQ(h.chunk_size, 65536u);
  EXPECT_EQ(h.chunk_count, 2u);
  EXPECT_EQ(h.payload_sha256, rgba_sha256(image));
  EXPECT_EQ(h.rgba_sha256, std::string(64, 'b'));
  EXPECT_EQ(std::get<FramePayloadEncoding::Keyframe>(h.encoding.value).payload, (PayloadRange{0, 65537}));
}

TEST(PayloadHeader, DeltaTilesFollowEachOtherInTileOrder) {
  const std::vector<std::vector<std::uint8_t>> images = {{1, 2, 3}, {4}, {5, 6}};
  FrameEncoding::Delta d{.base_revision = 9, .base_sha256 = std::string(64, 'c'), .tiles = {}};
  for (std::uint32_t i = 0; i < 3; ++i) d.tiles.push_back({i, 2 * i, 3, 4, b64(images[i])});
  auto out = FramePayloadHeader::from_packet(1, packet_with({d}), 2, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(out->header.chunk_count, 3u);
  const auto& e = std::get<FramePayloadEncoding::Delta>(out->header.encoding.value);
  EXPECT_EQ(e.base_revision, 9u);
  EXPECT_EQ(e.base_sha256, std::string(64, 'c'));
  ASSERT_EQ(e.tiles.size(), 3u);
  EXPECT_EQ(e.tiles[0], (FramePayloadTile{0, 0, 3, 4, {0, 3}}));
  EXPECT_EQ(e.tiles[1], (FramePayloadTile{1, 2, 3, 4, {3, 1}}));
  EXPECT_EQ(e.tiles[2], (FramePayloadTile{2, 4, 3, 4, {4, 2}}));

  auto empty = FramePayloadHeader::from_packet(1, packet_with({FrameEncoding::Delta{9, std::string(64, 'c'), {}}}), 65536, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->header.payload_len, 0u);
  EXPECT_EQ(empty->header.chunk_count, 0u);
}

TEST(PayloadHeader, RefusesBadArgumentsAndImages) {
  const auto key = packet_with({FrameEncoding::Keyframe{b64({1, 2, 3})}});
  EXPECT_EQ(FramePayloadHeader::from_packet(0, key, 65536, {}).error(), LinkError::Inconsistent);
  EXPECT_EQ(FramePayloadHeader::from_packet(1, key, 0, {}).error(), LinkError::Inconsistent);
  EXPECT_EQ(FramePayloadHeader::from_packet(1, key, std::uint64_t{1} << 32, {}).error(), LinkError::Inconsistent);
  FrameLimits limits;
  limits.max_payload_bytes = 1000;
  EXPECT_EQ(FramePayloadHeader::from_packet(1, key, 1001, limits).error(), LinkError::OutOfBounds);
  limits.max_payload_bytes = 2;
  EXPECT_EQ(FramePayloadHeader::from_packet(1, key, 1, limits).error(), LinkError::OutOfBounds);
  for (std::string bad : {"AQID=", "AQI", "AQJ=", "AQ I"}) {
    EXPECT_EQ(FramePayloadHeader::from_packet(1, packet_with({FrameEncoding::Keyframe{bad}}), 4, {}).error(),
              LinkError::EncodingFailed) << bad;
  }
  // 4097 chunks of one byte.
  auto big = packet_with({FrameEncoding::Keyframe{b64(std::vector<std::uint8_t>(4097, 1))}});
  EXPECT_EQ(FramePayloadHeader::from_packet(1, big, 1, {}).error(), LinkError::Inconsistent);
  EXPECT_TRUE(FramePayloadHeader::from_packet(1, big, 2, {}));
  // An empty keyframe image has a range of length 0.
  EXPECT_EQ(FramePayloadHeader::from_packet(1, packet_with({FrameEncoding::Keyframe{""}}), 4, {}).error(),
            LinkError::Inconsistent);
  FrameLimits one_tile;
  one_tile.max_tiles = 1;
  FrameEncoding::Delta two{1, std::string(64, 'c'), {{0, 0, 1, 1, b64({1})}, {1, 0, 1, 1, b64({2})}}};
  EXPECT_EQ(FramePayloadHeader::from_packet(1, packet_with({two}), 4, one_tile).error(), LinkError::OutOfBounds);
}

FramePayloadHeader delta_header(std::vector<PayloadRange> ranges, std::uint64_t payload_len) {
  FramePayloadHeader h;
  h.sequence = 1;
  h.identity = identity();
  h.width = h.height = 16;
  h.rgba_sha256 = h.payload_sha256 = std::string(64, 'd');
  h.payload_len = payload_len;
  h.chunk_size = 65536;
  h.chunk_count = 1;
  FramePayloadEncoding::Delta d{1, std::string(64, 'e'), {}};
  for (auto r : ranges) d.tiles.push_back({0, 0, 1, 1, r});
  h.encoding.value = d;
  return h;
}

TEST(PayloadHeader, RangesMustCoverThePayloadExactlyOnce) {
  EXPECT_TRUE(delta_header({{5, 5}, {0, 3}, {3, 2}}, 10).validate_inner({}));
  EXPECT_TRUE(delta_header({}, 0).validate_inner({}));
  const std::pair<const char*, FramePayloadHeader> bad[] = {
      {"zero length", delta_header({{0, 3}, {3, 0}, {3, 7}}, 10)},
      {"gap", delta_header({{0, 3}, {4, 6}}, 10)},
      {"overlap", delta_header({{0, 4}, {3, 7}}, 10)},
      {"short", delta_header({{0, 3}, {3, 6}}, 10)},
      {"past the end", delta_header({{0, 3}, {3, 8}}, 10)},
      {"not from zero", delta_header({{1, 9}}, 10)},
      {"no tiles but bytes", delta_header({}, 1)},
      {"offset wraps", delta_header({{0, 3}, {3, 7}, {UINT64_MAX, 5}}, 10)},
  };
  for (const auto& [name, h] : bad) EXPECT_EQ(h.validate_inner({}).error(), LinkError::Inconsistent) << name;
}

TEST(PayloadHeader, ValidationOrderAndDigestForm) {
  auto h = delta_header({{0, 10}}, 10);
  ASSERT_TRUE(h.validate_inner({}));
  using Change = std::function<void(FramePayloadHeader&)>;
  const std::pair<Change, LinkError> cases[] = {
      {[](auto& x) { x.width = 0; }, LinkError::OutOfBounds},
      {[](auto& x) { x.identity.session_id.clear(); }, LinkError::InvalidIdentity},
      {[](auto& x) { x.rgba_sha256 = std::string(63, 'd') + "D"; }, LinkError::OutOfBounds},
      {[](auto& x) { x.native_window_observation.value = NativeWindowObservation::Unknown{std::string(257, 'r')}; },
       LinkError::TooLong},
      {[](auto& x) { x.chunk_size = (48u << 20) + 1; }, LinkError::OutOfBounds},
      {[](auto& x) { x.payload_len = (48ull << 20) + 1; }, LinkError::OutOfBounds},
      {[](auto& x) { x.payload_sha256 = "D" + std::string(63, 'd'); }, LinkError::OutOfBounds},
      {[](auto& x) { x.chunk_count = 4097; }, LinkError::Inconsistent},
      {[](auto& x) { std::get<FramePayloadEncoding::Delta>(x.encoding.value).base_sha256 = std::string(64, 'E'); },
       LinkError::OutOfBounds},
      // A size fault is reported before a malformed digest.
      {[](auto& x) { x.height = 8193; x.rgba_sha256 = "x"; }, LinkError::OutOfBounds},
      {[](auto& x) { x.identity.tenant_id.clear(); x.chunk_count = 5000; }, LinkError::InvalidIdentity},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto x = h;
    cases[i].first(x);
    EXPECT_EQ(x.validate_inner({}).error(), cases[i].second) << "case " << i;
  }
  auto keyframe = h;
  keyframe.encoding.value = FramePayloadEncoding::Keyframe{{0, 10}};
  EXPECT_TRUE(keyframe.validate_inner({}));
}

TEST(PayloadHeader, RealPacketsRoundTrip) {
  const auto before = pixels(300, 300, 4);
  auto base = build(frame_of(before), 300, 300);
  ASSERT_TRUE(base);
  auto after = before;
  after[0] ^= 1;
  after[(299 * 300 + 299) * 4] ^= 1;
  auto next = build(frame_of(after), 300, 300, retain(*base));
  ASSERT_TRUE(next);
  for (const FramePacket* p : {&*base, &*next}) {
    auto out = FramePayloadHeader::from_packet(3, *p, 65536, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->header.payload_len, out->bytes.size());
    EXPECT_EQ(out->header.native_window_observation, NativeWindowObservation{});
    EXPECT_TRUE(testing::decode_png(std::span(out->bytes).first(
        std::holds_alternative<FramePayloadEncoding::Keyframe>(out->header.encoding.value)
            ? out->bytes.size()
            : std::get<FramePayloadEncoding::Delta>(out->header.encoding.value).tiles[0].payload.len)));
  }
}

}  // namespace
}  // namespace kesu::device_link::frame
