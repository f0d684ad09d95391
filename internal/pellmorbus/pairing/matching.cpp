/*
 * Decides whether a stored credential fits an account or base URL, and names its account for
 * messages. The two account checks differ in strictness: daemonAuthMatchesSavedAccount lets an
 * empty credential field pass, while daemonAuthMatchesAccount accepts missing data only when the
 * credential has neither id nor handle.
 */
#include "internal/pellmorbus/pairing/matching.h"

#include "internal/base/equal_fold.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/principal.h"

namespace pellmorbus {

namespace {

std::string_view matchingTrimSlashes(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool sameBusPairBaseURL(std::string_view a, std::string_view b) {
  auto na = NormalizeOrigin(a);
  auto nb = NormalizeOrigin(b);
  if (na && nb && !na->empty() && !nb->empty()) return *na == *nb;
  // Reached when either side has no usable origin. The texts are then compared with case, and two
  // blank values count as equal.
  return matchingTrimSlashes(a) == matchingTrimSlashes(b);
}

bool daemonAuthMatchesSavedAccount(std::string_view accountName, const DaemonAuth& auth) {
  std::string_view name = base::TrimSpace(accountName);
  if (name.empty()) return true;
  if (base::HasPrefix(base::ToLowerASCII(name), "ag_")) {
    std::string_view id = base::TrimSpace(auth.AccountID);
    // A name such as "AG_12" is settled here by the id alone and never falls through to the
    // handle.
    return id.empty() || base::EqualFoldASCII(name, id);
  }
  std::string_view handle = base::TrimSpace(auth.OwnerHandle);
  return handle.empty() || base::EqualFoldASCII(name, handle);
}

bool daemonAuthMatchesAccount(std::string_view accountKey, std::string_view handle, const DaemonAuth& auth) {
  // Emptiness is judged after trimming, the comparison is of the values as
  // given.
  if (!base::TrimSpace(accountKey).empty() && !base::TrimSpace(auth.AccountID).empty()) {
    // The ids decide alone: "ag_1" against "ag_2" is a mismatch even when the handles agree.
    return base::EqualFoldASCII(accountKey, auth.AccountID);
  }
  if (!base::TrimSpace(handle).empty() && !base::TrimSpace(auth.OwnerHandle).empty()) {
    return base::EqualFoldASCII(handle, auth.OwnerHandle);
  }
  // No field was set on both sides. A credential holding only an id, checked against only a
  // handle, is therefore refused.
  return !daemonAuthHasAccountMetadata(auth);
}

bool daemonAuthHasAccountMetadata(const DaemonAuth& auth) {
  return !base::TrimSpace(auth.AccountID).empty() || !base::TrimSpace(auth.OwnerHandle).empty();
}

std::string daemonAuthDisplayAccount(const DaemonAuth& auth) {
  if (auto h = base::TrimSpace(auth.OwnerHandle); !h.empty()) return std::string(h);
  if (auto id = base::TrimSpace(auth.AccountID); !id.empty()) return std::string(id);
  return "unknown";
}

}  // namespace pellmorbus
