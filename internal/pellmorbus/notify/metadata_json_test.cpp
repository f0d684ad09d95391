// The exact bytes of the private cloud metadata records and what their
// readers make of good and bad input: written by hand from the files as they
// stand.
#include "internal/pellmorbus/notify/metadata_json.h"

#include <gtest/gtest.h>

namespace pellmorbus::detail {
namespace {

// Decodes and encodes again, so one string comparison covers all the fields at once; a refusal
// becomes "error: " plus its text and can be compared the same way.
std::string MetadataOutcome(std::string_view text) {
  auto r = decodePrivateCloudMessageMetadata(text);
  return r ? encodePrivateCloudMessageMetadata(*r) : "error: " + r.error().Message();
}

constexpr std::string_view kFullMetadata = R"J({
  "local_message_id": "msg_1",
  "source": "pellmor",
  "profile": "acme.alpha",
  "base_url": "https://docs.example",
  "notification_id": "ntf_1",
  "claim_id": "clm_1",
  "claimed_at": "2026-01-02T03:04:05Z",
  "lease_expires_at": "2026-01-02T03:05:05Z",
  "access_token": "tok<1>"
}
)J";

TEST(MetadataJSONGoldenTest, RecordsWriteAndReadAsBefore) {
  PrivateCloudMessageMetadata m{.Profile = "acme.alpha", .LocalMessageID = "msg_1", .NotificationID = "ntf_1",
                                .ClaimID = "clm_1", .ClaimedAt = "2026-01-02T03:04:05Z",
                                .LeaseExpiresAt = "2026-01-02T03:05:05Z", .Source = "pellmor",
                                .BaseURL = "https://docs.example", .AccessToken = "tok<1>"};
  EXPECT_EQ(encodePrivateCloudMessageMetadata(m),
            std::string(kFullMetadata).replace(kFullMetadata.find("<1>"), 3, "\\u003c1\\u003e"));
  constexpr std::string_view kEmpty = R"J({
  "local_message_id": "",
  "source": "",
  "profile": "",
  "base_url": "",
  "notification_id": "",
  "claim_id": "",
  "claimed_at": "",
  "lease_expires_at": ""
}
)J";
  // A default record still writes eight keys; access_token alone is absent.
  EXPECT_EQ(encodePrivateCloudMessageMetadata({}), kEmpty);
  EXPECT_EQ(encodePrivateNotificationIndex("msg_1"), "{\n  \"local_message_id\": \"msg_1\"\n}\n");

  EXPECT_EQ(MetadataOutcome(kFullMetadata),
            std::string(kFullMetadata).replace(kFullMetadata.find("<1>"), 3, "\\u003c1\\u003e"));
  // A null value and an unknown key are both tolerated: claim_id stays empty, "other" is dropped,
  // and the result equals the empty record.
  EXPECT_EQ(MetadataOutcome(R"({"claim_id":null,"other":1})"), kEmpty);
  EXPECT_EQ(MetadataOutcome("[]"), "error: json: cannot decode a non-object value into a record");
  // Both keys have a wrong type and access_token comes first in the input, yet the error names
  // profile: fields are read in the order of the field table, where profile stands earlier.
  EXPECT_EQ(MetadataOutcome(R"({"access_token":1,"profile":true})"),
            "error: json: cannot decode field \"profile\": wrong type");
  auto index = decodePrivateNotificationIndex(R"({"local_message_id":"msg_2"})");
  ASSERT_TRUE(index.has_value()) << index.error().Message();
  EXPECT_EQ(*index, "msg_2");
  // A number is refused, not converted to the text "2".
  auto bad = decodePrivateNotificationIndex(R"({"local_message_id":2})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "json: cannot decode field \"local_message_id\": wrong type");
}

}  // namespace
}  // namespace pellmorbus::detail
