#include <iostream>

#include "base/json/reader.h"
#include "commands.h"

namespace kesu::devlink {

// Reads one JSON value from standard input as a free value and prints "ok" or the reader's
// first error with its position; exit 0 or 1.
int cmd_json_check(Args args) {
  if (!args.empty()) return usage("json-check < FILE");
  std::string in = read_stdin();
  auto value = base::json::read_free(in);
  if (!value) {
    std::cout << value.error().message << '\n';
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}

}  // namespace kesu::devlink
