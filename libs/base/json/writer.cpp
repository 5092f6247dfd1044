#include "base/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

#include "base/text.h"

namespace kesu::base::json {

std::string_view write_error_text(WriteError error) noexcept {
  switch (error) {
    case WriteError::InvalidUtf8:
      return "a JSON string is not valid UTF-8";
  }
  return "JSON writing failed";
}

std::string utf8_by_construction(std::expected<std::string, WriteError> text) {
  if (!text) {
    std::fputs("json writer refused a text that should be UTF-8 by construction\n", stderr);
    std::abort();
  }
  return std::move(*text);
}

Writer::Writer(Style style, Secrecy secrecy)
    : wipe_(secrecy == Secrecy::wipe), pretty_(style == Style::pretty) {
  // Past the small-string buffer from the start, so no text ever lives inside the object.
  out_.reserve(256);
}

Writer::~Writer() {
  if (wipe_) secure_wipe(out_.data(), out_.capacity());
}

void Writer::reserve(std::size_t n) {
  if (n > out_.capacity()) make_room(n - out_.size());
}

void Writer::make_room(std::size_t n) {
  if (out_.capacity() - out_.size() >= n) return;
  if (!wipe_) {
    out_.reserve(out_.size() + n);
    return;
  }
  std::string bigger;
  bigger.reserve(std::max(out_.capacity() * 2, out_.size() + n));
  bigger.append(out_);
  secure_wipe(out_.data(), out_.capacity());
  out_.swap(bigger);
}

void Writer::indent() {
  push('\n');
  if (wipe_) make_room(first_.size() * 2);
  out_.append(first_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) push(',');
  first_.back() = 0;
  if (pretty_) indent();
}

void Writer::key(std::string_view k) {
  if (!first_.back()) push(',');
  first_.back() = 0;
  if (pretty_) indent();
  write_string(k);
  push(':');
  if (pretty_) push(' ');
  after_key_ = true;
}

void Writer::open(char c) {
  before_value();
  push(c);
  first_.push_back(1);
}

void Writer::close(char c) {
  bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) indent();
  push(c);
}

void Writer::value_u64(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  scalar({buf, static_cast<std::size_t>(r.ptr - buf)});
}

void Writer::value_i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  scalar({buf, static_cast<std::size_t>(r.ptr - buf)});
}

namespace {

// The shortest text that reads back as v, in JSON's number form: an exponent without "+" or
// leading zeros, and ".0" on a whole number so that it stays a float.
template <class F>
std::string float_text(F v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (auto e = s.find('e'); e != std::string::npos) {
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = s.substr(0, e) + "e" + (neg ? "-" : "") + exp;
  } else if (s.find('.') == std::string::npos) {
    s += ".0";
  }
  return s;
}

}  // namespace

void Writer::value_f64(double v) {
  if (!std::isfinite(v)) return value_null();
  scalar(float_text(v));
}

void Writer::value_f32(float v) {
  if (!std::isfinite(v)) return value_null();
  scalar(float_text(v));
}

void Writer::value_string(std::string_view v) {
  before_value();
  write_string(v);
}

namespace {

// The length of the leading part of [p, end) that needs no escape and is plain ASCII: no byte
// below 0x20, no '"', no '\\', no byte with its high bit set. Looks at whole 16-byte blocks only
// (none without SSE2); the caller checks the rest byte by byte.
std::size_t plain_ascii_prefix(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes with the high bit set count as below 0x20 too.
    const __m128i flagged =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (_mm_movemask_epi8(flagged) != 0) break;
    p += 16;
  }
#endif
  return static_cast<std::size_t>(p - start);
}

}  // namespace

void Writer::write_string(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  push('"');
  const char* run = v.data();
  const char* end = v.data() + v.size();
  unsigned char seen = 0;  // the high bit tells whether any byte is outside ASCII
  for (const char* p = run; p != end; ++p) {
    // Plain ASCII text (Base64 images of megabytes) is skipped a block at a time.
    p += plain_ascii_prefix(p, end);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    seen |= c;
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    append({run, static_cast<std::size_t>(p - run)});
    run = p + 1;
    push('\\');
    switch (c) {
      case '"':
        push('"');
        break;
      case '\\':
        push('\\');
        break;
      case '\b':
        push('b');
        break;
      case '\t':
        push('t');
        break;
      case '\n':
        push('n');
        break;
      case '\f':
        push('f');
        break;
      case '\r':
        push('r');
        break;
      default:
        append("u00");
        push(kHex[c >> 4]);
        push(kHex[c & 15]);
    }
  }
  append({run, static_cast<std::size_t>(end - run)});
  push('"');
  // The text is never handed over once this is set, so the bytes already written do no harm.
  if ((seen & 0x80) != 0 && !text::is_valid_utf8(v)) failed_ = true;
}

std::expected<std::string, WriteError> Writer::take() {
  const bool failed = std::exchange(failed_, false);
  std::string s;
  if (!wipe_) s = std::move(out_);
  out_.clear();
  if (failed) return std::unexpected(WriteError::InvalidUtf8);
  return s;
}

std::expected<SecretString, WriteError> Writer::take_secret() {
  const bool failed = std::exchange(failed_, false);
  SecretString s;
  if (!failed) s = SecretString::from(out_);
  secure_wipe(out_.data(), out_.capacity());
  out_.clear();
  if (failed) return std::unexpected(WriteError::InvalidUtf8);
  return s;
}

void pretty_field_u32(Writer& w, std::string_view key, std::uint32_t value) {
  w.key(key);
  w.value_u64(value);
}
void pretty_field_u8(Writer& w, std::string_view key, std::uint8_t value) {
  w.key(key);
  w.value_u64(value);
}
void pretty_field_opt_u8(Writer& w, std::string_view key, std::optional<std::uint8_t> value) {
  w.key(key);
  if (value)
    w.value_u64(*value);
  else
    w.value_null();
}
void pretty_field_opt_str(Writer& w, std::string_view key,
                          const std::optional<std::string>& value) {
  w.key(key);
  if (value)
    w.value_string(*value);
  else
    w.value_null();
}
void pretty_field_str_list(Writer& w, std::string_view key, const std::vector<std::string>& value) {
  w.key(key);
  w.begin_array();
  for (const auto& s : value) w.value_string(s);
  w.end_array();
}
void pretty_field_bool(Writer& w, std::string_view key, bool value) {
  w.key(key);
  w.value_bool(value);
}

}  // namespace kesu::base::json
