/*
 * Checks the time and duration texts in both directions. Expected instants come from At, which
 * builds them from calendar fields through std::chrono, so they do not depend on the formatter or
 * parser under test. Where a value is formatted and parsed again, both directions must agree
 * exactly. The refusal tests also pin the wording of error messages.
 */
#include "internal/base/time.h"
#include "internal/testing/result.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Adds the time of day to midnight UTC of the date. Nothing is validated, so the arguments have to
// name a real date. The cast is needed because a clock may tick more coarsely than nanoseconds,
// and chrono does not narrow implicitly.
TimePoint At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  auto days = std::chrono::sys_days(std::chrono::year(y) / mo / d);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      days.time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) +
      std::chrono::seconds(s) + std::chrono::nanoseconds(ns)));
}

TEST(TimeTest, Formats) {
  struct Case {
    TimePoint t;
    std::string bus, nano, secs;
  };
  // The 1969 row has a negative count since the epoch with half a second in it, which catches
  // rounding toward zero: its seconds must stay 59.
  std::vector<Case> cases = {
      {At(2025, 3, 4, 5, 6, 7, 80'000'000), "2025-03-04T05:06:07.080000000Z",
       "2025-03-04T05:06:07.08Z", "2025-03-04T05:06:07Z"},
      {At(2026, 3, 4, 5, 6, 7), "2026-03-04T05:06:07.000000000Z", "2026-03-04T05:06:07Z",
       "2026-03-04T05:06:07Z"},
      {At(1999, 12, 31, 23, 59, 59, 999'999'999), "1999-12-31T23:59:59.999999999Z",
       "1999-12-31T23:59:59.999999999Z", "1999-12-31T23:59:59Z"},
      {At(1969, 12, 31, 23, 59, 59, 500'000'000), "1969-12-31T23:59:59.500000000Z",
       "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {At(1970, 1, 1, 0, 0, 0, 1), "1970-01-01T00:00:00.000000001Z",
       "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatBusTime(c.t), c.bus);
    // That is 19 characters for date and time, the dot, nine digits and the Z.
    EXPECT_EQ(FormatBusTime(c.t).size(), 30u);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
    auto back = ParseRFC3339(c.bus);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.t) << c.bus;
    EXPECT_EQ(*ParseRFC3339(c.nano), c.t) << c.nano;
  }
  // Bus time sorts as text in time order.
  EXPECT_LT(FormatBusTime(At(2025, 3, 4, 5, 6, 7, 9)), FormatBusTime(At(2025, 3, 4, 5, 6, 7, 10)));
}

// The 2262 row is INT64_MAX nanoseconds after the epoch. These rows are formatted but not parsed
// back: ParseRFC3339 stops at the end of the second before, so it would refuse that text.
TEST(TimeTest, FormatsTheEdgesOfTheRange) {
  struct Case {
    TimePoint t;
    std::string bus, nano;
  };
  std::vector<Case> cases = {
      {At(1700, 1, 2, 3, 4, 5, 6), "1700-01-02T03:04:05.000000006Z", "1700-01-02T03:04:05.000000006Z"},
      {At(2262, 4, 11, 23, 47, 16, 854'775'807), "2262-04-11T23:47:16.854775807Z",
       "2262-04-11T23:47:16.854775807Z"},
      {At(2040, 10, 20, 10, 40, 50, 150), "2040-10-20T10:40:50.000000150Z", "2040-10-20T10:40:50.00000015Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatBusTime(c.t), c.bus);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
}

TEST(TimeTest, ParseAccepts) {
  struct Case {
    std::string text;
    TimePoint want;
  };
  // Offsets are subtracted: 07:06:07 at +02:00 and 00:36:07 at -04:30 are both 05:06:07 UTC. Of
  // the long fraction the first nine digits count, and the rest are cut, not rounded.
  std::vector<Case> cases = {
      {"2025-03-04T05:06:07Z", At(2025, 3, 4, 5, 6, 7)},
      {"2025-03-04T05:06:07.5Z", At(2025, 3, 4, 5, 6, 7, 500'000'000)},
      {"2025-03-04T07:06:07.08+02:00", At(2025, 3, 4, 5, 6, 7, 80'000'000)},
      {"2025-03-04T00:36:07-04:30", At(2025, 3, 4, 5, 6, 7)},
      {"2025-03-04T05:06:07+00:00", At(2025, 3, 4, 5, 6, 7)},
      {"2025-03-04T05:06:07.1234567891234Z", At(2025, 3, 4, 5, 6, 7, 123'456'789)},
      {"2024-02-29T23:59:59Z", At(2024, 2, 29, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// T and Z must be upper case, date and time fields have fixed widths, and nothing may come before
// or after the text. Second 60 is refused, so a leap second cannot be read. The year 9999 is well
// formed but lies outside the nanosecond range.
TEST(TimeTest, ParseRefuses) {
  for (std::string text : {"", "garbage", "2025-03-04", "2025-03-04 05:06:07Z",
                           "2025-03-04t05:06:07Z", "2025-03-04T05:06:07", "2025-03-04T05:06:07z",
                           "2025-03-04T05:06:07.Z", "2025-03-04T05:06:07ZZ", "2025-3-04T05:06:07Z",
                           "2025-03-04T05:06:07+0200", "2025-03-04T05:06:07+02", "2025-03-04T05:06:07+24:00",
                           "2025-13-04T05:06:07Z", "2025-02-30T05:06:07Z", "2023-02-29T05:06:07Z",
                           "2025-03-00T05:06:07Z", "2025-03-04T24:00:00Z", "2025-03-04T05:60:07Z",
                           "2025-03-04T05:06:60Z", "2025-03-04T05:06:07Z ", " 2025-03-04T05:06:07Z",
                           "9999-03-04T05:06:07Z"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
  // The two messages differ in kind: a syntax error names the layout and the piece expected, a
  // range error names the field.
  EXPECT_FAILS_WITH(ParseRFC3339("x"),
            "parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"x\" as \"2006\"");
  EXPECT_FAILS_WITH(ParseRFC3339("2025-13-04T05:06:07Z"),
            "parsing time \"2025-13-04T05:06:07Z\": month out of range");
}

TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    std::string want;
  };
  // From one minute up the smaller units are shown even when zero, as in 1h0m0s. INT64_MIN has no
  // positive counterpart, so its row checks the unsigned negation in FormatDuration.
  std::vector<Case> cases = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {15s, "15s"},
      {60s, "1m0s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {4h + 5min + 6s + 7ms, "4h5m6.007s"},
      {-1s, "-1s"},
      {-1500ms, "-1.5s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string text;
    Duration want;
  };
  // The run of threes falls short of a third of an hour by far less than a nanosecond, and the
  // double arithmetic lands on 20 minutes. The last row is accepted because of its minus sign; the
  // same number without it is refused.
  std::vector<Case> cases = {
      {"0", 0s},
      {"-0", 0s},
      {"+0", 0s},
      {"5s", 5s},
      {"10m", 10min},
      {"1.5s", 1500ms},
      {"1h30m", 90min},
      {"250ms", 250ms},
      {"-1s", -1s},
      {"+5m", 5min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.004s", 1004ms},
      {"3us", 3us},
      {"3\xc2\xb5s", 3us},
      {"3\xce\xbcs", 3us},
      {"100ns", 100ns},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
  // Round trips through the text form.
  for (Duration d : {Duration(1500ms), Duration(10min), Duration(1h + 2min + 3s), Duration(1100ns)}) {
    EXPECT_EQ(*ParseDuration(FormatDuration(d)), d);
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string text, message;
  };
  // A missing number or a value too large is "invalid", a number with nothing after it lacks a
  // unit, and unrecognized text after a number is an unknown unit.
  std::vector<Case> cases = {
      {"", "time: invalid duration \"\""},
      {"x", "time: invalid duration \"x\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1s 2m", "time: unknown unit \"s \" in duration \"1s 2m\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"\xff", "time: invalid duration \"\\xff\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Stops the test if parsing succeeded, since the next line reads error().
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace base
