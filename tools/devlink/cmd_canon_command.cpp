#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <iostream>

#include "base/hex.h"
#include "commands.h"
#include "device-link/protocol/action_command.h"

namespace kesu::devlink {

// Reads one action command from standard input and prints its canonical text and the text's
// SHA-256, the digest the action gate compares. No size limit here: that is the gate's.
int cmd_canon_command(Args args) {
  if (!args.empty()) return usage("canon-command < COMMAND.json");
  const std::string input = read_stdin();
  auto command = base::json::read<device_link::protocol::ActionCommand>(input);
  if (!command) {
    std::cout << "refused: " << command.error().message << '\n';
    return 1;
  }
  auto canonical = device_link::protocol::canonical_text(*command);
  if (!canonical) {
    std::cout << "refused: " << canonical.error() << '\n';
    return 1;
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(canonical->data(), canonical->size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  base::hex::append(hex, digest);
  std::cout << *canonical << "\nsha256=" << hex << '\n';
  return 0;
}

}  // namespace kesu::devlink
