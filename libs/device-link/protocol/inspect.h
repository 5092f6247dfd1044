// Inspection of protocol messages: read one message of a named kind and write it back, for
// tools and corpus tests. The written-back form is compact JSON with every member in declaration
// order (an absent optional member as null), a data enumeration as an object whose first member
// is its tag, free-form trees with sorted keys and secret members as the text "<redacted>".
//
//   if (auto* kind = inspect::find("relay")) {
//     auto back = kind->decode(text);   // the written-back text, or the reader's message
//   }
//
// Adding a kind is one line in the table of inspect.cpp.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kesu::device_link::protocol::inspect {

struct Kind {
  std::string_view name;
  // The message written back, or the reader's message when it is refused.
  std::expected<std::string, std::string> (*decode)(std::string_view text);
};

[[nodiscard]] std::span<const Kind> kinds();
[[nodiscard]] const Kind* find(std::string_view name);

}  // namespace kesu::device_link::protocol::inspect
