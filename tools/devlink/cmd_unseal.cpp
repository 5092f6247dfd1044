#include <iostream>

#include "commands.h"
#include "device-link/sealed.h"
#include "sealed_files.h"

namespace kesu::devlink {

// Opens the envelope IN with the raw 32-byte key and LABEL's bytes as associated data; the
// plaintext goes to OUT (mode 0600) only when the envelope opens.
int cmd_unseal(Args args) {
  constexpr std::string_view kUsage = "unseal --key-file KEY --label LABEL IN OUT";
  auto parsed = parse_seal_args(args);
  if (!parsed) return usage(kUsage);
  auto key = read_key_file(parsed->key_file);
  if (!key) return fail("the key file must hold exactly 32 bytes: " + parsed->key_file);
  auto in = read_file(parsed->in);
  if (!in) return fail("cannot read " + parsed->in);

  auto plaintext = device_link::sealed::unseal_with_key(
      key->span(), bytes_of(parsed->label), bytes_of(*in));
  if (!plaintext) {
    std::cerr << "devlink: " << plaintext.error() << '\n';
    return 1;
  }
  if (!write_file(parsed->out, plaintext->span(), 0600))
    return fail("cannot write " + parsed->out);
  return 0;
}

}  // namespace kesu::devlink
