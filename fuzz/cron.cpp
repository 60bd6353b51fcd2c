// Cron schedules: the expression on the first line, an IANA zone's name on
// the second (UTC when there is none), then the next times after a few
// instants, from the plain search and from the kept one.

#include <cstdint>
#include <limits>
#include <optional>

#include "fuzz.hpp"
#include "velmo_core/cron.hpp"

namespace cron = velmo_core::cron;
using velmo_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return 0;
  std::string_view text = velmo_fuzz::text(data, size);
  std::string_view zone_name;
  if (const auto line = text.find('\n'); line != std::string_view::npos) {
    zone_name = text.substr(line + 1);
    text = text.substr(0, line);
  }
  auto schedule = cron::Schedule::parse(text);
  if (!schedule.ok()) {
    check(!schedule.error().empty(), "a refused expression says why");
    return 0;
  }
  const date::time_zone* zone = zone_name.empty() ? nullptr : cron::zone(zone_name);
  cron::Kept kept(*schedule, zone);
  constexpr std::int64_t afters[] = {
      std::numeric_limits<std::int64_t>::min(),
      -62'135'596'801,  // just before year 1
      -62'135'596'800,
      0,
      1'700'000'000,
      1'700'000'059,
      253'402'300'799,  // the last second of 9999
      std::numeric_limits<std::int64_t>::max(),
  };
  for (const std::int64_t after : afters) {
    const std::optional<std::int64_t> next =
        zone ? schedule->next(after, *zone) : schedule->next(after);
    if (next) {
      check(*next > after, "the next time comes after the instant");
      check(*next % 60 == 0 || zone, "a time in UTC is a whole minute");
      if (!zone) check(schedule->matches(*next / 60), "the schedule names its next time");
    }
    check(kept.next(after) == next, "a kept schedule gives what the search gives");
  }
  return 0;
}
