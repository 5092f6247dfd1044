#include "desktop-shell/records/connector.h"

#include <gtest/gtest.h>

#include "desktop-shell/records/tests/shown.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;
using testing::Output;
using testing::Source;

const std::string kStdioShown =
    R"({"transport":"stdio","url":null,"command":null,"args":[],"secrets":[]})";
const std::string kSecretKeys = "`name`, `label`, `header`, `env`, `prefix`";

TEST(Connector, ReadsByTheRecordsRules) {
  const Case cases[] = {
      {"connector", R"({"transport":"stdio"})", kStdioShown},
      {"connector", R"({"url":null,"transport":"stdio","command":null})", kStdioShown},
      {"connector", "null", "null"},
      // Key order does not matter; secrets read in order, a label defaults to the empty text.
      {"connector",
       R"({"secrets":[{"name":"k","env":"K"},{"label":"L","name":"t","header":"X-T","prefix":"Bearer "}],)"
       R"("args":["-v","x"],"command":"tool","transport":"stdio"})",
       R"({"transport":"stdio","url":null,"command":"tool","args":["-v","x"],"secrets":[)"
       R"({"name":"k","label":"","header":null,"env":"K","prefix":null},)"
       R"({"name":"t","label":"L","header":"X-T","env":null,"prefix":"Bearer "}]})"},
      // A declaration never carries a value: an extra key makes the connector unreadable.
      {"connector", R"({"transport":"stdio","secrets":[{"name":"k","value":"s3cret"}]})",
       std::string("refused: unknown field `value`, expected one of ") + kSecretKeys +
           " at line 1 column 51"},
      {"connector", R"({"transport":"stdio","secrets":{}})",
       "refused: invalid type: map, expected a sequence at line 1 column 31"},
      {"connector", R"({"transport":"stdio","args":[1]})",
       "refused: invalid type: integer `1`, expected a string at line 1 column 30"},
      {"connector", R"({"transport":"stdio","transport":"http"})",
       "refused: duplicate field `transport` at line 1 column 32"},
      {"connector", R"({"url":"https://x"})",
       "refused: missing field `transport` at line 1 column 19"},
      {"connector", R"({"transport":"stdio","env":"K"})",
       "refused: unknown field `env`, expected one of `transport`, `url`, `command`, `args`, "
       "`secrets` at "
       "line 1 column 26"},
      // Array forms: the first element is required, at most five.
      {"connector", R"(["stdio"])", kStdioShown},
      {"connector", R"(["http","https://x",null,[],[["k","",null,"K"]]])",
       R"({"transport":"http","url":"https://x","command":null,"args":[],"secrets":[)"
       R"({"name":"k","label":"","header":null,"env":"K","prefix":null}]})"},
      {"connector", "[]",
       "refused: invalid length 0, expected struct Connector with 5 elements at line 1 column 2"},
      {"connector", R"(["stdio",null,null,[],[],1])",
       "refused: trailing characters at line 1 column 26"},
      {"connector-secret", "[]",
       "refused: invalid length 0, expected struct ConnectorSecret with 5 elements at line 1 "
       "column 2"},
      {"connector-secret", R"({"name":"k","label":null})",
       "refused: invalid type: null, expected a string at line 1 column 24"},
      // From a buffered page message: the record is required; an extra element is a length error.
      {"connector", R"({"transport":"stdio"})", kStdioShown, Output::inspected, Source::content},
      {"connector", "null", "refused: invalid type: null, expected struct Connector",
       Output::inspected, Source::content},
      {"connector", R"(["stdio",null,null,[],[],1])",
       "refused: invalid length 6, expected 5 elements in sequence", Output::inspected,
       Source::content},
      {"connector", R"({"transport":"stdio","secrets":[{"name":"k","value":"s"}]})",
       std::string("refused: unknown field `value`, expected one of ") + kSecretKeys,
       Output::inspected, Source::content},
      // Written: url and command only when present, args and secrets always.
      {"connector", R"({"transport":"stdio"})",
       "{\n  \"transport\": \"stdio\",\n  \"args\": [],\n  \"secrets\": []\n}", Output::written},
      {"connector",
       R"({"transport":"http","url":"https://x","secrets":[{"name":"k","header":"X-K"}]})",
       "{\n"
       "  \"transport\": \"http\",\n"
       "  \"url\": \"https://x\",\n"
       "  \"args\": [],\n"
       "  \"secrets\": [\n"
       "    {\n"
       "      \"name\": \"k\",\n"
       "      \"label\": \"\",\n"
       "      \"header\": \"X-K\"\n"
       "    }\n"
       "  ]\n"
       "}",
       Output::written},
  };
  testing::expect_shown(cases);
}

}  // namespace
}  // namespace kesu::desktop_shell
