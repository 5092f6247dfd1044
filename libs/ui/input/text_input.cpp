#include "ui/input/text_input.h"

namespace kesu::ui::capture_common {

Decoded decode_utf8_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (b < 0x80) return {b, 1};
  if (b >= 0xC2 && b < 0xE0 && cont(1)) return {(static_cast<char32_t>(b & 0x1F) << 6) | at(1), 2};
  if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
    const char32_t c = (static_cast<char32_t>(b & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
  }
  if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
    const char32_t c =
        (static_cast<char32_t>(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
  }
  return {0xFFFD, 1};
}

std::expected<std::vector<TextInputOp>, std::string> plan_text_input(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("text input contains NUL"));
  std::vector<TextInputOp> plan;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t stop = text.find_first_of("\t\n\r", pos);
    if (stop == std::string_view::npos) {
      plan.push_back({TextInputOp::Text{text.substr(pos)}});
      break;
    }
    if (stop > pos) plan.push_back({TextInputOp::Text{text.substr(pos, stop - pos)}});
    if (text[stop] == '\t') {
      plan.push_back({TextInputOp::Tab{}});
      pos = stop + 1;
    } else {
      plan.push_back({TextInputOp::Enter{}});
      pos = stop + 1;
      if (text[stop] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    }
  }
  return plan;
}

std::vector<std::u16string> chunk_utf16_for_cgevent(std::string_view text, std::size_t maximum) {
  const std::size_t max = maximum < 2 ? 2 : maximum;
  std::vector<std::u16string> chunks;
  std::u16string current;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = decode_utf8_at(text, i);
    i += len;
    char16_t units[2];
    std::size_t n = 1;
    if (c >= 0x10000) {
      units[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units[1] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      n = 2;
    } else {
      units[0] = static_cast<char16_t>(c);
    }
    if (!current.empty() && current.size() + n > max) {
      chunks.push_back(std::move(current));
      current.clear();
    }
    current.append(units, n);
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace kesu::ui::capture_common
