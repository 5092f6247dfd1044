// devlink control-call --endpoint URL --path PATH [--method DELETE] [--body JSON]
// [--repeat N] < TOKEN: one control-plane call (N in a row, in one process) with the bearer token
// read from standard input (a final line feed is not part of it). Prints the answer object, or
// the error as {"detail","kind","network","stage"} with exit status 1.
#include <iostream>
#include <optional>

#include "base/secret.h"
#include "commands.h"
#include "launcher/control/control_api.h"
#include "launcher_output.h"

namespace kesu::devlink {

int cmd_control_call(Args args) {
  constexpr std::string_view kUsage =
      "control-call --endpoint URL --path PATH [--method DELETE] [--body JSON] [--repeat N] < "
      "TOKEN";
  const ParsedArgs p =
      parse_args(args, {"--endpoint", "--path", "--method", "--body", "--repeat"}, {});
  if (!p.complete || !p.positionals.empty()) return usage(kUsage);
  std::optional<std::string_view> endpoint, path, method, body_text;
  std::uint64_t repeat = 1;
  for (const auto& [name, value] : p.options) {
    if (name == "--endpoint") endpoint = value;
    if (name == "--path") path = value;
    if (name == "--method") method = value;
    if (name == "--body") body_text = value;
    if (name == "--repeat") {
      auto n = parse_u64(value);
      if (!n || *n == 0) return usage(kUsage);
      repeat = *n;
    }
  }
  if (!endpoint || !path) return usage(kUsage);
  std::optional<launcher::Document> body;
  if (body_text) {
    auto parsed = launcher::parse_document(*body_text);
    if (!parsed) return fail("--body: " + parsed.error().message);
    body = std::move(*parsed);
  }
  std::string input = read_stdin();
  base::SecretString token = base::SecretString::from(input);
  base::secure_wipe(input.data(), input.size());
  std::string_view bearer = token.view();
  while (bearer.ends_with('\n') || bearer.ends_with('\r')) bearer.remove_suffix(1);

  int status = 0;
  for (std::uint64_t i = 0; i < repeat; ++i) {
    auto answer =
        launcher::control_api_call(*endpoint, *path, bearer, body ? &*body : nullptr, method);
    if (answer) {
      std::cout << document_json(*answer) << '\n';
    } else {
      std::cout << flow_error_json(answer.error()) << '\n';
      status = 1;
    }
  }
  return std::cout.flush() ? status : 1;
}

}  // namespace kesu::devlink
