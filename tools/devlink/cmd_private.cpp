// devlink private: the launcher's private-file primitives. `write` replaces PATH atomically by
// standard input (mode 0600); `json` writes standard input's JSON value compactly with sorted
// keys as FOLDER/NAME; `read` prints the JSON object of a file stored in the clear; `ensure-dir`
// makes DIR a private folder of the user (mode 0700). A failure prints the primitive's error
// text.
#include <iostream>

#include "commands.h"
#include "launcher/files/private_files.h"

namespace kesu::devlink {

int cmd_private(Args args) {
  constexpr std::string_view kSynopsis =
      "private write PATH < BYTES | private json FOLDER NAME < VALUE.json | private read PATH | "
      "private ensure-dir DIR";
  if (args.empty()) return usage(kSynopsis);
  const std::string_view sub = args[0];
  if (sub == "write" && args.size() == 2) {
    auto written = launcher::write_private_file_atomic(std::string(args[1]), read_stdin());
    return written ? 0 : fail(written.error());
  }
  if (sub == "json" && args.size() == 3) {
    auto value = launcher::parse_document(read_stdin());
    if (!value) return fail("standard input: " + value.error().message);
    auto written = launcher::write_json_file(std::string(args[1]), args[2], *value);
    return written ? 0 : fail(written.error());
  }
  if (sub == "read" && args.size() == 2) {
    auto object = launcher::read_private_file(std::string(args[1]), launcher::stored_in_clear);
    if (!object) return fail(object.error());
    auto text = launcher::write_document(*object);
    if (!text) return fail(base::json::write_error_text(text.error()));
    std::cout << text->view() << '\n';
    return 0;
  }
  if (sub == "ensure-dir" && args.size() == 2) {
    auto ensured = launcher::ensure_owned_private_dir(std::string(args[1]));
    return ensured ? 0 : fail(ensured.error());
  }
  return usage(kSynopsis);
}

}  // namespace kesu::devlink
