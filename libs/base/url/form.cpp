#include "base/url/form.h"

#include <algorithm>

#include "base/secret.h"
#include "base/text.h"
#include "base/url/percent.h"

namespace kesu::base::url {

namespace {

void append_encoded(std::string& out, std::string_view text) {
  if (base::text::is_valid_utf8(text)) {
    append_percent_encoded(out, text, kFormSet, /*space_as_plus=*/true);
  } else {
    append_percent_encoded(out, base::text::decode_utf8_lossy(text), kFormSet,
                           /*space_as_plus=*/true);
  }
}

// Forms carry credentials (an authorization code, a password): the copies made on the way are
// wiped before they are freed.
std::string decode(std::string_view text) {
  std::string plus_as_space(text);
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  std::string bytes = percent_decode(plus_as_space);
  secure_wipe(plus_as_space.data(), plus_as_space.capacity());
  if (base::text::is_valid_utf8(bytes)) return bytes;
  std::string repaired = base::text::decode_utf8_lossy(bytes);
  secure_wipe(bytes.data(), bytes.capacity());
  return repaired;
}

}  // namespace

std::string serialize_form(std::span<const FormPair> pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    append_encoded(out, pairs[i].first);
    out += '=';
    append_encoded(out, pairs[i].second);
  }
  return out;
}

std::vector<FormPair> parse_form(std::string_view input) {
  std::vector<FormPair> pairs;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view sequence = input.substr(start, end - start);
    if (!sequence.empty()) {
      const std::size_t eq = sequence.find('=');
      const std::string_view name = sequence.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace kesu::base::url
