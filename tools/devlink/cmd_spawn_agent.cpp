// devlink spawn-agent: starts EXE as the launcher starts the device agent (command line, own
// process group, cleared environment with KESU_DEVICE_TOKEN from standard input, a final line
// feed removed), prints each line of its standard error as the launcher reads them, then
// "exit N" or "signal N" once it has ended.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/secret.h"
#include "commands.h"
#include "launcher/supervisor/agent_lines.h"
#include "launcher/supervisor/agent_process.h"

namespace kesu::devlink {
namespace {

// Standard input, in a buffer that is wiped when released.
base::SecretString read_token() {
  base::SecretString token;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    token.append({chunk, static_cast<std::size_t>(n)});
  }
  base::secure_wipe(chunk, sizeof chunk);
  if (token.view().ends_with('\n')) {
    base::SecretString trimmed = base::SecretString::from(token.view().substr(0, token.size() - 1));
    token = std::move(trimmed);
  }
  return token;
}

}  // namespace

int cmd_spawn_agent(Args args) {
  constexpr std::string_view kSynopsis =
      "spawn-agent --agent EXE --data-dir DIR --kind KIND [--development] < TOKEN";
  const ParsedArgs parsed =
      parse_args(args, {"--agent", "--data-dir", "--kind"}, {"--development"});
  std::optional<std::string_view> agent, data_dir, kind;
  bool development = false;
  for (const auto& [name, value] : parsed.options) {
    if (name == "--development") {
      development = true;
      continue;
    }
    auto& slot = name == "--agent" ? agent : name == "--data-dir" ? data_dir : kind;
    if (slot) return usage(kSynopsis);
    slot = value;
  }
  if (!parsed.complete || !parsed.positionals.empty() || !agent || !data_dir || !kind) {
    return usage(kSynopsis);
  }
  const base::SecretString token = read_token();
  auto spawned = launcher::spawn_device_agent(std::string(*agent), std::string(*data_dir),
                                              development, *kind, token);
  if (!spawned) return fail(spawned.error());

  launcher::AgentLineReader lines(spawned->errors.get(), launcher::kAgentLineLimit);
  while (auto line = lines.next()) std::cout << *line << '\n';
  spawned->input.close();
  int status = 0;
  while (::waitpid(spawned->pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("waitpid failed");
  }
  if (WIFSIGNALED(status)) {
    std::cout << "signal " << WTERMSIG(status) << '\n';
  } else {
    std::cout << "exit " << WEXITSTATUS(status) << '\n';
  }
  return 0;
}

}  // namespace kesu::devlink
