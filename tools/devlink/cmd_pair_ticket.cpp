// devlink pair-ticket [--key-file KEY] FILE: opens the sealed pair ticket FILE as the shell does,
// under a raw 32-byte key or, without --key-file, under the key store's remote-control key (never
// created here). Prints the ticket as "decode shell:remote-pair-ticket" shows it (the pairing
// fragment as "<redacted>"), or the error's display text with exit status 1.
#include <iostream>

#include "base/json/inspect.h"
#include "commands.h"
#include "device-link/remote/remote_records.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

namespace kesu::devlink {

int cmd_pair_ticket(Args args) {
  constexpr std::string_view kUsage = "pair-ticket [--key-file KEY] FILE";
  namespace remote = device_link::remote;
  const ParsedArgs parsed = parse_args(args, {"--key-file"}, {});
  if (!parsed.complete || parsed.positionals.size() != 1 || parsed.options.size() > 1)
    return usage(kUsage);
  const auto sealed = read_file(std::string(parsed.positionals[0]));
  if (!sealed) return fail(sealed.error());

  std::expected<remote::RemotePairTicket, remote::RemoteError> ticket =
      std::unexpected(remote::RemoteError::Kind::InvalidPayload);
  if (!parsed.options.empty()) {
    auto key = read_key_file(std::string(parsed.options[0].second));
    if (!key) return fail(key.error());
    ticket = remote::unseal_remote_pair_ticket(key->span(), bytes_of(*sealed));
  } else {
    auto folder = platform::folders::key_store();
    if (!folder) return fail("no key store folder: HOME is not an absolute path");
    platform::keychain::FileKeychain keychain(*folder);
    ticket = remote::unseal_remote_pair_ticket_keychain(keychain, bytes_of(*sealed));
  }
  if (!ticket) {
    std::cout << ticket.error().display() << '\n';
    return 1;
  }
  auto text = base::json::inspected(*ticket);
  if (!text) return fail(base::json::write_error_text(text.error()));
  std::cout << *text << '\n';
  return 0;
}

}  // namespace kesu::devlink
