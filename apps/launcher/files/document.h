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

// One JSON value; only white space may follow it.
[[nodiscard]] std::expected<Document, base::json::Error> parse_document(std::string_view text);

// The compact text (no white space, keys in byte order, only '"', '\' and control characters
// escaped), in a buffer that is wiped when released. A string that is not UTF-8 is refused.
[[nodiscard]] std::expected<base::SecretString, base::json::WriteError> write_document(
    const Document& value);
[[nodiscard]] std::expected<base::SecretString, base::json::WriteError> write_document(
    const DocumentObject& object);

}  // namespace kesu::launcher
