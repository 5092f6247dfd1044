#include "base/json/reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace kesu::base::json {

// ---------------------------------------------------------------------------------------------
// Message forms

namespace message {

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return out + "0";
  // value = 0.d1d2d3... * 10^(exp+1)
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string found(const Number& n) {
  switch (n.type) {
    case Number::Type::u64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Type::i64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Type::f64:
      break;
  }
  return "floating point `" + plain_decimal(n.f) + "`";
}

namespace {
// Appends `s` with control characters escaped, so that a message stays one line; `quoted` also
// escapes the quotation mark and the backslash (inside a string's double quotes).
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}
}  // namespace

std::string found_string(std::string_view s, bool secret) {
  if (secret) return "string";
  std::string out = "string \"";
  append_escaped(out, s, true);
  out += '"';
  return out;
}

std::string one_of(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count == 1) return "`" + std::string(names[0]) + "`";
  if (count == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t count) {
  std::string out = "unknown field `";
  append_escaped(out, key, false);
  out += "`, ";
  if (count == 0) return out + "there are no fields";
  return out + "expected " + one_of(names, count);
}

std::string unknown_variant(std::string_view text, const std::string_view* names,
                            std::size_t count) {
  std::string out = "unknown variant `";
  append_escaped(out, text, false);
  out += "`, ";
  if (count == 0) return out + "there are no variants";
  return out + "expected " + one_of(names, count);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string elements_in_sequence(std::size_t m) {
  return std::to_string(m) + (m == 1 ? " element in sequence" : " elements in sequence");
}
std::string with_elements(std::string_view expecting, std::size_t n) {
  return std::string(expecting) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

}  // namespace message

// ---------------------------------------------------------------------------------------------
// TextReader

namespace {

constexpr std::array<Kind, 256> make_start_table() {
  std::array<Kind, 256> t{};
  for (auto& k : t) k = Kind::none;
  t['n'] = Kind::null;
  t['t'] = Kind::boolean;
  t['f'] = Kind::boolean;
  t['-'] = Kind::number;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = Kind::number;
  t['"'] = Kind::string;
  t['['] = Kind::array;
  t['{'] = Kind::object;
  return t;
}
constexpr auto kStartTable = make_start_table();

constexpr std::array<std::uint8_t, 256> make_string_table() {
  // 1: ends the fast scan (quote, backslash, control character); 2: non-ASCII byte.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}
constexpr auto kStringTable = make_string_table();

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a well-formed JSON number that does not fit a double is at least 1 in magnitude (it
// overflows) rather than below it (it underflows). Decided from the text alone: strtod would
// follow the process's locale, which a desktop toolkit may set to one with a decimal comma.
bool magnitude_at_least_one(const char* p, const char* end) {
  auto digit = [&] { return p != end && *p >= '0' && *p <= '9'; };
  if (*p == '-') ++p;
  // Decimal exponent of the first non-zero digit, before the exponent part.
  std::int64_t lead = -1;
  bool found = false;
  for (; digit(); ++p) {
    if (found || *p != '0') {
      found = true;
      ++lead;
    }
  }
  if (p != end && *p == '.') {
    ++p;
    std::int64_t zeros = 0;
    for (; digit(); ++p) {
      if (found) continue;
      if (*p == '0') {
        ++zeros;
      } else {
        found = true;
        lead = -(zeros + 1);
      }
    }
  }
  if (!found) return false;
  std::int64_t exponent = 0;
  bool exponent_negative = false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
    for (; digit(); ++p)
      if (exponent < (std::int64_t{1} << 40)) exponent = exponent * 10 + (*p - '0');
  }
  return lead + (exponent_negative ? -exponent : exponent) >= 0;
}

}  // namespace

const Kind TextReader::kStart[256] = {
#define K(i) kStartTable[i]
#define K8(i) K(i), K(i + 1), K(i + 2), K(i + 3), K(i + 4), K(i + 5), K(i + 6), K(i + 7)
#define K64(i) \
  K8(i), K8(i + 8), K8(i + 16), K8(i + 24), K8(i + 32), K8(i + 40), K8(i + 48), K8(i + 56)
    K64(0), K64(64), K64(128), K64(192)
#undef K64
#undef K8
#undef K
};

bool TextReader::fail_at(std::string message, std::size_t index) {
  if (failed_) return false;
  failed_ = true;
  std::string_view before(begin_, index);
  std::size_t start_of_line = 0;
  std::size_t lines = 1;
  if (auto nl = before.rfind('\n'); nl != std::string_view::npos) {
    start_of_line = nl + 1;
    for (std::size_t i = 0; i < start_of_line; ++i) lines += before[i] == '\n';
  }
  error_.line = lines;
  error_.column = index - start_of_line;
  error_.message = std::move(message) + " at line " + std::to_string(error_.line) + " column " +
                   std::to_string(error_.column);
  return false;
}

bool TextReader::fail(std::string message) {
  return fail_at(std::move(message), offset());
}

bool TextReader::fail_unpositioned(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_ = Error{std::move(message), 0, 0};
  return false;
}

bool TextReader::fail_syntax(std::string_view message) {
  std::size_t size = static_cast<std::size_t>(end_ - begin_);
  return fail_at(std::string(message), std::min(size, offset() + 1));
}

bool TextReader::finish() {
  if (failed_) return false;
  skip_ws();
  if (cur_ != end_) return fail_syntax("trailing characters");
  return true;
}

bool TextReader::literal(const char* word, std::size_t n) {
  ++cur_;
  for (std::size_t i = 1; i < n; ++i) {
    if (cur_ == end_) return fail("EOF while parsing a value");
    if (*cur_++ != word[i]) return fail("expected ident");
  }
  return true;
}

bool TextReader::number(Number& out) {
  const char* start = cur_;
  big_integer_ = {};
  bool negative = false;
  if (*cur_ == '-') {
    negative = true;
    ++cur_;
    if (cur_ == end_) return fail("EOF while parsing a value");
    if (*cur_ < '0' || *cur_ > '9') {
      ++cur_;
      return fail("invalid number");
    }
  }
  std::uint64_t value = 0;
  bool overflow = false;
  if (*cur_ == '0') {
    ++cur_;
    if (cur_ != end_ && *cur_ >= '0' && *cur_ <= '9') return fail_syntax("invalid number");
  } else {
    while (cur_ != end_ && *cur_ >= '0' && *cur_ <= '9') {
      unsigned d = static_cast<unsigned>(*cur_ - '0');
      if (!overflow && (value > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) value = value * 10 + d;
      ++cur_;
    }
  }
  bool is_float = false;
  if (cur_ != end_ && *cur_ == '.') {
    ++cur_;
    if (cur_ == end_) return fail_syntax("EOF while parsing a value");
    if (*cur_ < '0' || *cur_ > '9') return fail_syntax("invalid number");
    while (cur_ != end_ && *cur_ >= '0' && *cur_ <= '9') ++cur_;
    is_float = true;
  }
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) return fail("EOF while parsing a value");
    if (*cur_ < '0' || *cur_ > '9') {
      ++cur_;
      return fail("invalid number");
    }
    while (cur_ != end_ && *cur_ >= '0' && *cur_ <= '9') ++cur_;
    is_float = true;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out = Number::of_u64(value);
      return true;
    }
    if (value <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out = Number::of_i64(value == static_cast<std::uint64_t>(INT64_MAX) + 1
                               ? INT64_MIN
                               : -static_cast<std::int64_t>(value));
      return true;
    }
  }
  double d = 0;
  auto r = std::from_chars(start, cur_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large for a double, or so small that it rounds to zero.
    if (magnitude_at_least_one(start, cur_)) return fail("number out of range");
    d = negative ? -0.0 : 0.0;
  }
  if (std::isinf(d)) return fail("number out of range");
  if (!is_float) big_integer_ = std::string_view(start, static_cast<std::size_t>(cur_ - start));
  out = Number::of_f64(d);
  return true;
}

bool TextReader::finish_string(std::string_view text, bool non_ascii, std::string_view& result) {
  if (non_ascii && !base::text::is_valid_utf8(text)) return fail("invalid unicode code point");
  result = text;
  return true;
}

bool TextReader::string(std::string_view& out) {
  const char* start = ++cur_;
  bool non_ascii = false;
  for (;;) {
    while (cur_ != end_ && kStringTable[static_cast<unsigned char>(*cur_)] != 1) {
      non_ascii |= kStringTable[static_cast<unsigned char>(*cur_)] == 2;
      ++cur_;
    }
    if (cur_ == end_) return fail("EOF while parsing a string");
    if (*cur_ == '"') {
      std::string_view text(start, static_cast<std::size_t>(cur_ - start));
      ++cur_;
      return finish_string(text, non_ascii, out);
    }
    if (*cur_ == '\\') return string_slow(out, start, non_ascii);
    ++cur_;
    return fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool TextReader::string_slow(std::string_view& out, const char* start, bool& non_ascii) {
  // Straight to an allocated block: the bytes never sit in the string's inline buffer, which
  // would keep them after the string moves to the heap.
  if (scratch_.capacity() < 64) scratch_.reserve(64);
  scratch_.assign(start, cur_);
  for (;;) {
    if (cur_ == end_) return fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      ++cur_;
      return finish_string(scratch_, non_ascii, out);
    }
    if (c < 0x20) {
      ++cur_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      non_ascii |= c >= 0x80;
      scratch_.push_back(static_cast<char>(c));
      ++cur_;
      continue;
    }
    ++cur_;
    if (cur_ == end_) return fail("EOF while parsing a string");
    char e = *cur_++;
    switch (e) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& v) {
          v = 0;
          // An escape cut by the end of input is a string cut by it, whatever its bytes.
          if (end_ - cur_ < 4) {
            cur_ = end_;
            return fail("EOF while parsing a string");
          }
          for (int i = 0; i < 4; ++i) {
            int h = hex_value(static_cast<unsigned char>(*cur_++));
            if (h < 0) return fail("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return true;
        };
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (cur_ == end_) return fail("EOF while parsing a string");
          if (*cur_++ != '\\') return fail("unexpected end of hex escape");
          if (cur_ == end_) return fail("EOF while parsing a string");
          if (*cur_++ != 'u') return fail("unexpected end of hex escape");
          std::uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        char bytes[4];
        scratch_.append(bytes, base::text::encode_utf8(static_cast<char32_t>(cp), bytes));
        secure_wipe(bytes, sizeof bytes);  // part of a string that may be a secret
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
}

bool TextReader::secret_string(SecretString& out) {
  std::string_view text;
  if (!string(text)) return false;
  out = SecretString::from(text);
  if (!scratch_.empty()) secure_wipe(scratch_.data(), scratch_.size());
  return true;
}

bool TextReader::type_error(Expect e) {
  if (failed_) return false;
  e.secret |= redact;
  switch (peek()) {
    case Kind::null:
      if (!null()) return false;
      return fail("invalid type: null, expected " + std::string(e.text));
    case Kind::boolean: {
      bool b;
      if (!boolean(b)) return false;
      return fail(std::string("invalid type: boolean `") + (b ? "true" : "false") + "`, expected " +
                  std::string(e.text));
    }
    case Kind::number: {
      Number n;
      if (!number(n)) return false;
      return fail("invalid type: " + message::found(n) + ", expected " + std::string(e.text));
    }
    case Kind::string: {
      std::string_view s;
      if (!string(s)) return false;
      return fail("invalid type: " + message::found_string(s, e.secret) + ", expected " +
                  std::string(e.text));
    }
    case Kind::array:
      return fail("invalid type: sequence, expected " + std::string(e.text));
    case Kind::object:
      return fail("invalid type: map, expected " + std::string(e.text));
    case Kind::none:
      break;
  }
  if (cur_ == end_) return fail_syntax("EOF while parsing a value");
  return fail_syntax("expected value");
}

bool TextReader::value_error(const Number& found, Expect e) {
  return fail("invalid value: " + message::found(found) + ", expected " + std::string(e.text));
}

bool TextReader::value_error_text(std::string_view found, Expect e) {
  return fail("invalid value: " + std::string(found) + ", expected " + std::string(e.text));
}

int TextReader::next_element() {
  // Called with `first` tracked by the position: right after '[' means the first element.
  skip_ws();
  if (cur_ == end_) return fail_syntax("EOF while parsing a list"), -1;
  if (*cur_ == ']') return 0;
  // The previous non-white byte tells whether an element was already read.
  const char* p = cur_;
  while (p != begin_ && (p[-1] == ' ' || p[-1] == '\n' || p[-1] == '\r' || p[-1] == '\t')) --p;
  if (p != begin_ && p[-1] == '[') return 1;
  if (*cur_ != ',') return fail_syntax("expected `,` or `]`"), -1;
  ++cur_;
  skip_ws();
  if (cur_ == end_) return fail_syntax("EOF while parsing a value"), -1;
  if (*cur_ == ']') return fail_syntax("trailing comma"), -1;
  return 1;
}

bool TextReader::end_record_array(std::size_t read, ExtraElements extra) {
  skip_ws();
  if (cur_ == end_) return fail_syntax("EOF while parsing a list");
  if (*cur_ == ']') return end_array();
  if (extra == ExtraElements::invalid_length) {
    std::size_t total = read;
    for (;;) {
      int r = next_element();
      if (r < 0) return false;
      if (r == 0) break;
      if (!skip_value()) return false;
      ++total;
    }
    end_array();
    return fail(message::invalid_length(total, message::elements_in_sequence(read)));
  }
  if (*cur_ == ',') {
    ++cur_;
    skip_ws();
    if (cur_ != end_ && *cur_ == ']') return fail_syntax("trailing comma");
    return fail_syntax("trailing characters");
  }
  return fail_syntax("trailing characters");
}

int TextReader::next_key(std::string_view& key) {
  skip_ws();
  if (cur_ == end_) return fail_syntax("EOF while parsing an object"), -1;
  if (*cur_ == '}') return 0;
  const char* p = cur_;
  while (p != begin_ && (p[-1] == ' ' || p[-1] == '\n' || p[-1] == '\r' || p[-1] == '\t')) --p;
  if (!(p != begin_ && p[-1] == '{')) {
    if (*cur_ != ',') return fail_syntax("expected `,` or `}`"), -1;
    ++cur_;
    skip_ws();
    if (cur_ == end_) return fail_syntax("EOF while parsing a value"), -1;
    if (*cur_ == '}') return fail_syntax("trailing comma"), -1;
  }
  if (*cur_ != '"') return fail_syntax("key must be a string"), -1;
  if (!string(key)) return -1;
  return 1;
}

bool TextReader::skip_value() {
  switch (peek()) {
    case Kind::null:
      return null();
    case Kind::boolean: {
      bool b;
      return boolean(b);
    }
    case Kind::number: {
      Number n;
      return number(n);
    }
    case Kind::string: {
      std::string_view s;
      return string(s);
    }
    case Kind::array: {
      if (!begin_array()) return false;
      for (;;) {
        int r = next_element();
        if (r < 0) return false;
        if (r == 0) return end_array();
        if (!skip_value()) return false;
      }
    }
    case Kind::object: {
      if (!begin_object()) return false;
      for (;;) {
        std::string_view k;
        int r = next_key(k);
        if (r < 0) return false;
        if (r == 0) return end_object();
        if (!colon() || !skip_value()) return false;
      }
    }
    case Kind::none:
      break;
  }
  if (cur_ == end_) return fail_syntax("EOF while parsing a value");
  return fail_syntax("expected value");
}

bool TextReader::buffer_value(Content& content, std::uint32_t& index) {
  index = static_cast<std::uint32_t>(content.nodes.size());
  content.nodes.emplace_back();
  auto node = [&]() -> ContentNode& { return content.nodes[index]; };
  switch (peek()) {
    case Kind::null:
      node().kind = Kind::null;
      return null();
    case Kind::boolean:
      node().kind = Kind::boolean;
      return boolean(node().boolean);
    case Kind::number: {
      node().kind = Kind::number;
      if (!number(node().number)) return false;
      if (!big_integer_.empty() && content.big_integer_digits) {
        node().boolean = true;
        node().count = static_cast<std::uint32_t>(content.big_integers.size());
        content.big_integers.push_back(big_integer_);
      }
      return true;
    }
    case Kind::string: {
      std::string_view s;
      if (!string(s)) return false;
      node().kind = Kind::string;
      bool owned = s.data() == scratch_.data();
      node().text = owned ? content.keep(s) : s;
      if (owned) secure_wipe(scratch_.data(), scratch_.size());
      return true;
    }
    case Kind::array: {
      node().kind = Kind::array;
      if (!begin_array()) return false;
      std::uint32_t prev = 0, count = 0;
      for (;;) {
        int r = next_element();
        if (r < 0) return false;
        if (r == 0) break;
        std::uint32_t child;
        if (!buffer_value(content, child)) return false;
        if (prev) content.nodes[prev].next = child;
        prev = child;
        ++count;
      }
      node().count = count;
      return end_array();
    }
    case Kind::object: {
      node().kind = Kind::object;
      if (!begin_object()) return false;
      std::uint32_t prev = 0, count = 0;
      for (;;) {
        std::string_view k;
        int r = next_key(k);
        if (r < 0) return false;
        if (r == 0) break;
        if (k.data() == scratch_.data()) k = content.keep(k);
        if (!colon()) return false;
        std::uint32_t child;
        if (!buffer_value(content, child)) return false;
        content.nodes[child].key = k;
        if (prev) content.nodes[prev].next = child;
        prev = child;
        ++count;
      }
      node().count = count;
      return end_object();
    }
    case Kind::none:
      break;
  }
  if (cur_ == end_) return fail_syntax("EOF while parsing a value");
  return fail_syntax("expected value");
}

bool TextReader::free_value(FreeValue& out) {
  return free_value_at(out);
}

bool TextReader::free_value_at(FreeValue& out) {
  switch (peek()) {
    case Kind::null:
      out = nullptr;
      return null();
    case Kind::boolean: {
      bool b;
      if (!boolean(b)) return false;
      out = b;
      return true;
    }
    case Kind::number: {
      Number n;
      if (!number(n)) return false;
      if (n.type == Number::Type::u64)
        out = n.u;
      else if (n.type == Number::Type::i64)
        out = n.i;
      else
        out = n.f;
      return true;
    }
    case Kind::string: {
      std::string_view s;
      if (!string(s)) return false;
      out = std::string(s);
      return true;
    }
    case Kind::array: {
      if (!begin_array()) return false;
      out = FreeValue::array();
      for (;;) {
        int r = next_element();
        if (r < 0) return false;
        if (r == 0) return end_array();
        FreeValue element;
        if (!free_value_at(element)) return false;
        out.push_back(std::move(element));
      }
    }
    case Kind::object: {
      if (!begin_object()) return false;
      out = FreeValue::object();
      for (;;) {
        std::string_view k;
        int r = next_key(k);
        if (r < 0) return false;
        if (r == 0) return end_object();
        std::string key(k);
        FreeValue value;
        if (!colon() || !free_value_at(value)) return false;
        out[key] = std::move(value);  // a repeated key keeps its last value
      }
    }
    case Kind::none:
      break;
  }
  if (cur_ == end_) return fail_syntax("EOF while parsing a value");
  return fail_syntax("expected value");
}

// ---------------------------------------------------------------------------------------------
// ContentReader

bool ContentReader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  return false;
}

bool ContentReader::type_error(Expect e) {
  e.secret |= redact;
  const ContentNode& n = nodes_[cur_];
  std::string what;
  switch (n.kind) {
    case Kind::null:
      what = "null";
      break;
    case Kind::boolean:
      what = std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
      break;
    case Kind::number:
      what = message::found(n.number);
      break;
    case Kind::string:
      what = message::found_string(n.text, e.secret);
      break;
    case Kind::array:
      what = "sequence";
      break;
    case Kind::object:
      what = "map";
      break;
    case Kind::none:
      what = "unit";
      break;
  }
  return fail("invalid type: " + what + ", expected " + std::string(e.text));
}

bool ContentReader::value_error(const Number& found, Expect e) {
  return fail("invalid value: " + message::found(found) + ", expected " + std::string(e.text));
}

bool ContentReader::value_error_text(std::string_view found, Expect e) {
  return fail("invalid value: " + std::string(found) + ", expected " + std::string(e.text));
}

bool ContentReader::enter() {
  const ContentNode& n = nodes_[cur_];
  Frame f{n.next, n.count, 0, 0};
  if (cur_ == pending_container_) {
    pending_container_ = UINT32_MAX;
    f.skip = pending_skip_;
    --f.left;
  }
  stack_[top_++] = f;
  cur_ = cur_ + 1;
  return true;
}

bool ContentReader::end_record_array(std::size_t read, ExtraElements) {
  Frame& f = stack_[top_ - 1];
  if (f.left != 0)
    return fail(message::invalid_length(read + f.left, message::elements_in_sequence(read)));
  return leave();
}

bool ContentReader::skip_value() {
  return advance();
}

bool ContentReader::free_value(FreeValue& out) {
  const ContentNode& n = nodes_[cur_];
  switch (n.kind) {
    case Kind::null:
      out = nullptr;
      return advance();
    case Kind::boolean:
      out = n.boolean;
      return advance();
    case Kind::number:
      if (n.number.type == Number::Type::u64)
        out = n.number.u;
      else if (n.number.type == Number::Type::i64)
        out = n.number.i;
      else
        out = n.number.f;
      return advance();
    case Kind::string:
      out = std::string(n.text);
      return advance();
    case Kind::array: {
      out = FreeValue::array();
      enter();
      while (next_element() == 1) {
        FreeValue element;
        free_value(element);
        out.push_back(std::move(element));
      }
      return leave();
    }
    case Kind::object: {
      out = FreeValue::object();
      enter();
      std::string_view k;
      while (next_key(k) == 1) {
        FreeValue value;
        std::string key(k);
        free_value(value);
        out[key] = std::move(value);
      }
      return leave();
    }
    case Kind::none:
      break;
  }
  return advance();
}

// ---------------------------------------------------------------------------------------------

std::expected<std::uint32_t, Error> read_content(std::string_view text, Content& content) {
  TextReader r(text);
  std::uint32_t root = 0;
  if (!r.buffer_value(content, root) || !r.finish()) return std::unexpected(r.take_error());
  return root;
}

std::expected<FreeValue, Error> read_free(std::string_view text) {
  TextReader r(text);
  FreeValue v;
  if (!r.free_value(v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

}  // namespace kesu::base::json
