// The time stamps of the launcher's records: RFC 3339 in UTC, "2023-11-14T22:13:20.25Z", with
// the fraction of a second only when it is not zero (nine digits, trailing zeros removed).
//
//   event["time"] = utc_now_rfc3339();
//   rfc3339_utc(1700000000, 250000000);   // "2023-11-14T22:13:20.25Z"
#pragma once

#include <cstdint>
#include <string>

namespace kesu::launcher {

// Seconds since the Unix epoch (negative before it) and nanoseconds into that second (below
// 1,000,000,000). A time whose year does not fit four digits gives "1970-01-01T00:00:00Z".
[[nodiscard]] std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds);

// The system clock now.
[[nodiscard]] std::string utc_now_rfc3339();

}  // namespace kesu::launcher
