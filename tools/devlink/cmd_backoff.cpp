#include <cstdint>
#include <iostream>
#include <vector>

#include "commands.h"
#include "device-link/relay.h"

namespace kesu::devlink {

// Prints SAMPLES reconnect delays, each in whole milliseconds (rounded down), one per line.
int cmd_backoff(Args args) {
  constexpr std::string_view kUsage = "backoff BASE_MS MAX_MS ATTEMPT [--samples N]";
  const ParsedArgs parsed = parse_args(args, {"--samples"}, {});
  std::optional<std::uint64_t> given_samples;
  for (const auto& [name, value] : parsed.options) {
    if (given_samples) return usage(kUsage);  // --samples once
    given_samples = parse_u64(value);
    if (!given_samples || *given_samples == 0)
      return fail("--samples must be a whole number of 1 or more");
  }
  const auto& positional = parsed.positionals;
  if (!parsed.complete || positional.size() != 3) return usage(kUsage);
  const std::uint64_t samples = given_samples.value_or(1);
  auto base_ms = parse_u64(positional[0]);
  if (!base_ms) return fail("BASE_MS must be an unsigned integer of milliseconds");
  auto max_ms = parse_u64(positional[1]);
  if (!max_ms) return fail("MAX_MS must be an unsigned integer of milliseconds");
  auto attempt = parse_u64(positional[2]);
  if (!attempt || *attempt > UINT32_MAX) {
    return fail("ATTEMPT must be an unsigned integer from 0 to 4294967295");
  }

  using device_link::relay::Duration;
  const Duration base = Duration::from_millis(*base_ms);
  const Duration max = Duration::from_millis(*max_ms);
  for (std::uint64_t i = 0; i < samples; ++i) {
    auto delay =
        device_link::relay::backoff_with_jitter(base, max, static_cast<std::uint32_t>(*attempt));
    // A delay never exceeds MAX_MS milliseconds, so its whole milliseconds fit in 64 bits.
    std::cout << static_cast<std::uint64_t>(delay.as_nanos() / 1'000'000) << '\n';
  }
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
