// The strict JSON reader: one pass over UTF-8 text with line and byte-column positions.
//
// Records are read through record.h (json::read<T>), which drives the two sources declared
// here; most code never touches them directly. TextReader reads JSON text; ContentReader
// reads buffered content (value.h) with the same operations, so one description serves both.
//
// Rules: no byte order mark, valid UTF-8 only, no lone surrogates, integers told from floats by
// their text, 127 levels of nesting at most, only white space after the value, and the first
// error only, as one line of text such as
//   "invalid type: floating point `1.5`, expected u32 at line 1 column 9".
// Text read from secret members never appears in a message (see Expect::secret).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/secret.h"

namespace kesu::base::json {

inline constexpr int kMaxDepth = 127;

// A reading error: the whole message, position suffix included when it has a position. Errors
// met while reading buffered content (the members of an internally tagged record) have none.
struct Error {
  std::string message;
  std::size_t line = 0;  // 0 when the error has no position
  std::size_t column = 0;
};

// What an element after the last member of a record's array form gives: from text, the reader's
// "trailing characters" (serde-like readers do this), or the "invalid length N, expected M
// elements in sequence" that buffered content always gives, for records whose format asks so.
enum class ExtraElements : std::uint8_t { trailing_characters, invalid_length };

// What a reader expected, for "invalid type" and "invalid value" messages. `secret` keeps the
// found text out of the message: a string is then described as just "string".
struct Expect {
  std::string_view text;
  bool secret = false;
};

// Message forms shared by both sources.
namespace message {
std::string found(const Number& n);
std::string found_string(std::string_view s, bool secret);
std::string one_of(const std::string_view* names, std::size_t count);
std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t count);
std::string unknown_variant(std::string_view text, const std::string_view* names,
                            std::size_t count);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string elements_in_sequence(std::size_t m);                       // "M elements in sequence"
std::string with_elements(std::string_view expecting, std::size_t n);  // "<x> with N elements"
std::string plain_decimal(double value);  // shortest round trip, no exponent, no ".0"
}  // namespace message

// Reads JSON text. Operations return false once an error is recorded; the first error wins.
class TextReader {
 public:
  static constexpr bool buffered = false;

  explicit TextReader(std::string_view text) noexcept
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}
  ~TextReader() = default;
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  bool failed() const noexcept { return failed_; }
  Error take_error() { return std::move(error_); }

  // Skips white space and tells what comes next. Kind::none is end of input or a byte that
  // cannot start a value (nothing is recorded yet: the caller reports it).
  Kind peek() noexcept {
    skip_ws();
    if (cur_ == end_) return Kind::none;
    return kStart[static_cast<unsigned char>(*cur_)];
  }
  bool at_end() noexcept {
    skip_ws();
    return cur_ == end_;
  }
  // After the value: only white space may follow.
  bool finish();

  // Scalar reads; each expects peek() to have returned its kind.
  bool null() { return literal("null", 4); }
  bool boolean(bool& out) {
    if (*cur_ == 't') return out = true, literal("true", 4);
    out = false;
    return literal("false", 5);
  }
  bool number(Number& out);
  // The text of the number just read when it is a whole number outside both 64-bit ranges
  // (handed over as a double), else empty.
  std::string_view big_integer() const noexcept { return big_integer_; }
  // The string's text with escapes resolved; valid until the next read.
  bool string(std::string_view& out);
  bool secret_string(SecretString& out);

  // "invalid type: <found>, expected <e>" for whatever comes next (scalars are consumed and
  // described; an array or object is not entered). End of input and bad bytes give their
  // syntax errors instead. Always returns false.
  bool type_error(Expect e);
  // "invalid value: <found>, expected <e>" on the last byte consumed.
  bool value_error(const Number& found, Expect e);
  bool value_error_text(std::string_view found, Expect e);
  // Any semantic message (missing field, unknown variant...) on the last byte consumed.
  bool fail(std::string message);
  // A message found in buffered content: it keeps no position (the content has none).
  bool fail_unpositioned(std::string message);
  // A syntax message on the next byte.
  bool fail_syntax(std::string_view message);
  bool fail_eof_value() { return fail_syntax("EOF while parsing a value"); }

  // Arrays. begin_array() consumes '['; next_element() gives 1 when an element follows (commas
  // handled), 0 at ']', -1 on error; end_array() consumes the ']' that next_element() saw.
  bool begin_array() { return enter(); }
  int next_element();
  bool end_array() {
    ++cur_;
    ++depth_left_;
    return true;
  }
  // After the last member of a record read from an array: ']' must follow. On an extra element,
  // "trailing characters", or "invalid length N, expected M elements in sequence" (the extra
  // elements are read to count them). `read` is the number of elements read.
  bool end_record_array(std::size_t read, ExtraElements extra = ExtraElements::trailing_characters);
  // For a failed record, the reader moves on as far as serde-like readers do: nothing more.

  // Objects. begin_object() consumes '{'; next_key() reads one key (1), sees '}' (0) or fails
  // (-1); colon() then reads the ':' before the member's value; end_object() consumes the '}'
  // that next_key() saw. A key may live in a scratch buffer that the next read reuses.
  bool begin_object() { return enter(); }
  int next_key(std::string_view& key);
  bool colon() {
    skip_ws();
    if (cur_ == end_) return fail_syntax("EOF while parsing an object");
    if (*cur_ != ':') return fail_syntax("expected `:`");
    ++cur_;
    return true;
  }
  bool end_object() {
    ++cur_;
    ++depth_left_;
    return true;
  }

  // Reads and drops one value (with the same syntax checks and nesting limit).
  bool skip_value();
  // Reads one value into buffered content, appending to `content`; returns the node index
  // through `index`.
  bool buffer_value(Content& content, std::uint32_t& index);
  // Reads one free value: repeated keys keep the last value.
  bool free_value(FreeValue& out);

  // Enumerations given as a one-member object, after '{': the name must be a string, and
  // after the payload only '}' may follow.
  bool enum_key(std::string_view& key) {
    skip_ws();
    if (cur_ != end_ && *cur_ == '"') return string(key);
    return type_error({"variant identifier"});
  }
  bool enum_end() {
    skip_ws();
    if (cur_ == end_) return fail("EOF while parsing an object");
    if (*cur_ != '}') return fail_syntax("expected value");
    return end_object();
  }
  // Whether the object that comes next (peek() gave Kind::object) is `{}`; nothing is consumed.
  bool object_is_empty() const noexcept {
    const char* p = cur_ + 1;
    while (p != end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    return p != end_ && *p == '}';
  }
  // "invalid type: <found>, expected <e>" for a value already consumed.
  bool type_error_found(const std::string& found, Expect e) {
    return fail("invalid type: " + found + ", expected " + std::string(e.text));
  }

  // Strings read from now on are never echoed in messages.
  bool redact = false;

  std::size_t offset() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }
  // Whether a string just read lives in the scratch buffer (the next read may reuse it).
  bool in_scratch(std::string_view s) const noexcept {
    return !scratch_.empty() && s.data() == scratch_.data();
  }

 private:
  static const Kind kStart[256];

  void skip_ws() noexcept {
    while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t'))
      ++cur_;
  }
  bool enter() {
    if (--depth_left_ == 0) {
      ++depth_left_;
      return fail_syntax("recursion limit exceeded");
    }
    ++cur_;
    return true;
  }
  bool literal(const char* word, std::size_t n);
  bool string_slow(std::string_view& out, const char* start, bool& non_ascii);
  bool finish_string(std::string_view out, bool non_ascii, std::string_view& result);
  bool fail_at(std::string message, std::size_t index);
  bool free_value_at(FreeValue& out);

  const char* begin_;
  const char* cur_;
  const char* end_;
  int depth_left_ = kMaxDepth + 1;
  bool failed_ = false;
  Error error_;
  // Strings with escapes are resolved here. Every block it drops is wiped, since the string may
  // be a secret (a token with an escape): nothing of it survives in freed memory.
  std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> scratch_;
  std::string_view big_integer_;
};

// Reads buffered content with the operations of TextReader. Its messages carry no position;
// a TextReader that hands content to it adds its own position when the content fails.
class ContentReader {
 public:
  static constexpr bool buffered = true;

  ContentReader(const Content& content, std::uint32_t root) noexcept
      : nodes_(content.nodes.data()), big_integers_(content.big_integers.data()), cur_(root) {}

  bool failed() const noexcept { return failed_; }
  Error take_error() { return std::move(error_); }

  Kind peek() const noexcept { return nodes_[cur_].kind; }
  bool null() { return advance(); }
  bool boolean(bool& out) {
    out = nodes_[cur_].boolean;
    return advance();
  }
  bool number(Number& out) {
    const ContentNode& n = nodes_[cur_];
    out = n.number;
    big_integer_ = n.boolean ? big_integers_[n.count] : std::string_view();
    return advance();
  }
  // As TextReader::big_integer, for the number just read.
  std::string_view big_integer() const noexcept { return big_integer_; }
  bool string(std::string_view& out) {
    out = nodes_[cur_].text;
    return advance();
  }
  bool secret_string(SecretString& out) {
    out = SecretString::from(nodes_[cur_].text);
    return advance();
  }
  bool type_error(Expect e);
  bool value_error(const Number& found, Expect e);
  bool value_error_text(std::string_view found, Expect e);
  bool fail(std::string message);
  bool fail_unpositioned(std::string message) { return fail(std::move(message)); }
  bool fail_syntax(std::string_view message) { return fail(std::string(message)); }
  bool fail_eof_value() { return fail("EOF while parsing a value"); }

  bool begin_array() { return enter(); }
  int next_element() {
    Frame& f = stack_[top_ - 1];
    if (f.left == 0) return 0;
    if (cur_ == f.skip) cur_ = nodes_[cur_].next;
    --f.left;
    ++f.read;
    return 1;
  }
  bool end_array() { return leave(); }
  // Extra elements give "invalid length N, expected M elements in sequence", whatever `extra`.
  bool end_record_array(std::size_t read, ExtraElements extra = ExtraElements::trailing_characters);
  bool begin_object() { return enter(); }
  int next_key(std::string_view& key) {
    Frame& f = stack_[top_ - 1];
    if (f.left == 0) return 0;
    if (cur_ == f.skip) cur_ = nodes_[cur_].next;
    --f.left;
    key = nodes_[cur_].key;
    return 1;
  }
  bool colon() { return true; }
  bool end_object() { return leave(); }
  bool type_error_found(const std::string& found, Expect e) {
    return fail("invalid type: " + found + ", expected " + std::string(e.text));
  }
  bool skip_value();
  // Reads the current container without the member `node` (an object's tag) or without its
  // first element (an array's tag): the next begin_object()/begin_array() applies it.
  void exclude_on_enter(std::uint32_t node) {
    pending_container_ = cur_;
    pending_skip_ = node;
  }
  bool redact = false;
  bool free_value(FreeValue& out);
  std::uint32_t position() const noexcept { return cur_; }
  // A fresh reader over the same content, standing on `node`.
  ContentReader at(std::uint32_t node) const noexcept {
    return ContentReader(nodes_, big_integers_, node);
  }
  const ContentNode& node() const noexcept { return nodes_[cur_]; }

 private:
  ContentReader(const ContentNode* nodes, const std::string_view* big_integers,
                std::uint32_t root) noexcept
      : nodes_(nodes), big_integers_(big_integers), cur_(root) {}
  struct Frame {
    std::uint32_t after;  // node following the container (its sibling link), 0 for none
    std::uint32_t left;
    std::uint32_t read;
    std::uint32_t skip;  // a child left out of the reading (a tag), 0 for none
  };
  bool advance() {
    std::uint32_t next = nodes_[cur_].next;
    cur_ = next;
    return true;
  }
  bool enter();
  bool leave() {
    cur_ = stack_[--top_].after;
    return true;
  }

  const ContentNode* nodes_;
  const std::string_view* big_integers_;
  std::uint32_t cur_;
  std::string_view big_integer_;
  Frame stack_[kMaxDepth + 1];
  int top_ = 0;
  std::uint32_t pending_container_ = UINT32_MAX;
  std::uint32_t pending_skip_ = 0;
  bool failed_ = false;
  Error error_;
};

// Reads one JSON value into buffered content; gives the root node's index.
[[nodiscard]] std::expected<std::uint32_t, Error> read_content(std::string_view text,
                                                               Content& content);
// Reads one JSON value as a free value (repeated keys keep the last value).
[[nodiscard]] std::expected<FreeValue, Error> read_free(std::string_view text);

}  // namespace kesu::base::json
