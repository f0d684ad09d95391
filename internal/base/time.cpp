/*
 * Turns time points into UTC text and back, and does the same for durations. The three time
 * formatters split an instant with ToCivil, write date and time through FormatSeconds and differ
 * in how they treat the fraction. Both parsers consume a string_view from the front, keep the full
 * input for their error texts and report a refusal as an Error in the Result. Nothing is kept
 * between calls.
 */
#include "internal/base/time.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace base {

namespace {

using std::chrono::nanoseconds;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // 0..999999999
};

Civil ToCivil(TimePoint t) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor, not truncation, keeps the rest of the day nonnegative before 1970: half a second before
  // the epoch gives day -1 and a rest of 86399.5 s, so 1969-12-31 23:59:59 with nanos 500000000.
  auto days = std::chrono::floor<std::chrono::days>(ns);
  nanoseconds rest = ns - days;
  std::chrono::year_month_day ymd{std::chrono::sys_days(days)};
  int64_t r = rest.count();
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.nanos = r % 1'000'000'000;
  int64_t secs = r / 1'000'000'000;
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

// Writes v as exactly n decimal digits (v < 10^n) at out.
void PutDigits(char* out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS". Every log line and stored time passes here, so the
// common years are written digit by digit rather than through a format
// string; other years keep the general form.
std::string FormatSeconds(const Civil& c) {
  // PutDigits has four places for the year and takes an unsigned value, so a negative or
  // five-digit year cannot go through it.
  if (c.year < 0 || c.year > 9999) {
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
  }
  std::string out = "0000-00-00T00:00:00";
  PutDigits(&out[0], static_cast<uint64_t>(c.year), 4);
  PutDigits(&out[5], c.month, 2);
  PutDigits(&out[8], c.day, 2);
  PutDigits(&out[11], c.hour, 2);
  PutDigits(&out[14], c.minute, 2);
  PutDigits(&out[17], c.second, 2);
  return out;
}

// The nine digits of the fraction.
std::string FractionDigits(int64_t nanos) {
  std::string out(9, '0');
  PutDigits(&out[0], static_cast<uint64_t>(nanos), 9);
  return out;
}

// Quoting in time error texts: bytes outside printable ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Appears in error texts alone; the steps in ParseRFC3339 are fixed in code and do not follow it.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

}  // namespace

std::string FormatBusTime(TimePoint t) {
  Civil c = ToCivil(t);
  std::string out = FormatSeconds(c);
  out += '.';
  out += FractionDigits(c.nanos);
  out += 'Z';
  return out;
}

std::string FormatRFC3339Nano(TimePoint t) {
  Civil c = ToCivil(t);
  std::string out = FormatSeconds(c);
  // A nonzero fraction has a nonzero digit, so the loop leaves something to put after the dot:
  // 80000000 gives 080000000 and then 08.
  if (c.nanos != 0) {
    std::string frac = FractionDigits(c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339(TimePoint t) { return FormatSeconds(ToCivil(t)) + "Z"; }

Result<TimePoint> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  auto cannot = [&](std::string_view value, std::string_view elem) {
    return std::unexpected(Error::New(fmt::format("parsing time {} as {}: cannot parse {} as {}",
                                                  TimeQuote(text), TimeQuote(kRFC3339Layout),
                                                  TimeQuote(value), TimeQuote(elem))));
  };
  auto out_of_range = [&](std::string_view what) {
    return std::unexpected(
        Error::New(fmt::format("parsing time {}: {} out of range", TimeQuote(text), what)));
  };
  // Reads exactly n digits.
  auto digits = [&](size_t n, int* out) {
    // On failure neither s nor *out changes, so the error can show the text from the start of the
    // bad field.
    if (s.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    s.remove_prefix(n);
    return true;
  };
  auto literal = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };

  int year, month, day, hour, minute, second;
  if (!digits(4, &year)) return cannot(s, "2006");
  if (!literal('-')) return cannot(s, "-");
  if (!digits(2, &month)) return cannot(s, "01");
  if (!literal('-')) return cannot(s, "-");
  if (!digits(2, &day)) return cannot(s, "02");
  if (!literal('T')) return cannot(s, "T");
  if (!digits(2, &hour)) return cannot(s, "15");
  if (!literal(':')) return cannot(s, ":");
  if (!digits(2, &minute)) return cannot(s, "04");
  if (!literal(':')) return cannot(s, ":");
  if (!digits(2, &second)) return cannot(s, "05");
  int64_t nanos = 0;
  if (!s.empty() && s[0] == '.') {
    size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
    if (n == 1) return cannot(s, "Z07:00");
    int64_t scale = 100'000'000;
    // The scale reaches 0 after nine digits, which drops the rest. For .08 the sum is 0 *
    // 100000000 + 8 * 10000000 = 80000000.
    for (size_t i = 1; i < n && scale > 0; i++, scale /= 10) nanos += (s[i] - '0') * scale;
    s.remove_prefix(n);
  }
  int offset_seconds = 0;
  if (s == "Z") {
    s.remove_prefix(1);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    std::string_view zone = s;
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh, om;
    if (!digits(2, &oh) || !literal(':') || !digits(2, &om) || !s.empty()) {
      return cannot(zone, "Z07:00");
    }
    if (oh > 23 || om > 59) return out_of_range("time zone offset");
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return cannot(s, "Z07:00");
  }

  if (month < 1 || month > 12) return out_of_range("month");
  if (hour > 23) return out_of_range("hour");
  if (minute > 59) return out_of_range("minute");
  if (second > 59) return out_of_range("second");
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // ok() knows month lengths and leap years, so 2023-02-29 ends here.
  if (day < 1 || !ymd.ok()) return out_of_range("day");

  // The instant must fit in the clock's nanosecond range.
  int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 07:06:07+02:00 is 25567 - 7200 = 18367 s into the day,
  // which is 05:06:07.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // Staying one second below the limit leaves room for the fraction: 9223372035 s plus 999999999
  // ns still fits in int64_t. The last accepted instant is thus 2262-04-11T23:47:15.999999999Z.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return out_of_range("year");
  nanoseconds since_epoch(secs * 1'000'000'000 + nanos);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since_epoch));
}

std::string FormatDuration(Duration d) {
  char buf[32];
  // w is the index of the first used byte. Text is written from the right end, each unit before
  // its number. The longest result, -2562047h47m16.854775808s, takes 25 of the 32 bytes.
  int w = sizeof buf;
  int64_t sv = d.count();
  bool neg = sv < 0;
  // Negating as unsigned also works for INT64_MIN, whose magnitude 2^63 does not fit in int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(sv) : static_cast<uint64_t>(sv);

  // Writes the fraction of v with prec digits, trailing zeros and a bare
  // dot left out; returns v with the fraction removed.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      uint64_t digit = v % 10;
      // Once a nonzero digit is seen, later zeros are kept. 1500000000 with prec 9 skips eight
      // zeros, writes 5 and the dot, and returns 1.
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  if (u < 1'000'000'000) {
    int prec;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    // 3723 s leaves 3, then 62 minutes leave 2, then 1 hour: 1h2m3s. Hours are not folded into
    // days.
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] {
    return std::unexpected(Error::New("time: invalid duration " + TimeQuote(text)));
  };
  // 2^63 is the magnitude of INT64_MIN, one more than a positive Duration can hold; the check at
  // the end refuses it unless the sign was negative.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  // Each round takes one number and its unit: 1h30m adds 3600000000000 and 1800000000000. Units
  // may repeat and come in any order.
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // The integer part.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Tested before the multiplication, so v * 10 + 9 stays within uint64_t.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction, whose precision stops growing on overflow.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Digits past the limit must still be consumed; left in s, they would stand where the unit
        // is expected.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the dot may be empty, as in .5s or 1.s, but not both.
    if (!pre && !post) return invalid();
    // The unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    if (k == 0) {
      return std::unexpected(Error::New("time: missing unit in duration " + TimeQuote(text)));
    }
    // The unit runs up to the next digit or dot, so in "1s 2m" it is an s with the blank after it,
    // which matches no known unit.
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      unit = 1'000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else {
      return std::unexpected(Error::New("time: unknown unit " + TimeQuote(unit_text) +
                                        " in duration " + TimeQuote(text)));
    }
    // Dividing first avoids a wrapped product: for hours the cap is 2562047, so 3000000h is
    // refused.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5s this adds 5 * (1000000000 / 10) = 500000000; the cast cuts off what is below a
      // nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Unsigned negation gives the right bits even for a total of 2^63, which becomes INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace base
