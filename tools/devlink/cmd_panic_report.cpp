// devlink panic-report DIR FILE LINE: writes the panic record of a failure at FILE:LINE into the
// profile folder DIR, as the hook of the agent and the shell would ("last-panic.json"), and
// prints it. A folder the writer refuses (a link, not a directory, a link in the record's place)
// leaves nothing and fails.
#include <unistd.h>

#include <iostream>

#include "commands.h"
#include "device-link/panic.h"

namespace kesu::devlink {

int cmd_panic_report(Args args) {
  constexpr std::string_view kUsage = "panic-report DIR FILE LINE";
  const ParsedArgs p = parse_args(args, {}, {});
  if (!p.complete || p.positionals.size() != 3) return usage(kUsage);
  const auto line = parse_u64(p.positionals[2]);
  if (!line || *line > UINT32_MAX) return usage(kUsage);
  const std::filesystem::path dir(p.positionals[0]);
  device_link::write_last_panic(dir, p.positionals[1], static_cast<std::uint32_t>(*line));
  const std::string expected = device_link::panic_record(
      device_link::panic_location(p.positionals[1], static_cast<std::uint32_t>(*line)),
      static_cast<std::uint32_t>(::getpid()));
  auto written = read_file((dir / device_link::kPanicFileName).string());
  if (!written || *written != expected) return fail("no panic record written");
  std::cout << *written << '\n';
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
