#include "internal/base/timezone.h"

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
  for (const char* name : {"Mars/Olympus_Mons", "Europe", "zone.tab", "iso3166.tab"}) {
    Error err = LoadTimeZone(name);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Message(), std::string("unknown time zone ") + name);
  }
}

}  // namespace
}  // namespace base
