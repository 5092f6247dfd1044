#include <iostream>

#include "commands.h"
#include "device-link/sealed.h"
#include "sealed_files.h"

namespace kesu::devlink {

// Seals IN under the raw 32-byte key with LABEL's bytes as associated data.
int cmd_seal(Args args) {
  constexpr std::string_view kUsage = "seal --key-file KEY --label LABEL IN OUT";
  auto parsed = parse_seal_args(args);
  if (!parsed) return usage(kUsage);
  auto key = read_key_file(parsed->key_file);
  if (!key) return fail("the key file must hold exactly 32 bytes: " + parsed->key_file);
  auto in = read_file(parsed->in);
  if (!in) return fail("cannot read " + parsed->in);
  auto plaintext = base::SecretBytes::from(*in);
  base::secure_wipe(in->data(), in->size());

  auto envelope = device_link::sealed::seal_with_key(
      key->span(), bytes_of(parsed->label), plaintext.span());
  if (!envelope) {
    std::cerr << "devlink: " << envelope.error() << '\n';
    return 1;
  }
  if (!write_file(parsed->out, *envelope, 0600)) return fail("cannot write " + parsed->out);
  return 0;
}

}  // namespace kesu::devlink
