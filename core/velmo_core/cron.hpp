#pragma once
// Cron schedules: a five-field expression (minute, hour, day of month, month,
// day of week) read once, and the first time it comes after a given instant,
// read in the local time of an IANA zone.
//
// Accepted syntax, per field: a comma-separated list of items, each `*`, a
// value `N`, or a range `N-M` (low end first), any of them followed by a step
// `/S` (a whole number from 1); `N/S` runs from N to the field's end. Values:
// minute 0-59, hour 0-23, day of month 1-31, month 1-12 or `jan`..`dec`, day
// of week 0-7 or `sun`..`sat` (0 and 7 are Sunday; a range ending at Sunday,
// such as `fri-sun`, wraps to 7). Names are three letters in any case. Fields
// are separated by spaces or tabs. Nothing else (`?`, `L`, `W`, `#`, `@daily`).
//
// Days: when both the day of month and the day of week are restricted (their
// values don't cover the whole field), a day matches when either does;
// otherwise the restricted one decides.
//
// Local time: a time that the zone skips (a clock moved forward) runs at the
// first whole local minute after the gap; a time the zone repeats (a clock
// moved back) runs once, at its first pass. The search for the next time is
// bounded: an expression that names no day that exists (`0 0 30 2 *`) has
// none. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "velmo_core/result.hpp"

namespace velmo_core::cron {

// The longest expression read, in bytes.
inline constexpr std::size_t max_length = 1024;
// How far ahead of the instant `next` looks, in years of local time.
inline constexpr int search_years = 10;

class Schedule {
 public:
  // The expression, or why it is not one: a lower-case sentence such as
  // "the hour `25` is out of its range, 0 to 23".
  static Result<Schedule, std::string> parse(std::string_view text);

  // The first instant strictly after `after` (seconds since 1970, UTC) whose
  // local time in `zone` the schedule names, in whole seconds; none when no
  // such time comes within the search, or `after` lies outside the years 1
  // to 9999.
  std::optional<std::int64_t> next(std::int64_t after, const date::time_zone& zone) const;
  // The same in UTC.
  std::optional<std::int64_t> next(std::int64_t after) const;

  // Whether the schedule names this local minute (minutes since 1970-01-01
  // 00:00 of local time).
  bool matches(std::int64_t local_minute) const;

 private:
  // The first local minute at or after `from`, up to `limit`, that matches.
  std::optional<std::int64_t> first_local(std::int64_t from, std::int64_t limit) const;
  bool day(std::int64_t days) const;

  std::uint64_t minutes_ = 0;   // bits 0-59
  std::uint32_t hours_ = 0;     // bits 0-23
  std::uint32_t days_ = 0;      // bits 1-31
  std::uint16_t months_ = 0;    // bits 1-12
  std::uint8_t weekdays_ = 0;   // bits 0-6, Sunday 0
  bool every_day_ = false;      // the day of month covers 1-31
  bool every_weekday_ = false;  // the day of week covers Sunday to Saturday
};

// A schedule read in one zone with the time it comes next kept between
// calls: asked again for an instant not before the one it last searched
// from and still before the time it found, it gives that time without a
// search. Times come in the order of the local times they stand for, so
// what the search would find from such an instant is that same time; a time
// found near the end of the search's reach is not kept, where a later
// start could see further. Not safe for use from two threads at once.
class Kept {
 public:
  Kept() = default;
  // `zone` null: UTC.
  Kept(const Schedule& schedule, const date::time_zone* zone) : schedule_(schedule), zone_(zone) {}

  // What `schedule.next(after, *zone)` (or `schedule.next(after)`) gives.
  std::optional<std::int64_t> next(std::int64_t after);

 private:
  Schedule schedule_;
  const date::time_zone* zone_ = nullptr;
  std::int64_t from_ = 0;  // the instant the kept time was found after
  std::int64_t at_ = 0;    // the kept time; none kept while at_ <= from_
};

// The zone of an IANA name ("Europe/Paris", "UTC"), or none.
const date::time_zone* zone(std::string_view name);

}  // namespace velmo_core::cron
