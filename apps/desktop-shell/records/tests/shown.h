// What devlink decode shell:MODE prints for a text, minus the final line feed: the tables of the
// record tests read through the same modes.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "desktop-shell/messages/inspect.h"

namespace kesu::desktop_shell::testing {

using inspect::Output;
using inspect::Source;

// The value shown as asked, or "refused: " and the reader's message.
inline std::string shown(std::string_view mode, std::string_view text,
                         Output output = Output::inspected, Source source = Source::text) {
  const auto* m = inspect::find(mode);
  if (!m) return "no mode " + std::string(mode);
  auto r = m->decode(text, source, output);
  return r ? *r : "refused: " + r.error();
}

// One case of a reading table.
struct Case {
  std::string_view mode;
  std::string_view input;
  std::string expected;
  Output output = Output::inspected;
  Source source = Source::text;
};

// Checks every case of a table; a failure names the case's input.
inline void expect_shown(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(shown(c.mode, c.input, c.output, c.source), c.expected);
  }
}

}  // namespace kesu::desktop_shell::testing
