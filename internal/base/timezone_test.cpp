/*
 * Checks name lookup and both conversions against the zone files installed on the machine, so the
 * zones named here must be in its database. Expected instants are built with utc from
 * DaysFromCivil, the function the code under test also uses for its calendar arithmetic. Most New
 * York dates lie in 2031, around that year's two changes of offset, and setRule is also tried
 * directly on texts without a file.
 */
#include "internal/base/timezone.h"
#include "internal/testing/result.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(LoadTimeZone, AcceptsZonesOfTheSystemDatabase) {
  for (const char* name : {"UTC", "Europe/Berlin", "America/New_York", "America/Argentina/Buenos_Aires",
                           "Etc/GMT+5", "Etc/GMT-14", "America/Port-au-Prince", "US/Eastern"}) {
    EXPECT_FALSE(LoadTimeZone(name)) << name;
  }
}

TEST(LoadTimeZone, RefusesPathTricksBeforeLookingAtFiles) {
  for (const char* name : {"../etc/passwd", "/etc/localtime", "Europe/../UTC", "Europe//Berlin",
                           "Europe/Berlin/", "./UTC", ".hidden", "Europe\\Berlin", "-x", "Europe/Ber lin",
                           "UTC\n", ""}) {
    Error err = LoadTimeZone(name);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Message(), "time: invalid location name") << name;
  }
}

TEST(LoadTimeZone, RefusesUnknownNamesAndNonZoneFiles) {
  // These pass the spelling check and must fail in isTZifFile: one is a directory name, the .tab
  // names belong to text tables, and the first names no zone.
  for (const char* name : {"Mars/Olympus_Mons", "Europe", "zone.tab", "iso3166.tab"}) {
    Error err = LoadTimeZone(name);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Message(), std::string("unknown time zone ") + name);
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// The fields are simply added up without range checks, so the caller has to pass a real date and
// time.
TimePoint utc(int y, int mo, int d, int h, int mi, int s = 0) {
  return TimePoint(std::chrono::seconds(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s));
}

// Wall clocks of real zones, read from the system's files: inside the
// transition table and far beyond it (where the file's footer rule counts),
// on both hemispheres.
TEST(TimeZoneData, TurnsInstantsIntoWallClockTime) {
  struct Case {
    std::string zone;
    TimePoint at;
    CivilTime local;
  };
  const std::vector<Case> cases = {
      {"America/New_York", utc(2024, 1, 15, 12, 0), {2024, 1, 15, 7, 0, 0}},
      {"America/New_York", utc(2024, 7, 1, 5, 59, 59), {2024, 7, 1, 1, 59, 59}},
      // The spring change (02:00 EST is 03:00 EDT) and the autumn one.
      {"America/New_York", utc(2031, 3, 9, 6, 59, 59), {2031, 3, 9, 1, 59, 59}},
      {"America/New_York", utc(2031, 3, 9, 7, 0), {2031, 3, 9, 3, 0, 0}},
      {"America/New_York", utc(2031, 11, 2, 5, 30), {2031, 11, 2, 1, 30, 0}},
      {"America/New_York", utc(2031, 11, 2, 6, 30), {2031, 11, 2, 1, 30, 0}},
      {"America/New_York", utc(2095, 12, 31, 23, 0), {2095, 12, 31, 18, 0, 0}},
      {"Australia/Sydney", utc(2031, 1, 1, 0, 0), {2031, 1, 1, 11, 0, 0}},
      {"Australia/Sydney", utc(2031, 6, 1, 0, 0), {2031, 6, 1, 10, 0, 0}},
      {"Asia/Kolkata", utc(2031, 6, 1, 0, 0), {2031, 6, 1, 5, 30, 0}},
      {"UTC", utc(2031, 2, 28, 23, 59, 59), {2031, 2, 28, 23, 59, 59}},
  };
  for (const auto& c : cases) {
    auto zone = LoadTimeZoneData(c.zone);
    ASSERT_TRUE(zone) << c.zone << ": " << zone.error().Message();
    CivilTime got = zone->ToLocal(c.at);
    // The comparison includes nanoseconds, which are zero on both sides because the instants are
    // whole seconds.
    EXPECT_EQ(got, c.local) << c.zone << " " << FormatRFC3339(c.at) << " -> " << got.year << "-" << got.month << "-"
                            << got.day << " " << got.hour << ":" << got.minute << ":" << got.second;
  }
}

TEST(TimeZoneData, PlacesAWallClockTimeOnTheTimeline) {
  auto ny = LoadTimeZoneData("America/New_York");
  ASSERT_TRUE(ny) << ny.error().Message();
  struct Case {
    CivilTime local;
    TimePoint at;
  };
  const std::vector<Case> cases = {
      {{2031, 1, 10, 2, 0, 0}, utc(2031, 1, 10, 7, 0)},
      {{2031, 7, 10, 2, 0, 0}, utc(2031, 7, 10, 6, 0)},
      // 02:00 is skipped on the spring change day and repeated on none;
      // 01:30 is repeated in autumn and takes the first (daylight) one.
      {{2031, 3, 9, 2, 0, 0}, utc(2031, 3, 9, 7, 0)},
      {{2031, 11, 2, 1, 30, 0}, utc(2031, 11, 2, 5, 30)},
      {{2031, 11, 2, 2, 0, 0}, utc(2031, 11, 2, 7, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ny->FromLocal(c.local), c.at) << c.local.month << "-" << c.local.day << " " << c.local.hour;
  }
  // A round trip away from the changes.
  for (int64_t day = 0; day < 800; day += 37) {
    // 13:17 UTC is 08:17 or 09:17 in New York, hours away from the 02:00 changes, so each sampled
    // wall clock has exactly one instant. Steps of 37 days reach both offsets.
    TimePoint t = utc(2030, 1, 1, 13, 17) + std::chrono::hours(24 * day);
    EXPECT_EQ(ny->FromLocal(ny->ToLocal(t)), t);
  }
}

TEST(TimeZoneData, RefusesWhatIsNoZone) {
  EXPECT_FAILS_WITH(LoadTimeZoneData("Mars/Base"), "unknown time zone Mars/Base");
  EXPECT_FAILS_WITH(LoadTimeZoneData("../etc/passwd"), "time: invalid location name");
  TimeZone z;
  // In order: no name, no offset, a name of two letters, month 13, a missing end date, and text
  // left over after a complete rule.
  for (std::string_view bad : {"", "EST", "ES5", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.2.0", "EST5EDT,M3.2.0,M11.1.0x"}) {
    EXPECT_FALSE(z.setRule(bad)) << bad;
  }
  EXPECT_TRUE(z.setRule("<+0530>-5:30"));
  // The text says -5:30 because POSIX counts west as positive, so the offset is +19800 seconds. z
  // has no transitions, so its rule answers for any instant.
  EXPECT_EQ(z.OffsetAt(utc(2031, 1, 1, 0, 0)), 5 * 3600 + 1800);
}

}  // namespace
}  // namespace base
