// The launcher's JSON documents: its state files, its children's configuration and its log
// lines, as one free-form type. A Document is an nlohmann::basic_json whose objects are maps
// ordered by key bytes and whose every allocation (strings, containers, map nodes) is wiped
// when released, since tokens pass through it. Documents are read by the strict reader
// (base/json: no byte order mark, valid UTF-8, 127 levels; a repeated key keeps its last value)
// and written compactly with their keys in ascending byte order.
//
//   auto doc = kesu::launcher::parse_document(R"({"b":1,"a":"x"})");
//   if (!doc) return "json:" + doc.error().message;   // the reader never quotes the input
//   auto text = kesu::launcher::write_document(*doc);  // SecretString {"a":"x","b":1}
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/secret.h"

namespace kesu::launcher {

// Text whose every block is wiped when it is released.
using WipedText = std::basic_string<char, std::char_traits<char>, base::WipingAllocator<char>>;

using Document = nlohmann::basic_json<std::map, std::vector, WipedText, bool, std::int64_t,
                                      std::uint64_t, double, base::WipingAllocator>;
using DocumentObject = Document::object_t;

// What a key repeated within one object gives: its last value, or the error "duplicate field
// `key`" (signed and pinned records, which another reader might take the first value of).
enum class RepeatedKeys { keep_last, refuse };

// One JSON value; only white space may follow it.
[[nodiscard]] std::expected<Document, base::json::Error> parse_document(
    std::string_view text, RepeatedKeys repeated = RepeatedKeys::keep_last);

// The compact text (no white space, keys in byte order, only '"', '\' and control characters
// escaped), in a buffer that is wiped when released. A string that is not UTF-8 is refused.
[[nodiscard]] std::expected<base::SecretString, base::json::WriteError> write_document(
    const Document& value);
[[nodiscard]] std::expected<base::SecretString, base::json::WriteError> write_document(
    const DocumentObject& object);

// The object's member of that name; null when it has none or the value is no object.
[[nodiscard]] const Document* find_member(const Document& object, std::string_view key);
// The text of the member of that name when it is a string (a view into the document), else none.
[[nodiscard]] std::optional<std::string_view> find_text_member(const Document& object,
                                                               std::string_view key);
// The same as the document's own text; null when there is no such string member.
[[nodiscard]] const WipedText* text_member(const Document& object, std::string_view key);
// Whether the value is an object with a member of that name.
[[nodiscard]] bool has_member(const Document& object, std::string_view key);
// The text, for reading.
[[nodiscard]] inline std::string_view view_of(const WipedText& text) {
  return {text.data(), text.size()};
}
// A JSON integer that fits a signed 64-bit value; none for a fraction, a larger number, any
// other value and null.
[[nodiscard]] std::optional<std::int64_t> int64_of(const Document* value);

}  // namespace kesu::launcher
