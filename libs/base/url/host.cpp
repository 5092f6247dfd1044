#include "base/url/host.h"

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/url/percent.h"

namespace kesu::base::url {

namespace {

using Failure = std::unexpected<std::string>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values are capped just
// above 2^32, which is enough to tell every out-of-range part without overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Whether the last label of a domain is a number, which makes the whole domain an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<Host, std::string> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Failure("IPv4-too-many-parts");
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = parse_ipv4_number(parts[i]);
    if (!n) return Failure("IPv4-non-numeric-part");
    numbers[i] = *n;
  }
  const std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return Failure("IPv4-out-of-range-part");
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
    return Failure("IPv4-out-of-range-part");
  }
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((address >> shift) & 0xFF);
    if (shift) text += '.';
  }
  return Host{HostKind::ipv4, std::move(text)};
}

std::expected<Host, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t end = in.size();

  if (end > 0 && in[0] == ':') {
    if (end < 2 || in[1] != ':') return Failure("IPv6-invalid-compression");
    p += 2;
    compress = ++piece;
  }
  while (p < end) {
    if (piece == 8) return Failure("IPv6-too-many-pieces");
    if (in[p] == ':') {
      if (compress != -1) return Failure("IPv6-multiple-compression");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < end && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < end && in[p] == '.') {
      if (length == 0) return Failure("IPv4-in-IPv6-invalid-code-point");
      p -= length;
      if (piece > 6) return Failure("IPv4-in-IPv6-too-many-pieces");
      int numbers_seen = 0;
      while (p < end) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return Failure("IPv4-in-IPv6-invalid-code-point");
          }
        }
        if (p >= end || !is_digit(in[p])) return Failure("IPv4-in-IPv6-invalid-code-point");
        while (p < end && is_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return Failure("IPv4-in-IPv6-invalid-code-point");
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return Failure("IPv4-in-IPv6-out-of-range-part");
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return Failure("IPv4-in-IPv6-too-few-parts");
      break;
    }
    if (p < end && in[p] == ':') {
      ++p;
      if (p >= end) return Failure("IPv6-invalid-code-point");
    } else if (p < end) {
      return Failure("IPv6-invalid-code-point");
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return Failure("IPv6-too-few-pieces");
  }

  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 15;
      if (nibble || started || shift == 0) {
        text += kHex[nibble];
        started = true;
      }
    }
    if (i != 7) text += ':';
  }
  text += ']';
  return Host{HostKind::ipv6, std::move(text)};
}

const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                        UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

bool needs_uts46(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

// Domain to ASCII without strictness: UTS #46 with CheckBidi, CheckJoiners and nontransitional
// processing, but without the STD3 rules, the hyphen checks or the DNS length checks.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (!needs_uts46(domain)) {
    result.reserve(domain.size());
    for (char c : domain) result += ascii_lower(c);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr || domain.size() > INT32_MAX / 4) return Failure("domain-to-ASCII");
    const auto length = static_cast<int32_t>(domain.size());
    result.resize(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t written =
          uidna_nameToASCII_UTF8(idna, domain.data(), length, result.data(),
                                 static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(written));
        continue;
      }
      constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                    UIDNA_ERROR_HYPHEN_3_4;
      if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return Failure("domain-to-ASCII");
      result.resize(static_cast<std::size_t>(written));
      break;
    }
  }
  if (result.empty()) return Failure("domain-to-ASCII");
  return result;
}

}  // namespace

std::expected<Host, std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Failure("IPv6-unclosed");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
        return Failure("host-invalid-code-point");
      }
    }
    Host host{input.empty() ? HostKind::empty : HostKind::opaque, {}};
    append_percent_encoded(host.text, input, kC0ControlSet);
    return host;
  }
  std::string domain = percent_decode(input);
  if (!base::text::is_valid_utf8(domain)) domain = base::text::decode_utf8_lossy(domain);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return Failure(std::move(ascii.error()));
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return Failure("domain-invalid-code-point");
    }
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace kesu::base::url
