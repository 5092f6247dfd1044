// devlink id-token --profile PATH [--pin HEX] --jwks-url URL --nonce N [--subject S]
// [--now SECONDS] < TOKEN_RESPONSES: for each token answer on standard input (one JSON object per
// line), fetches the key set (through the process's key-set cache, so a later line may be served
// from it) and checks the answer's ID token as a sign-in does (as a refresh with --subject), at
// the time --now or the clock's. Prints per line the login record, its keys in order and its
// three tokens as "<redacted>", or the error as {"detail","kind","network","stage"}; exit status
// 1 when any line failed.
#include <ctime>
#include <iostream>
#include <optional>

#include "commands.h"
#include "launcher/login/id_token.h"
#include "launcher/login/profile.h"
#include "launcher_output.h"

namespace kesu::devlink {

namespace {

std::expected<launcher::NativeAuthRecord, launcher::FlowError> check(
    std::string_view line, const launcher::NativeOidcProfile& profile, std::string_view jwks_url,
    std::string_view nonce, std::optional<std::string_view> subject, std::int64_t now) {
  auto response = launcher::parse_document(line);
  if (!response) {
    return std::unexpected(launcher::FlowError{"json:" + response.error().message, "token"});
  }
  if (!response->is_object()) return std::unexpected(launcher::FlowError{"not_object", "token"});
  auto jwks = launcher::fetch_jwks(jwks_url, *response);
  if (!jwks) return std::unexpected(jwks.error());
  return launcher::verify_id_token(*response, profile, *jwks, nonce, subject, now);
}

}  // namespace

int cmd_id_token(Args args) {
  constexpr std::string_view kUsage =
      "id-token --profile PATH [--pin HEX] --jwks-url URL --nonce N [--subject S] "
      "[--now SECONDS] < TOKEN_RESPONSES";
  const ParsedArgs p =
      parse_args(args, {"--profile", "--pin", "--jwks-url", "--nonce", "--subject", "--now"}, {});
  if (!p.complete || !p.positionals.empty()) return usage(kUsage);
  std::optional<std::string_view> profile_path, pin, jwks_url, nonce, subject;
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (const auto& [name, value] : p.options) {
    if (name == "--profile") profile_path = value;
    if (name == "--pin") pin = value;
    if (name == "--jwks-url") jwks_url = value;
    if (name == "--nonce") nonce = value;
    if (name == "--subject") subject = value;
    if (name == "--now") {
      auto seconds = parse_i64(value);
      if (!seconds) return usage(kUsage);
      now = *seconds;
    }
  }
  if (!profile_path || !jwks_url || !nonce) return usage(kUsage);
  const std::string path(*profile_path);
  auto profile =
      pin ? launcher::load_native_profile(path, *pin) : launcher::load_native_profile(path);
  if (!profile) {
    std::cout << flow_error_json(profile.error()) << '\n';
    return 1;
  }

  std::string input = read_stdin();
  int status = 0;
  std::string_view rest = input;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto record = check(line, *profile, *jwks_url, *nonce, subject, now);
    if (!record) {
      std::cout << flow_error_json(record.error()) << '\n';
      status = 1;
      continue;
    }
    for (const char* secret : {"access_token", "id_token", "refresh_token"}) {
      (*record)[secret] = "<redacted>";
    }
    std::cout << document_json(*record) << '\n';
  }
  base::secure_wipe(input.data(), input.size());
  return std::cout.flush() ? status : 1;
}

}  // namespace kesu::devlink
