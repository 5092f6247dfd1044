// devlink rfc3339: the launcher's time stamp of a moment given as seconds since the Unix epoch
// (negative before it) and nanoseconds.
#include <iostream>

#include "commands.h"
#include "launcher/files/time_stamp.h"

namespace kesu::devlink {

int cmd_rfc3339(Args args) {
  constexpr std::string_view kSynopsis = "rfc3339 SECONDS NANOS (NANOS below 1000000000)";
  if (args.size() != 2) return usage(kSynopsis);
  const auto seconds = parse_i64(args[0]);
  const auto nanos = parse_u64(args[1]);
  if (!seconds || !nanos || *nanos >= 1'000'000'000) return usage(kSynopsis);
  std::cout << launcher::rfc3339_utc(*seconds, static_cast<std::uint32_t>(*nanos)) << '\n';
  return 0;
}

}  // namespace kesu::devlink
