// devlink session-request JSON: the desktop shell's side of one launcher request, for the fake
// launcher to run as its child in place of the shell: the shell's session checks on
// KESU_SESSION_SOCK and KESU_SESSION_NONCE (with the launcher beside devlink's own executable),
// then the request (the JSON object with the session's "nonce" added) on a verified connection.
// Prints the reply, or the reason code with status 1 ("no_session" when the checks failed).
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "desktop-shell/app/startup.h"
#include "desktop-shell/session/launcher_session.h"

namespace kesu::devlink {

int cmd_session_request(Args args) {
  constexpr std::string_view kUsage = "session-request JSON";
  const ParsedArgs p = parse_args(args, {}, {});
  if (!p.complete || p.positionals.size() != 1) return usage(kUsage);
  auto request = nlohmann::json::parse(p.positionals[0], nullptr, false);
  if (!request.is_object()) return usage(kUsage);
  auto environment = desktop_shell::take_environment();
  const auto session =
      desktop_shell::check_session(environment.socket_path, environment.nonce, "/proc/self/exe");
  if (!session) {
    std::cout << "no_session\n";
    return 1;
  }
  request["nonce"] = std::string(session->nonce->view());
  auto reply = desktop_shell::session::session_request(*session, request);
  if (!reply) {
    std::cout << reply.error() << '\n';
    return 1;
  }
  std::cout << reply->dump() << '\n';
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
