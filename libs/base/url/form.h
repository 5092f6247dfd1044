// application/x-www-form-urlencoded bodies and queries, as browsers write and read them.
//
//   std::vector<kesu::base::url::FormPair> pairs{{"grant_type", "authorization_code"},
//                                                {"redirect_uri", "http://127.0.0.1:8123/cb"}};
//   std::string body = kesu::base::url::serialize_form(pairs);
//   // "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A8123%2Fcb"
//   auto back = kesu::base::url::parse_form(body);  // the same pairs
//
// Serializing writes a space as "+" and percent-encodes everything outside
// A-Z a-z 0-9 "*" "-" "." "_". Parsing splits on "&", takes the first "=" as the separator,
// reads "+" as a space, decodes "%XX" (a "%" without two hex digits stays as it is) and reads
// ill-formed UTF-8 as U+FFFD. Names and values are UTF-8.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesu::base::url {

using FormPair = std::pair<std::string, std::string>;

[[nodiscard]] std::string serialize_form(std::span<const FormPair> pairs);
[[nodiscard]] std::vector<FormPair> parse_form(std::string_view input);

}  // namespace kesu::base::url
