#include "internal/pellmorbus/pairing/matching.h"

#include "internal/base/text.h"
#include "internal/pellmorbus/home/principal.h"

namespace pellmorbus {

namespace {

std::string_view trimSlashes(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool equalFoldASCII(std::string_view a, std::string_view b) { return base::ToLowerASCII(a) == base::ToLowerASCII(b); }

}  // namespace

bool sameBusPairBaseURL(std::string_view a, std::string_view b) {
  auto na = NormalizeOrigin(a);
  auto nb = NormalizeOrigin(b);
  if (na && nb && !na->empty() && !nb->empty()) return *na == *nb;
  return trimSlashes(a) == trimSlashes(b);
}

bool daemonAuthMatchesSavedAccount(std::string_view accountName, const DaemonAuth& auth) {
  std::string_view name = base::TrimSpace(accountName);
  if (name.empty()) return true;
  if (base::HasPrefix(base::ToLowerASCII(name), "ag_")) {
    return auth.AccountID.empty() || equalFoldASCII(name, auth.AccountID);
  }
  return auth.OwnerHandle.empty() || equalFoldASCII(name, auth.OwnerHandle);
}

}  // namespace pellmorbus
