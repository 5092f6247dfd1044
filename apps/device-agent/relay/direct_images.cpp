#include "device-agent/relay/direct_images.h"

#include <charconv>
#include <optional>

#include "base/base64.h"
#include "device-link/frames/frame.h"
#include "device-link/frames/native_image.h"

namespace kesu::device_agent::relay {

namespace {

namespace native_image = device_link::native_image;
namespace frame = device_link::frame;
using Failure = std::unexpected<std::string>;

constexpr std::string_view kPlaceholderPrefix = "vaxo-image:";
constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";

// The held frame with that revision (the first, oldest first), sharing its pixels.
std::optional<frame::RetainedFrame> find_held(frames::RetainedFrameStore& store,
                                              std::uint64_t revision) {
  std::lock_guard lock(store.mutex);
  for (const auto& held : store.frames)
    if (held.metadata && held.rgba && held.metadata->identity.revision == revision) return held;
  return std::nullopt;
}

std::expected<std::string, std::string> image_text(const device_link::protocol::DirectImage& image,
                                                   frames::RetainedFrameStore& store) {
  auto held = find_held(store, image.revision);
  if (!held) return Failure("frame_not_held");
  const auto& meta = *held->metadata;
  if (image.frame_rgba_sha256 && *image.frame_rgba_sha256 != meta.rgba_sha256)
    return Failure("frame_hash_mismatch");
  const auto encoding = image.encoding.value_or(native_image::NativeImageEncoding::RgbaTriangle);
  auto png = native_image::native_image_png_with_encoding(
      std::span<const std::uint8_t>(held->rgba->data(), held->rgba->size()),
      {meta.width, meta.height}, {meta.global_origin.x, meta.global_origin.y},
      {image.rect[0], image.rect[1], image.rect[2], image.rect[3]},
      {image.sent_size[0], image.sent_size[1]}, encoding);
  if (!png) return Failure("image_rebuild_failed");
  auto digest = frame::rgba_sha256(*png);
  if (!digest || *digest != image.png_sha256) return Failure("pixel_hash_mismatch");
  std::string text;
  text.reserve(kDataUrlPrefix.size() + base::base64::standard_length(png->size()));
  text.append(kDataUrlPrefix);
  text.append(base::base64::encode_standard(*png));
  return text;
}

// The image number a literal names, when it is a placeholder: "vaxo-image:" and digits.
// None for other literals; "template_invalid" for a malformed one.
std::expected<std::optional<std::uint64_t>, std::string> placeholder_number(
    std::string_view content) {
  if (!content.starts_with(kPlaceholderPrefix)) return std::nullopt;
  const auto digits = content.substr(kPlaceholderPrefix.size());
  if (digits.empty()) return Failure("template_invalid");
  for (char c : digits)
    if (c < '0' || c > '9') return Failure("template_invalid");
  std::uint64_t n = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (error != std::errc{} || end != digits.data() + digits.size())
    return Failure("template_invalid");
  // Written back without leading zeros, it must be the same text.
  char canonical[24];
  auto written = std::to_chars(canonical, canonical + sizeof canonical, n);
  if (std::string_view(canonical, written.ptr - canonical) != digits)
    return Failure("template_invalid");
  return n;
}

}  // namespace

std::expected<std::string, std::string> rebuild_direct_body(
    std::string_view template_bytes, const std::vector<device_link::protocol::DirectImage>& images,
    frames::RetainedFrameStore& store) {
  std::vector<std::string> texts;
  texts.reserve(images.size());
  std::size_t extra = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (images[i].index != i) return Failure("image_index_invalid");
    auto text = image_text(images[i], store);
    if (!text) return Failure(std::move(text.error()));
    extra += text->size();
    texts.push_back(std::move(*text));
  }

  std::string body;
  body.reserve(template_bytes.size() + extra);
  std::vector<bool> placed(images.size(), false);
  std::size_t copied = 0;  // template bytes before this were copied already
  std::size_t at = 0;
  for (;;) {
    const auto open = template_bytes.find('"', at);
    if (open == std::string_view::npos) break;
    std::size_t close = open + 1;
    while (close < template_bytes.size() && template_bytes[close] != '"')
      close += template_bytes[close] == '\\' ? 2 : 1;
    if (close >= template_bytes.size()) return Failure("template_invalid");
    const auto content = template_bytes.substr(open + 1, close - open - 1);
    auto number = placeholder_number(content);
    if (!number) return Failure(std::move(number.error()));
    if (*number) {
      const auto n = **number;
      if (n >= images.size() || placed[n]) return Failure("template_invalid");
      placed[n] = true;
      body.append(template_bytes.substr(copied, open + 1 - copied));
      body.append(texts[n]);
      body.push_back('"');
      copied = close + 1;
    }
    at = close + 1;
  }
  body.append(template_bytes.substr(copied));
  for (bool p : placed)
    if (!p) return Failure("template_invalid");
  return body;
}

}  // namespace kesu::device_agent::relay
