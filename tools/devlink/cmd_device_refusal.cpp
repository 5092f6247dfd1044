// devlink device-refusal: the service's final refusal found in FOLDER's
// client-device-errors.jsonl past OFFSET (the log's size when the agent started), or "none".
#include <iostream>

#include "commands.h"
#include "launcher/supervisor/device_refusal.h"

namespace kesu::devlink {

int cmd_device_refusal(Args args) {
  constexpr std::string_view kSynopsis = "device-refusal FOLDER OFFSET";
  if (args.size() != 2) return usage(kSynopsis);
  const auto offset = parse_u64(args[1]);
  if (!offset) return usage(kSynopsis);
  std::cout << launcher::latest_device_refusal(std::string(args[0]), *offset).value_or("none")
            << '\n';
  return 0;
}

}  // namespace kesu::devlink
