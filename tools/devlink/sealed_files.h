// Argument and key-file handling shared by the seal and unseal commands.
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

}  // namespace kesu::devlink
