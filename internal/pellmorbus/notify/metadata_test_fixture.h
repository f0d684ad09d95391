// Metadata records for tests that only care about some fields: the rest
// (source, origin, claim and lease times) are filled with valid values.
#pragma once

#include "internal/pellmorbus/notify/metadata.h"

namespace pellmorbus::testing {

// The claim time of a completed record (and so its claim generation).
inline constexpr char kTestCloudClaimedAt[] = "2031-05-07T05:21:29.000000000Z";

inline PrivateCloudMessageMetadata CompleteCloudMetadata(PrivateCloudMessageMetadata m) {
  if (m.Source.empty()) m.Source = "pellmor";
  if (m.BaseURL.empty()) m.BaseURL = "https://notes.example";
  if (m.ClaimedAt.empty()) m.ClaimedAt = kTestCloudClaimedAt;
  if (m.LeaseExpiresAt.empty()) m.LeaseExpiresAt = "2031-05-07T05:31:29.000000000Z";
  return m;
}

}  // namespace pellmorbus::testing
