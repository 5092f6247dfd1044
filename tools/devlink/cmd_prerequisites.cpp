// devlink prerequisites: the launcher's start-up checks as one JSON object,
// {"console_session":B,"version_problem":null}, with the user text in place of null when the
// system is too old or its version unreadable. The platform answers from the stand-in scenario
// named by KESU_PLATFORM_SIM; as root console_session is always false.
//
// devlink prerequisites --mode MODE: the checks as the launcher runs them in that mode (MODE:
// interactive, login-item, register, forget-local or check-prerequisites); prints the code they
// give (0, 1633 or 5100), after the alert the mode shows, if any.
#include <iostream>

#include "commands.h"
#include "launcher/files/document.h"
#include "launcher/startup/prerequisites.h"
#include "launcher/startup/single_instance.h"
#include "launcher_output.h"

namespace kesu::devlink {

int cmd_prerequisites(Args args) {
  constexpr std::string_view kUsage = "prerequisites [--mode MODE]";
  if (args.size() == 2 && args[0] == "--mode") {
    const auto mode = start_mode_of(args[1]);
    if (!mode) return usage(kUsage);
    std::cout << launcher::run_prerequisites(*mode) << '\n';
    return 0;
  }
  if (!args.empty()) return usage(kUsage);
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
