// devlink prerequisites: the launcher's start-up checks as one JSON object,
// {"console_session":B,"version_problem":null}, with the user text in place of null when the
// system is too old or its version unreadable. The platform answers from the stand-in scenario
// named by KESU_PLATFORM_SIM; as root console_session is always false.
#include <iostream>

#include "commands.h"
#include "launcher/files/document.h"
#include "launcher/startup/prerequisites.h"

namespace kesu::devlink {

int cmd_prerequisites(Args args) {
  if (!args.empty()) return usage("prerequisites");
  launcher::Document out = launcher::Document::object();
  out["console_session"] = launcher::console_session_ok();
  if (auto problem = launcher::check_macos_version()) {
    out["version_problem"] = launcher::WipedText(*problem);
  } else {
    out["version_problem"] = nullptr;
  }
  auto text = launcher::write_document(out);
  if (!text) return fail(base::json::write_error_text(text.error()));
  std::cout << text->view() << '\n';
  return 0;
}

}  // namespace kesu::devlink
