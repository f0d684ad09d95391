/*
 * Checks zone names against the system's TZif files, decodes those files, and converts between
 * instants and wall-clock times. LoadTimeZoneData checks the name, reads the version 1 block,
 * prefers the 64-bit block when the file has one, and gives the footer to setRule. Conversions
 * then go through offsetAtUnix, which picks the initial offset, a table entry or the footer rule.
 * The calendar functions count days from 1970-01-01 and serve both the rule dates and the
 * wall-clock conversions.
 */
#include "internal/base/timezone.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "internal/base/sys.h"
#include "internal/base/text.h"

namespace base {
namespace {

// Where the system's zone files live (Linux distributions and macOS).
constexpr std::array<std::string_view, 4> kZoneInfoDirs = {
    "/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/", "/etc/zoneinfo/"};

// The longest zone name accepted; real names are far shorter.
constexpr size_t kMaxZoneNameLength = 255;

bool isZoneNameElementByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+' || c == '-' || c == '.';
}

bool isValidZoneName(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneNameLength) return false;
  for (std::string_view element : SplitString(name, '/')) {
    if (element.empty() || element.front() == '.' || element.front() == '-') return false;
    for (char c : element) {
      if (!isZoneNameElementByte(c)) return false;
    }
  }
  return true;
}

// True when path is a regular file (links followed: distributions link zone
// aliases to their canonical files) that starts with the TZif magic.
bool isTZifFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type check then uses the descriptor, so
  // it describes the same file the magic is read from.
  auto fd = Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return false;
  auto st = Fstat(fd->get());
  if (!st || !st->IsRegular()) return false;
  char magic[5] = {};
  size_t have = 0;
  // A read may return fewer bytes than asked for, so this goes on until five are there or the file
  // ends.
  while (have < sizeof(magic)) {
    auto n = Read(fd->get(), magic + have, sizeof(magic) - have);
    if (!n || *n == 0) break;
    have += *n;
  }
  if (have < sizeof(magic)) return false;
  if (std::string_view(magic, 4) != "TZif") return false;
  // Version byte: NUL (version 1) or an ASCII digit.
  return magic[4] == '\0' || (magic[4] >= '2' && magic[4] <= '9');
}

// Big-endian integers of a TZif file.
int64_t be(const std::string& data, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  // Narrowing to 32 bits first restores the sign: FF FF B9 B0 gives -18000, not 4294949296.
  if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// types[i] is the index in offsets that takes effect at transitions[i]. A block from readTZifBlock
// has as many types as transitions and at least one offset.
struct tzifBlock {
  std::vector<int64_t> transitions;
  std::vector<uint8_t> types;
  std::vector<int32_t> offsets;  // per type
  size_t end = 0;                // offset just after the block
};

// One header and data block; width 4 (version 1) or 8.
std::optional<tzifBlock> readTZifBlock(const std::string& data, size_t at, size_t width) {
  if (data.size() < at + 44 || data.compare(at, 4, "TZif") != 0) return std::nullopt;
  const int64_t isutcnt = be(data, at + 20, 4), isstdcnt = be(data, at + 24, 4), leapcnt = be(data, at + 28, 4),
                timecnt = be(data, at + 32, 4), typecnt = be(data, at + 36, 4), charcnt = be(data, at + 40, 4);
  // Negative counts must go before the casts to size_t below, where they would turn into huge
  // sizes. At least one type is required because LoadTimeZoneData reads offsets[0].
  if (isutcnt < 0 || isstdcnt < 0 || leapcnt < 0 || timecnt < 0 || typecnt <= 0 || charcnt < 0 ||
      timecnt > 100000 || typecnt > 256) {
    return std::nullopt;
  }
  size_t p = at + 44;
  // The size of everything after the 44-byte header. With width 4, two transitions, two types and
  // 8 abbreviation bytes it is 2*5 + 2*6 + 8 = 30. Checking it once lets the loops below read
  // without bounds checks.
  const size_t need = static_cast<size_t>(timecnt) * (width + 1) + static_cast<size_t>(typecnt) * 6 +
                      static_cast<size_t>(charcnt) + static_cast<size_t>(leapcnt) * (width + 4) +
                      static_cast<size_t>(isstdcnt + isutcnt);
  if (data.size() < p + need) return std::nullopt;
  tzifBlock b;
  for (int64_t i = 0; i < timecnt; ++i, p += width) b.transitions.push_back(be(data, p, width));
  for (int64_t i = 0; i < timecnt; ++i, ++p) {
    uint8_t t = static_cast<unsigned char>(data[p]);
    // LoadTimeZoneData indexes offsets with these values unchecked, so a bad index has to be
    // refused here.
    if (t >= typecnt) return std::nullopt;
    b.types.push_back(t);
  }
  // A type record has six bytes; the first four are the offset and the other two are skipped.
  for (int64_t i = 0; i < typecnt; ++i, p += 6) b.offsets.push_back(static_cast<int32_t>(be(data, p, 4)));
  // Computed from need, since p has stopped before the abbreviations, leap seconds and indicators.
  b.end = at + 44 + need;
  // offsetAtUnix does a binary search, which needs ascending times.
  if (!std::is_sorted(b.transitions.begin(), b.transitions.end())) return std::nullopt;
  return b;
}

}  // namespace

Error LoadTimeZone(std::string_view name) {
  if (name == "UTC") return {};
  if (!isValidZoneName(name)) return Error::New("time: invalid location name");
  for (std::string_view dir : kZoneInfoDirs) {
    if (isTZifFile(std::string(dir) + std::string(name))) return {};
  }
  return Errorf("unknown time zone %s", name);
}

}  // namespace base

namespace base {

// ---- calendar arithmetic (proleptic Gregorian) ----

int64_t DaysFromCivil(int year, int month, int day) {
  // Years start in March here, so January and February belong to the year before and a leap day is
  // the last day of its year. For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306; doe is then
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1, so yoe
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (month + 9) % 12;
  // The fraction gives the days before each month counted from March: 0, 31, 61, 92 and so on.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // The corrections take out the leap days before dividing. On the last day of an era, 146096 -
  // 100 + 4 - 1 = 145999 gives year 399, where a plain 146096 / 365 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

namespace {

// Division rounding down, for times before 1970: second -1 is on day -1, while the built-in
// division would put it on day 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ---- POSIX TZ rules ----

class ruleParser {
 public:
  explicit ruleParser(std::string_view s) : s_(s) {}
  bool done() const { return p_ == s_.size(); }
  bool peek(char c) const { return p_ < s_.size() && s_[p_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  // A zone abbreviation: three or more letters, or <...> of letters, digits
  // and signs.
  bool name() {
    size_t start = p_;
    if (eat('<')) {
      while (p_ < s_.size() && s_[p_] != '>') {
        char c = s_[p_];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') return false;
        ++p_;
      }
      if (!eat('>')) return false;
      // The count includes both brackets, so 5 means at least three characters between them.
      return p_ - start >= 5;
    }
    while (p_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[p_]))) ++p_;
    return p_ - start >= 3;
  }
  std::optional<int64_t> number(int64_t max) {
    size_t start = p_;
    int64_t v = 0;
    while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) {
      v = v * 10 + (s_[p_] - '0');
      // Checked after each digit, so a long run of digits is refused before v can overflow.
      if (v > max) return std::nullopt;
      ++p_;
    }
    if (p_ == start) return std::nullopt;
    return v;
  }
  // [+-]hh[:mm[:ss]] in seconds; hours up to maxHours.
  std::optional<int64_t> duration(int64_t maxHours) {
    int64_t sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    auto h = number(maxHours);
    if (!h) return std::nullopt;
    int64_t secs = *h * 3600;
    if (eat(':')) {
      auto m = number(59);
      if (!m) return std::nullopt;
      secs += *m * 60;
      if (eat(':')) {
        auto sec = number(59);
        if (!sec) return std::nullopt;
        secs += *sec;
      }
    }
    // The sign covers the minutes and seconds too: "-5:30" is -(18000 + 1800) = -19800.
    return sign * secs;
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

}  // namespace

struct TimeZone::Rule {
  struct Date {
    char kind = 'M';  // 'J' (1-365, no Feb 29), 'D' (0-365), 'M' (month.week.weekday)
    int n = 0, month = 0, week = 0, weekday = 0;
    int64_t time = 7200;  // seconds after local midnight
  };
  int32_t stdOffset = 0, dstOffset = 0;  // east of UTC
  bool hasDST = false;
  Date start, end;

  // Seconds since the epoch of the date's local midnight in year y, as UTC.
  static int64_t dayStart(const Date& d, int64_t y) {
    int64_t jan1 = DaysFromCivil(static_cast<int>(y), 1, 1);
    int64_t day = 0;
    if (d.kind == 'J') {
      // Day 60 is March 1 in every year. In a leap year jan1 + 59 is February 29, so days from 60
      // on move by one.
      day = jan1 + d.n - 1 + (leapYear(y) && d.n >= 60 ? 1 : 0);
    } else if (d.kind == 'D') {
      day = jan1 + d.n;
    } else {
      int64_t first = DaysFromCivil(static_cast<int>(y), d.month, 1);
      // Weekdays count from Sunday as 0; adding 7 keeps the result non-negative for days before
      // 1970. For M3.2.0 in 2031, March 1 is a Saturday (6), so the first Sunday is one day later
      // and the second is March 9.
      int64_t wdFirst = ((first % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
      day = first + ((d.weekday - wdFirst + 7) % 7) + 7 * (d.week - 1);
      static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // Week 5 means the last such weekday of the month. M2.5.0 in 2031 first lands 29 days after
      // February 1, past the month's 28 days, and the loop steps back a week to February 23.
      int64_t monthDays = kMonthDays[d.month - 1] + (d.month == 2 && leapYear(y) ? 1 : 0);
      while (day >= first + monthDays) day -= 7;
    }
    return day * 86400;
  }
  int32_t offsetAt(int64_t unix) const {
    if (!hasDST) return stdOffset;
    int y = 0, m = 0, dd = 0;
    CivilFromDays(floorDiv(unix + stdOffset, 86400), y, m, dd);
    // The change to DST happens at a standard-time wall clock, the change
    // back at a DST one.
    const int64_t on = dayStart(start, y) + start.time - stdOffset;
    // With EST5EDT in 2031, DST starts on March 9 at 02:00 + 5 h = 07:00 UTC and ends on November
    // 2 at 02:00 + 4 h = 06:00 UTC.
    const int64_t off = dayStart(end, y) + end.time - dstOffset;
    // In the southern hemisphere DST runs across the new year, so on comes after off and DST is
    // whatever lies outside the stretch from off to on.
    const bool dst = on < off ? (unix >= on && unix < off) : !(unix >= off && unix < on);
    return dst ? dstOffset : stdOffset;
  }
};

// The rule is built apart and stored in rule_ just before a successful return, so a refused text
// leaves the earlier rule in place.
bool TimeZone::setRule(std::string_view text) {
  ruleParser p(text);
  auto rule = std::make_shared<Rule>();
  if (!p.name()) return false;
  auto standard = p.duration(24);
  if (!standard) return false;
  // POSIX counts offsets west of UTC as positive, the reverse of what is kept here: "EST5" becomes
  // -18000.
  rule->stdOffset = static_cast<int32_t>(-*standard);
  if (p.done()) {
    rule_ = std::move(rule);
    return true;
  }
  if (!p.name()) return false;
  rule->hasDST = true;
  // A DST name without its own offset means one hour ahead of standard time.
  rule->dstOffset = rule->stdOffset + 3600;
  if (!p.peek(',') && !p.done()) {
    auto dst = p.duration(24);
    if (!dst) return false;
    rule->dstOffset = static_cast<int32_t>(-*dst);
  }
  if (p.done()) {
    // No dates: the US rules of the POSIX default.
    rule->start = {'M', 0, 3, 2, 0, 7200};
    rule->end = {'M', 0, 11, 1, 0, 7200};
    rule_ = std::move(rule);
    return true;
  }
  auto date = [&](Rule::Date& d) {
    if (!p.eat(',')) return false;
    if (p.eat('J')) {
      auto n = p.number(365);
      if (!n || *n < 1) return false;
      d.kind = 'J';
      d.n = static_cast<int>(*n);
    } else if (p.eat('M')) {
      auto m = p.number(12);
      if (!m || *m < 1 || !p.eat('.')) return false;
      auto w = p.number(5);
      if (!w || *w < 1 || !p.eat('.')) return false;
      auto wd = p.number(6);
      if (!wd) return false;
      d = {'M', 0, static_cast<int>(*m), static_cast<int>(*w), static_cast<int>(*wd), 7200};
    } else {
      // Without a letter the day counts from 0 and February 29 is counted.
      auto n = p.number(365);
      if (!n) return false;
      d.kind = 'D';
      d.n = static_cast<int>(*n);
    }
    if (p.eat('/')) {
      // The time is signed and may exceed a day, so a change can fall on a neighbouring date:
      // "/-1" is 23:00 the evening before.
      auto t = p.duration(167);
      if (!t) return false;
      d.time = *t;
    }
    return true;
  };
  if (!date(rule->start) || !date(rule->end) || !p.done()) return false;
  rule_ = std::move(rule);
  return true;
}

int64_t TimeZone::offsetAtUnix(int64_t unix) const {
  if (transitions_.empty() || unix < transitions_.front()) {
    // A zone with no transitions follows its rule at all times; one with a table uses the initial
    // offset before its first entry.
    if (transitions_.empty() && rule_) return rule_->offsetAt(unix);
    return initialOffset_;
  }
  if (unix >= transitions_.back() && rule_) return rule_->offsetAt(unix);
  // This finds the first transition after unix, so the one before it is in effect. The check
  // against front() above ensures there is one.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unix);
  return offsetAfter_[static_cast<size_t>(it - transitions_.begin()) - 1];
}

namespace {

int64_t unixSeconds(TimePoint t) {
  // Rounding down keeps the fraction non-negative before 1970: half a second before the epoch is
  // second -1 plus 500000000 ns.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

int64_t TimeZone::OffsetAt(TimePoint t) const { return offsetAtUnix(unixSeconds(t)); }

CivilTime TimeZone::ToLocal(TimePoint t) const {
  const int64_t unix = unixSeconds(t);
  const int64_t local = unix + offsetAtUnix(unix);
  CivilTime c;
  CivilFromDays(floorDiv(local, 86400), c.year, c.month, c.day);
  const int64_t secs = local - floorDiv(local, 86400) * 86400;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     t.time_since_epoch() - std::chrono::seconds(unix))
                     .count();
  return c;
}

TimePoint TimeZone::FromLocal(const CivilTime& local) const {
  const int64_t wall = DaysFromCivil(local.year, local.month, local.day) * 86400 + local.hour * 3600 +
                       local.minute * 60 + local.second;
  // The offsets a day either side (changes are further apart than that):
  // the one that gives back this wall clock, the earlier one when both do
  // (a repeated time) or neither does (a skipped time).
  const int64_t earlier = offsetAtUnix(wall - 86400), later = offsetAtUnix(wall + 86400);
  int64_t offset = earlier;
  // In New York, 02:00 on 2031-03-09 does not exist: -5 h leads to 07:00 UTC, where -4 h applies,
  // and -4 h leads to 06:00 UTC, where -5 h applies. Neither fits, so -5 h stays and the result is
  // 07:00 UTC.
  if (offsetAtUnix(wall - earlier) != earlier && offsetAtUnix(wall - later) == later) offset = later;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(wall - offset) +
                                                                   std::chrono::nanoseconds(local.nanosecond)));
}

Result<TimeZone> LoadTimeZoneData(std::string_view name) {
  if (name.empty() || name == "UTC") return TimeZone();
  if (Error err = LoadTimeZone(name)) return std::unexpected(err);
  std::optional<std::string> data;
  for (std::string_view dir : kZoneInfoDirs) {
    std::string path = std::string(dir) + std::string(name);
    if (!isTZifFile(path)) continue;
    auto read = ReadFile(path);
    if (read) data = std::move(*read);
    // The first directory with a TZif file decides; if reading it fails, data stays empty and the
    // zone is reported as invalid.
    break;
  }
  auto invalid = [&] { return std::unexpected(Errorf("invalid time zone file %s", name)); };
  if (!data) return invalid();
  // Parsed even when a 64-bit block follows, because its end is where the second header starts.
  auto v1 = readTZifBlock(*data, 0, 4);
  if (!v1) return invalid();
  tzifBlock block = *v1;
  std::string footer;
  if ((*data)[4] != '\0') {
    auto v2 = readTZifBlock(*data, v1->end, 8);
    if (!v2) return invalid();
    block = *v2;
    if (v2->end < data->size() && (*data)[v2->end] == '\n') {
      // The footer is the text between two newlines. It may be empty, which leaves the zone
      // without a rule.
      size_t close = data->find('\n', v2->end + 1);
      if (close == std::string::npos) return invalid();
      footer = data->substr(v2->end + 1, close - v2->end - 1);
    }
  }
  TimeZone z;
  z.name_ = std::string(name);
  z.transitions_ = block.transitions;
  for (uint8_t t : block.types) z.offsetAfter_.push_back(block.offsets[t]);
  z.initialOffset_ = block.offsets[0];
  if (!footer.empty() && !z.setRule(footer)) return invalid();
  if (footer.empty() && !z.offsetAfter_.empty()) z.rule_.reset();
  return z;
}

}  // namespace base
