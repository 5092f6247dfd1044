// The desktop shell's strict readings of what the launcher and the pages hand it:
//   devlink url-allowed URL [--issuer I] [--account-base B]   true or false, with the test host
//       table: site.test and www.site.test, billing.card.test and checkout.card.test,
//       gateway.pay.test and sandbox.pay.test
//   devlink account-reply < REPLY.json    the reply, compact, or invalid_session_reply (status 1)
//   devlink update-reply check|cancel < REPLY.json   the UpdateReply as JSON, or the operation's
//       fixed reply when the launcher's breaks the rules
#include <array>
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "desktop-shell/app/external_url.h"
#include "desktop-shell/session/account_replies.h"
#include "desktop-shell/session/update_replies.h"

namespace kesu::devlink {
namespace {

constexpr std::array<std::string_view, 2> kSite = {"site.test", "www.site.test"};
constexpr std::array<std::string_view, 2> kCard = {"billing.card.test", "checkout.card.test"};
constexpr std::array<std::string_view, 2> kGateway = {"gateway.pay.test", "sandbox.pay.test"};

}  // namespace

int cmd_url_allowed(Args args) {
  constexpr std::string_view kUsage = "url-allowed URL [--issuer I] [--account-base B]";
  const ParsedArgs p = parse_args(args, {"--issuer", "--account-base"}, {});
  if (!p.complete || p.positionals.size() != 1) return usage(kUsage);
  std::optional<std::string> issuer;
  std::optional<std::string> account_base;
  for (const auto& [name, value] : p.options) {
    (name == "--issuer" ? issuer : account_base) = std::string(value);
  }
  const desktop_shell::ExternalUrlHosts hosts{kSite, kCard, kGateway};
  std::cout << (desktop_shell::external_url_allowed(p.positionals[0], issuer, account_base, hosts)
                    ? "true"
                    : "false")
            << '\n';
  return 0;
}

int cmd_account_reply(Args args) {
  if (!args.empty()) return usage("account-reply < REPLY.json");
  const auto reply = nlohmann::json::parse(read_stdin(), nullptr, false);
  if (reply.is_discarded() || !desktop_shell::session::account_reply_valid(reply)) {
    std::cout << "invalid_session_reply\n";
    return 1;
  }
  std::cout << reply.dump() << '\n';
  return 0;
}

int cmd_update_reply(Args args) {
  namespace s = desktop_shell::session;
  if (args.size() != 1 || (args[0] != "check" && args[0] != "cancel")) {
    return usage("update-reply check|cancel < REPLY.json");
  }
  const auto value = nlohmann::json::parse(read_stdin(), nullptr, false);
  auto reply = value.is_discarded() ? std::unexpected(std::string("invalid_session_reply"))
                                    : s::map_update_reply(value);
  const auto operation =
      args[0] == "check" ? s::UpdateOperation::check : s::UpdateOperation::cancel;
  std::cout << s::update_reply_json(reply ? *reply : s::fixed_update_reply(operation)).dump()
            << '\n';
  return 0;
}

}  // namespace kesu::devlink
