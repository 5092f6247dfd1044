#include "base/base64.h"

#include <array>

namespace kesu::base::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> reverse(const char* alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlReverse = reverse(kUrl);

// Writes the encoding of bytes at out; pads with '=' when pad is set. Returns the end.
char* encode_into(char* out, std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::size_t whole = n / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out[0] = alphabet[v >> 18];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = alphabet[(v >> 6) & 63];
    out[3] = alphabet[v & 63];
    out += 4;
  }
  std::size_t rest = n - whole;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{p[whole]} << 16;
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 63];
    if (pad) {
      *out++ = '=';
      *out++ = '=';
    }
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{p[whole]} << 16) | (std::uint32_t{p[whole + 1]} << 8);
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 63];
    *out++ = alphabet[(v >> 6) & 63];
    if (pad) *out++ = '=';
  }
  return out;
}

// Decodes text (without padding) into out, which has room for the decoded length.
// Refuses bytes outside the alphabet and non-zero trailing bits.
bool decode_into(std::string_view text, const std::array<std::uint8_t, 256>& rev,
                 std::uint8_t* out) {
  std::size_t n = text.size();
  if (n % 4 == 1) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t whole = n / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    std::uint8_t a = rev[s[i]], b = rev[s[i + 1]], c = rev[s[i + 2]], d = rev[s[i + 3]];
    if ((a | b | c | d) & 0xc0) return false;  // kInvalid has the top bits set
    std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
    out += 3;
  }
  std::size_t rest = n - whole;
  if (rest == 2) {
    std::uint8_t a = rev[s[whole]], b = rev[s[whole + 1]];
    if (a == kInvalid || b == kInvalid || (b & 0x0f) != 0) return false;
    out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
  } else if (rest == 3) {
    std::uint8_t a = rev[s[whole]], b = rev[s[whole + 1]], c = rev[s[whole + 2]];
    if (a == kInvalid || b == kInvalid || c == kInvalid || (c & 0x03) != 0) return false;
    out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    out[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
  }
  return true;
}

std::size_t decoded_length(std::size_t unpadded) { return unpadded / 4 * 3 + (unpadded % 4 == 0 ? 0 : unpadded % 4 - 1); }

// Strips canonical padding from a standard text: the padded length is a multiple of four and
// the padding is exactly what the encoder writes.
std::optional<std::string_view> strip_padding(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return text.substr(0, text.size() - pad);
}

template <class Out>
std::optional<Out> decode_as(std::string_view text, const std::array<std::uint8_t, 256>& rev) {
  Out out(decoded_length(text.size()));
  if (!decode_into(text, rev, out.data())) return std::nullopt;
  return out;
}

}  // namespace

void append_standard(std::string& out, std::span<const std::uint8_t> bytes) {
  // Written once, never zeroed first: frame images are megabytes. (g++ 12's library hands the
  // operation the capacity rather than the size asked for: the size is returned from here.)
  const std::size_t at = out.size();
  const std::size_t size = at + standard_length(bytes.size());
  out.resize_and_overwrite(size, [&](char* text, std::size_t) {
    encode_into(text + at, bytes, kStandard, true);
    return size;
  });
}

std::string encode_standard(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_standard(out, bytes);
  return out;
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
  std::string out(url_length(bytes.size()), '\0');
  encode_into(out.data(), bytes, kUrl, false);
  return out;
}

SecretString encode_url_secret(std::span<const std::uint8_t> bytes) {
  SecretBytes out(url_length(bytes.size()));
  encode_into(reinterpret_cast<char*>(out.data()), bytes, kUrl, false);
  return SecretString::from(out.view());
}

std::optional<std::vector<std::uint8_t>> decode_standard(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!append_decoded_standard(out, text)) return std::nullopt;
  return out;
}

bool append_decoded_standard(std::vector<std::uint8_t>& out, std::string_view text) {
  auto body = strip_padding(text);
  if (!body || body->size() % 4 == 1) return false;
  const std::size_t at = out.size();
  out.resize(at + decoded_length(body->size()));
  if (!decode_into(*body, kStandardReverse, out.data() + at)) {
    out.resize(at);
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
  return decode_as<std::vector<std::uint8_t>>(text, kUrlReverse);
}

std::optional<SecretBytes> decode_url_secret(std::string_view text) {
  return decode_as<SecretBytes>(text, kUrlReverse);
}

}  // namespace kesu::base::base64
