// JSON writers: compact (no white space) and pretty (two spaces per level, no final line feed).
//
// Records are written through record.h (json::write<T>, json::write_pretty<T>), which drives a
// Writer from the record's description. A Writer can also be driven by hand:
//
//   json::Writer w(json::Style::pretty);
//   w.begin_object();
//   json::pretty_field_u32(w, "schema", 1);        // or: w.key("schema"); w.value_u64(1);
//   w.key("tags"); w.begin_array(); w.value_string("a"); w.end_array();
//   w.end_object();
//   auto text = w.take();   // {\n  "schema": 1,\n  "tags": [\n    "a"\n  ]\n}
//
// Strings escape only the quotation mark, the backslash and control characters (\b \t \n \f \r,
// others as \u00xx in lower case); everything else is written as its UTF-8 bytes. A string or
// key that is not valid UTF-8 cannot be JSON: the writer then refuses its whole text, and take()
// gives WriteError::InvalidUtf8 instead of a text no reader would accept.
//
// A writer made with Secrecy::wipe (json::write_secret uses one) overwrites every block its text
// leaves behind, on growth and on release, so a record holding secrets is only ever copied into
// a SecretString by take_secret(). Plain writers skip that work: frame entries carry megabytes
// of Base64, and take() hands the buffer over without a copy.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace kesu::base::json {

enum class Style { compact, pretty };
enum class Secrecy { plain, wipe };
enum class WriteError : std::uint8_t { InvalidUtf8 };

// "a JSON string is not valid UTF-8"
[[nodiscard]] std::string_view write_error_text(WriteError error) noexcept;

// The text of a value whose strings are UTF-8 by construction: read by the strict reader,
// checked by the caller, or composed by the program itself. A refusal there is a fault in the
// program, which ends the process rather than hand out a text that is not the value.
//   std::string text = json::utf8_by_construction(json::write_pretty(manifest));
[[nodiscard]] std::string utf8_by_construction(std::expected<std::string, WriteError> text);

class Writer {
 public:
  explicit Writer(Style style = Style::compact, Secrecy secrecy = Secrecy::plain);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Room for at least n bytes of text in all, so large texts grow once.
  void reserve(std::size_t n);

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The next member's key; its value follows.
  void key(std::string_view k);

  void value_null() { scalar("null"); }
  void value_bool(bool v) { scalar(v ? "true" : "false"); }
  void value_u64(std::uint64_t v);
  void value_i64(std::int64_t v);
  void value_f64(double v);  // shortest round trip; not finite as null
  void value_f32(float v);   // shortest text that reads back as this float; not finite as null
  void value_string(std::string_view v);
  // A complete JSON text written as it stands (for example a free value's dump()).
  void value_raw(std::string_view json) { scalar(json); }

  // The text so far, or the refusal; the writer is empty afterwards. take() gives a wiping
  // writer's text only through take_secret().
  [[nodiscard]] std::expected<std::string, WriteError> take();
  [[nodiscard]] std::expected<SecretString, WriteError> take_secret();
  // Bytes of text written so far.
  [[nodiscard]] std::size_t size() const noexcept { return out_.size(); }
  // The text so far, read in place: it stays the writer's (a wiping writer wipes it when it
  // goes), and a refused text (failed()) is not JSON.
  [[nodiscard]] std::string_view text() const noexcept { return out_; }
  // Whether a string written so far was refused.
  [[nodiscard]] bool failed() const noexcept { return failed_; }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void scalar(std::string_view text) {
    before_value();
    append(text);
  }
  void append(std::string_view s) {
    if (wipe_) make_room(s.size());
    out_.append(s);
  }
  void push(char c) {
    if (wipe_) make_room(1);
    out_.push_back(c);
  }
  // Grows a wiping writer's buffer itself, so the old block is wiped before it is freed.
  void make_room(std::size_t n);
  void indent();
  void write_string(std::string_view v);

  std::string out_;
  bool wipe_;
  std::vector<char> first_;  // per open container: nothing written in it yet
  bool pretty_;
  bool after_key_ = false;
  bool failed_ = false;
};

// Member writers shared by the pretty writers of stored records; each writes one member of the
// object being written.
void pretty_field_u32(Writer& w, std::string_view key, std::uint32_t value);
void pretty_field_u8(Writer& w, std::string_view key, std::uint8_t value);
void pretty_field_opt_u8(Writer& w, std::string_view key, std::optional<std::uint8_t> value);
void pretty_field_opt_str(Writer& w, std::string_view key, const std::optional<std::string>& value);
void pretty_field_str_list(Writer& w, std::string_view key, const std::vector<std::string>& value);
void pretty_field_bool(Writer& w, std::string_view key, bool value);

}  // namespace kesu::base::json
