// The time stamps of the launcher's records: RFC 3339 in UTC, "2023-11-14T22:13:20.25Z", with
// the fraction of a second only when it is not zero (nine digits, trailing zeros removed); and
// the check of a date-time that others wrote (a manifest's issue date).
//
//   event["time"] = utc_now_rfc3339();
//   rfc3339_utc(1700000000, 250000000);   // "2023-11-14T22:13:20.25Z"
//   is_rfc3339_date_time("2024-02-29t23:59:60.5+08:00");   // true
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kesu::launcher {

// Seconds since the Unix epoch (negative before it) and nanoseconds into that second (below
// 1,000,000,000). A time whose year does not fit four digits gives "1970-01-01T00:00:00Z".
[[nodiscard]] std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds);

// The system clock now.
[[nodiscard]] std::string utc_now_rfc3339();

// Whether the text is an RFC 3339 `date-time`: "YYYY-MM-DD", "T" or "t", "hh:mm:ss", an optional
// fraction of one digit or more, then "Z", "z" or an offset "+hh:mm" / "-hh:mm" (hours 00 to 23).
// The day must exist in its month (29 February only in leap years); the second may be 60 (a
// leap second); nothing else is allowed around or inside.
[[nodiscard]] bool is_rfc3339_date_time(std::string_view text) noexcept;

}  // namespace kesu::launcher
