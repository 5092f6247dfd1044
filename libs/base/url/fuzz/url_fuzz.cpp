// libFuzzer target for the URL parser and the form codec (scripts/fuzz url). The input is a URL,
// or a base URL and a reference on two lines. Whatever parses must serialise to a text that
// parses to the same URL, and a form read back from its serialisation gives the same pairs.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url/form.h"
#include "base/url/url.h"

namespace url = kesu::base::url;

namespace {

void check_round_trip(const url::Url& parsed) {
  const std::string href = parsed.href();
  auto again = url::Url::parse(href);
  if (!again || *again != parsed || again->href() != href) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = url::Url::parse(text)) check_round_trip(*parsed);

  if (auto newline = text.find('\n'); newline != std::string_view::npos) {
    if (auto base = url::Url::parse(text.substr(0, newline))) {
      if (auto joined = url::Url::parse(text.substr(newline + 1), *base)) check_round_trip(*joined);
    }
  }

  const auto pairs = url::parse_form(text);
  if (url::parse_form(url::serialize_form(pairs)) != pairs) std::abort();
  return 0;
}
