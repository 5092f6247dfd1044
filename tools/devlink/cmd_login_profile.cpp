// devlink login-profile [--pin HEX] PATH: loads the login profile at PATH, checked against the
// pin built into the launcher or the one given. Prints the profile as compact JSON (URLs as their
// normalised text, an absent resource as null), or the error as
// {"detail","kind","network","stage"} with exit status 1.
#include <iostream>
#include <optional>

#include "commands.h"
#include "launcher/login/profile.h"
#include "launcher_output.h"

namespace kesu::devlink {

int cmd_login_profile(Args args) {
  constexpr std::string_view kUsage = "login-profile [--pin HEX] PATH";
  const ParsedArgs p = parse_args(args, {"--pin"}, {});
  if (!p.complete || p.positionals.size() != 1 || p.options.size() > 1) return usage(kUsage);
  const std::string path(p.positionals[0]);
  auto profile = p.options.empty() ? launcher::load_native_profile(path)
                                   : launcher::load_native_profile(path, p.options[0].second);
  if (!profile) {
    std::cout << flow_error_json(profile.error()) << '\n';
    return 1;
  }
  using launcher::WipedText;
  launcher::Document out = launcher::Document::object();
  out["account_base"] = WipedText(profile->account_base);
  out["client_id"] = WipedText(profile->client_id);
  out["discovery_uri"] = WipedText(profile->discovery_uri);
  out["endpoint"] = WipedText(profile->endpoint.href());
  out["issuer"] = WipedText(profile->issuer);
  out["profile_sha256"] = WipedText(profile->profile_sha256);
  out["provider"] = WipedText(profile->provider);
  out["redirect_uri"] = WipedText(profile->redirect_uri.href());
  out["region"] = WipedText(profile->region);
  out["resource"] = profile->resource ? launcher::Document(WipedText(*profile->resource))
                                      : launcher::Document(nullptr);
  std::cout << document_json(out) << '\n';
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
