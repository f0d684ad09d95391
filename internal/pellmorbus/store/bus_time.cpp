/*
 * Converts between times and the stored text form, and counts a lease as expired when its expiry
 * is absent, does not parse, or is not later than now.
 */
#include "internal/base/base_seams.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus {

std::string BusTime(Time t) { return base::FormatBusTime(t); }

base::Result<Time> ParseStoreTime(std::string_view text) { return base::ParseRFC3339(text); }

bool LeaseExpired(const std::optional<std::string>& expiry, Time now) {
  if (!expiry) return true;
  auto t = base::ParseRFC3339(*expiry);
  if (!t) return true;
  return !(*t > now);
}

Time StoreNow(Time now) {
  if (now != Time{}) return now;
  return base::Now();
}

}  // namespace pellmorbus
