// IANA time-zone names, checked against the system's time-zone database (the
// TZif files of the zoneinfo directories). The C++ library of this toolchain
// carries no zone database of its own, so the files are read directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace base {

// Succeeds when name is "UTC" or names a zone of the system's database: a
// name of path elements made of A-Z a-z 0-9 "_" "+" "-" and "." (an element
// never starts with "." or "-"), found as a TZif file below one of the
// zoneinfo directories. Names that could leave those directories (absolute
// paths, "..", backslashes, empty elements) are refused before any file is
// looked at. Errors: "time: invalid location name" for a name outside the
// rule, "unknown time zone <name>" for a name the database does not hold.
Error LoadTimeZone(std::string_view name);

// A calendar date and wall-clock time without a zone.
struct CivilTime {
  int year = 1970, month = 1, day = 1;  // month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0;
  int64_t nanosecond = 0;
  bool operator==(const CivilTime&) const = default;
};

// A zone of the system's database: its transitions, and beyond the last one
// the rule of the file's footer (a POSIX TZ string).
class TimeZone {
 public:
  TimeZone() = default;  // UTC
  const std::string& Name() const { return name_; }
  // The offset from UTC, in seconds, in effect at t.
  int64_t OffsetAt(TimePoint t) const;
  // The wall-clock time at t.
  CivilTime ToLocal(TimePoint t) const;
  // The instant the wall clock shows local. A time skipped or repeated by a
  // change of offset is placed with the offset in effect just before the
  // change, as it is with the usual time libraries.
  TimePoint FromLocal(const CivilTime& local) const;

  // A POSIX TZ rule ("EST5EDT,M3.2.0,M11.1.0"); false when it is not one.
  bool setRule(std::string_view rule);

 private:
  friend Result<TimeZone> LoadTimeZoneData(std::string_view name);
  struct Rule;
  int64_t offsetAtUnix(int64_t unix) const;

  std::string name_ = "UTC";
  std::vector<int64_t> transitions_;      // ascending, seconds since the epoch
  std::vector<int32_t> offsetAfter_;      // the offset from each transition on
  int32_t initialOffset_ = 0;             // before the first transition
  std::shared_ptr<const Rule> rule_;      // after the last one; none: its offset stays
};

// The zone of name, read from the system's database ("UTC" and an empty name
// are UTC without a file). Errors as LoadTimeZone's, and "invalid time zone
// file <name>" for a file that is not well-formed.
Result<TimeZone> LoadTimeZoneData(std::string_view name);

// Days from 1970-01-01 to the date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);

}  // namespace base
