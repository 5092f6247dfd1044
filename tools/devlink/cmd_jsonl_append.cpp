// devlink jsonl-append: appends standard input's JSON value to FILE as one compact line, as the
// launcher appends its lifetime events and its lines of the agent's error log.
#include "commands.h"
#include "launcher/files/json_lines.h"

namespace kesu::devlink {

int cmd_jsonl_append(Args args) {
  if (args.size() != 1) return usage("jsonl-append FILE < VALUE.json");
  auto value = launcher::parse_document(read_stdin());
  if (!value) return fail("standard input: " + value.error().message);
  auto appended = launcher::append_json_line(std::string(args[0]), *value);
  return appended ? 0 : fail(appended.error());
}

}  // namespace kesu::devlink
