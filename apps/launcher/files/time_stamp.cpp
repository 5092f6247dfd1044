#include "launcher/files/time_stamp.h"

#include <fmt/format.h>

#include <chrono>

namespace kesu::launcher {
namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years that four digits can show.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The proleptic Gregorian date of a day count from 1970-01-01 (Howard Hinnant's algorithm).
Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t mp = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  return {year, month, day};
}

}  // namespace

std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < kFirstSecond || seconds > kLastSecond || nanoseconds >= 1'000'000'000) {
    return "1970-01-01T00:00:00Z";
  }
  std::int64_t days = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  const Civil date = civil_from_days(days);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                  second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (nanoseconds != 0) {
    std::string fraction = fmt::format("{:09}", nanoseconds);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::string utc_now_rfc3339() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return rfc3339_utc(seconds.count(), static_cast<std::uint32_t>(nanoseconds.count()));
}

}  // namespace kesu::launcher
