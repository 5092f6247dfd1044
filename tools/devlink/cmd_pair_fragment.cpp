#include <iostream>

#include "base/hex.h"
#include "base/secret.h"
#include "commands.h"
#include "device-link/remote/remote_records.h"

namespace kesu::devlink {

namespace remote = device_link::remote;

// devlink pair-fragment SESSION SLUG PUBKEY_B64URL PSK_HEX32 EXPIRY_SECONDS: the pairing-link
// fragment on standard output, or the remote error's display text as the failure.
int cmd_pair_fragment(Args args) {
  constexpr std::string_view synopsis =
      "pair-fragment SESSION SLUG PUBKEY_B64URL PSK_HEX32 EXPIRY_SECONDS";
  if (args.size() != 5) return usage(synopsis);
  base::SecretBytes psk_bytes(remote::RemotePsk::kLength);
  if (!base::hex::decode_into(args[3], psk_bytes.span()))
    return fail("PSK_HEX32 must be 32 hexadecimal digits");
  auto expiry = parse_u64(args[4]);
  if (!expiry) return fail("EXPIRY_SECONDS must be an unsigned 64-bit integer");
  auto psk = remote::RemotePsk::from_bytes(psk_bytes.span());
  if (!psk) return fail(psk.error().display());

  auto fragment = remote::format_pair_url_fragment(args[0], args[1], args[2], *psk, *expiry);
  if (!fragment) return fail(fragment.error().display());
  std::cout << fragment->view() << '\n';
  return 0;
}

}  // namespace kesu::devlink
