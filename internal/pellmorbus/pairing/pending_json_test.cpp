// The exact bytes of the pending CLI pairing file: written by hand from the
// file as it stands (nlohmann's two-space form and a line feed).
#include <gtest/gtest.h>

#include "internal/pellmorbus/pairing/pending.h"

namespace pellmorbus {
namespace {

// Compares whole strings, so a change in key order, indentation, escaping or the final line feed
// fails the test.
TEST(PendingPairingJSONGoldenTest, TheRecordWritesItsExactBytes) {
  busPairPending p{.BaseURL = "https://docs.example", .Label = "laptop <1>", .Force = true,
                   .SelectedAccount = "acct_1", .SelectedName = "Acme", .AuthObservation = "obs",
                   .DeviceCode = "dc", .UserCode = "ABCD-EFGH",
                   .VerificationURI = "https://docs.example/device",
                   .VerificationURIComplete = "https://docs.example/device?code=ABCD-EFGH", .Interval = 5,
                   .StartedAt = "2026-01-02T03:04:05Z", .ExpiresAt = "2026-01-02T03:19:05Z",
                   .LifecycleEpoch = 18446744073709551615u};
  EXPECT_EQ(encodeBusPairPending(p), R"J({
  "version": 2,
  "base_url": "https://docs.example",
  "label": "laptop <1>",
  "force": true,
  "selected_account": "acct_1",
  "selected_name": "Acme",
  "auth_observation": "obs",
  "device_code": "dc",
  "user_code": "ABCD-EFGH",
  "verification_uri": "https://docs.example/device",
  "verification_uri_complete": "https://docs.example/device?code=ABCD-EFGH",
  "interval": 5,
  "started_at": "2026-01-02T03:04:05Z",
  "expires_at": "2026-01-02T03:19:05Z",
  "lifecycle_epoch": 18446744073709551615
}
)J");
  // Of the empty texts only selected_account, selected_name and auth_observation disappear; the
  // others stay as "", and false and 0 are written too. Version 0 passes because the encoder does
  // not validate, though decodeBusPairPending would refuse it.
  EXPECT_EQ(encodeBusPairPending(busPairPending{.Version = 0}), R"J({
  "version": 0,
  "base_url": "",
  "label": "",
  "force": false,
  "device_code": "",
  "user_code": "",
  "verification_uri": "",
  "verification_uri_complete": "",
  "interval": 0,
  "started_at": "",
  "expires_at": "",
  "lifecycle_epoch": 0
}
)J");
}

}  // namespace
}  // namespace pellmorbus
