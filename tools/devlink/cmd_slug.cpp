#include <iostream>

#include "commands.h"
#include "device-link/remote/remote_records.h"

namespace kesu::devlink {

// devlink slug SEED: the default device slug of the seed's UTF-8 bytes (the seed may be empty).
int cmd_slug(Args args) {
  if (args.size() != 1) return usage("slug SEED");
  auto slug = device_link::remote::default_device_slug(args[0]);
  if (!slug) return fail(slug.error());
  std::cout << *slug << '\n';
  return 0;
}

}  // namespace kesu::devlink
