// Tables of page messages and what decoding them shows: the inspection form that devlink decode
// shell:message prints, or "refused: " and the start of the reader's message, which names the
// error kind and what it concerns ("refused: missing field `opacity`", "refused: invalid length
// 5,"). The wording after that is the strict reader's and is not checked here.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "base/json/inspect.h"
#include "desktop-shell/messages/message.h"

namespace kesu::desktop_shell::testing {

inline std::string decoded(std::string_view text) {
  auto m = decode_page_message(text);
  if (!m) return "refused: " + m.error().message;
  auto shown = base::json::inspected(*m);
  return shown ? *shown : std::string("not shown");
}

struct Case {
  std::string input;
  std::string expected;  // the whole inspection form, or the start of a refusal
};

inline void expect_decoded(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size() > 300 ? c.input.substr(0, 300) + "..." : c.input);
    const std::string got = decoded(c.input);
    if (c.expected.starts_with("refused: "))
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    else
      EXPECT_EQ(got, c.expected);
  }
}

}  // namespace kesu::desktop_shell::testing
