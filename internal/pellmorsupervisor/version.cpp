// Runtime version strings and their order, and the state files' time type.

#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "internal/base/patterns.h"
#include "internal/base/text.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmorsupervisor {

namespace {

// Semantic Versioning 2.0.0, exactly: no leading v, no leading zeros in
// numbers, optional pre-release and build metadata.
const base::Pattern& semanticVersionPattern() {
  static const base::Pattern p = base::MustCompile(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
      R"((?:-((?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return p;
}

// A signed 64-bit decimal as strconv reads it: optional sign, digits only;
// out of range gives the largest value of its sign.
std::optional<int64_t> versionParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate as a magnitude with saturation.
  unsigned long long mag = 0;
  bool over = false;
  for (char c : digits) {
    unsigned d = static_cast<unsigned>(c - '0');
    if (mag > (std::numeric_limits<unsigned long long>::max() - d) / 10) {
      over = true;
      break;
    }
    mag = mag * 10 + d;
  }
  if (neg) {
    if (over || mag > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1ULL) {
      return std::numeric_limits<int64_t>::min();
    }
    return mag == static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1ULL
               ? std::numeric_limits<int64_t>::min()
               : -static_cast<int64_t>(mag);
  }
  if (over || mag > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(mag);
}

int versionCmp(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Civil dates (proleptic Gregorian) to and from days since 1970-01-01.
int64_t versionDaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void versionCivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t versionFloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool versionDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

base::Error ValidateVersion(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  if (v.empty() || v.size() > 64) return base::Error::New("invalid empty or oversized runtime version");
  if (!semanticVersionPattern().FullMatch(v)) return base::Errorf("invalid semantic runtime version %q", v);
  return {};
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v, std::string_view& core, std::string_view& pre) {
    if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    pre = {};
    core = v;
    if (size_t dash = v.find('-'); dash != std::string_view::npos) {
      core = v.substr(0, dash);
      pre = v.substr(dash + 1);
    }
  };
  std::string_view coreA, preA, coreB, preB;
  split(a, coreA, preA);
  split(b, coreB, preB);
  auto partsA = base::SplitString(coreA, '.');
  auto partsB = base::SplitString(coreB, '.');
  for (size_t i = 0; i < 3; ++i) {
    int64_t x = i < partsA.size() ? versionParseInt(partsA[i]).value_or(0) : 0;
    int64_t y = i < partsB.size() ? versionParseInt(partsB[i]).value_or(0) : 0;
    if (int c = versionCmp(x, y); c != 0) return c;
  }
  if (preA.empty() && preB.empty()) return 0;
  if (preA.empty()) return 1;
  if (preB.empty()) return -1;
  auto idsA = base::SplitString(preA, '.');
  auto idsB = base::SplitString(preB, '.');
  for (size_t i = 0; i < idsA.size() && i < idsB.size(); ++i) {
    if (idsA[i] == idsB[i]) continue;
    auto na = versionParseInt(idsA[i]);
    auto nb = versionParseInt(idsB[i]);
    if (na && nb) {
      // Equal numbers in different spellings ("+1" and "1") rank equal.
      if (int c = versionCmp(*na, *nb); c != 0) return c;
      continue;
    }
    if (na) return -1;
    if (nb) return 1;
    return idsA[i] < idsB[i] ? -1 : 1;
  }
  return versionCmp(static_cast<int64_t>(idsA.size()), static_cast<int64_t>(idsB.size()));
}

// ---- StateTime ----

StateTime StateTime::FromTimePoint(std::chrono::system_clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  StateTime st;
  st.unix_seconds = versionFloorDiv(ns, 1'000'000'000);
  st.nanos = static_cast<int32_t>(ns - st.unix_seconds * 1'000'000'000);
  st.offset_seconds = 0;
  return st;
}

std::chrono::system_clock::time_point StateTime::ToTimePoint() const {
  using TP = std::chrono::system_clock::time_point;
  constexpr int64_t kLimit = 9'000'000'000;  // seconds a nanosecond clock holds, about
  if (unix_seconds <= -kLimit) return TP::min();
  if (unix_seconds >= kLimit) return TP::max();
  return TP(std::chrono::duration_cast<TP::duration>(std::chrono::seconds(unix_seconds) +
                                                     std::chrono::nanoseconds(nanos)));
}

std::string StateTime::Format() const {
  int64_t local = unix_seconds + offset_seconds;
  int64_t days = versionFloorDiv(local, 86400);
  int64_t sod = local - days * 86400;
  int64_t y;
  unsigned m, d;
  versionCivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, sod / 3600, (sod / 60) % 60,
                                sod % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_seconds == 0) {
    out += "Z";
  } else {
    int off = offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

base::Result<StateTime> StateTime::Parse(std::string_view text) {
  auto bad = [&] { return std::unexpected(base::Errorf("parsing time %q: not an RFC 3339 time", text)); };
  int year, mon, day, hh, mm, ss;
  if (text.size() < 20 || !versionDigits(text, 0, 4, year) || text[4] != '-' || !versionDigits(text, 5, 2, mon) ||
      text[7] != '-' || !versionDigits(text, 8, 2, day) || text[10] != 'T' || !versionDigits(text, 11, 2, hh) ||
      text[13] != ':' || !versionDigits(text, 14, 2, mm) || text[16] != ':' || !versionDigits(text, 17, 2, ss)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] + ((mon == 2 && leap) ? 1 : 0) || hh > 23 ||
      mm > 59 || ss > 59) {
    return std::unexpected(base::Errorf("parsing time %q: field out of range", text));
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!versionDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !versionDigits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  StateTime st;
  st.unix_seconds = versionDaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                    hh * 3600 + mm * 60 + ss - offset;
  st.nanos = nanos;
  st.offset_seconds = offset;
  return st;
}

}  // namespace pellmorsupervisor
