// File handling shared by the seal and unseal commands: the raw key file, and an output file
// written whole or not at all.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/secret.h"
#include "devlink.h"

namespace kesu::devlink {

struct SealArgs {
  std::string key_file;
  std::string label;
  std::string in;
  std::string out;
};

// "--key-file KEY --label LABEL IN OUT", options in either order.
std::optional<SealArgs> parse_seal_args(Args args);

// The key file must hold exactly 32 bytes; the bytes never leave a wiping buffer.
std::optional<base::SecretBytes> read_key_file(const std::string& path);

// Writes through a new 0600 temporary file in the same folder, synced, then renamed over path.
bool write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace kesu::devlink
