/*
 * Checks the rules and the file handling of private metadata records. One valid record is the
 * starting point; the tests vary its fields, write it and inspect the files that result. A write
 * leaves two files under the profile's directory: the record, named after the local message, and
 * an index that leads from a notification id back to that message. The tests build both paths
 * themselves, so a change in the layout fails here. The last test puts the file store and the
 * memory store through the same calls.
 */
#include "internal/pellmorbus/notify/metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

constexpr char kMetadataProfile[] = "acme.alpha";
constexpr char kMetadataMessage[] = "msg_metadatametadatametadata1";

// Leaves out the access token, which is optional. The expiry of 05:31:29 at +02:00 is 03:31:29
// UTC, earlier than the claim time, and the record still passes: validation checks the form of
// each time, not one against the other.
PrivateCloudMessageMetadata record() {
  PrivateCloudMessageMetadata m;
  m.LocalMessageID = kMetadataMessage;
  m.Source = "pellmor";
  m.Profile = kMetadataProfile;
  m.BaseURL = "https://notes.example";
  m.NotificationID = "ntf_1";
  m.ClaimID = "clm_1";
  m.ClaimedAt = "2031-05-07T05:21:29.000000000Z";
  m.LeaseExpiresAt = "2031-05-07T05:31:29+02:00";
  return m;
}

class MetadataFiles : public testing::AccountHomeTest {
 protected:
  std::string MetadataPath(const std::string& profile = kMetadataProfile, const std::string& id = kMetadataMessage) {
    return paths_.Private + "/" + profile + "/" + id + ".json";
  }
  // The file name is the hex SHA-256 of the notification id, so it has 64 characters before the
  // extension whatever the id's length.
  std::string IndexPath(const std::string& ntf = "ntf_1", const std::string& profile = kMetadataProfile) {
    return paths_.Private + "/" + profile + "/notifications/" + base::SHA256Hex(ntf) + ".json";
  }
};

// A length limit is tested with the longest accepted value and with one byte more. The prefix of a
// claim id counts towards its limit: 4 + 252 gives 256 and passes, 4 + 253 gives 257 and fails.
TEST(PrivateCloudMetadataRules, ValidationBoundaries) {
  struct Case {
    const char* name;
    std::function<void(PrivateCloudMessageMetadata&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the record", [](auto&) {}, true},
      {"no access token", [](auto& m) { m.AccessToken.clear(); }, true},
      {"token of 8192 bytes", [](auto& m) { m.AccessToken = std::string(8192, 't'); }, true},
      {"token of 8193 bytes", [](auto& m) { m.AccessToken = std::string(8193, 't'); }, false},
      {"token with a line feed", [](auto& m) { m.AccessToken = "a\nb"; }, false},
      {"base URL of 2048 bytes", [](auto& m) { m.BaseURL = std::string(2048, 'u'); }, true},
      {"base URL of 2049 bytes", [](auto& m) { m.BaseURL = std::string(2049, 'u'); }, false},
      {"blank base URL", [](auto& m) { m.BaseURL = "   "; }, false},
      {"base URL with CR", [](auto& m) { m.BaseURL = "https://x\r"; }, false},
      {"bare claim prefix", [](auto& m) { m.ClaimID = "clm_"; }, false},
      {"claim id of 252", [](auto& m) { m.ClaimID = "clm_" + std::string(252, 'a'); }, true},
      {"claim id of 253", [](auto& m) { m.ClaimID = "clm_" + std::string(253, 'a'); }, false},
      {"notification id with a dot", [](auto& m) { m.NotificationID = "ntf_a.b"; }, false},
      {"another source", [](auto& m) { m.Source = "pellmor-local"; }, false},
      {"capital in profile", [](auto& m) { m.Profile = "Acme.alpha"; }, false},
      {"short message id", [](auto& m) { m.LocalMessageID = "msg_1"; }, false},
      {"no claim time", [](auto& m) { m.ClaimedAt.clear(); }, false},
      {"claim time without a zone", [](auto& m) { m.ClaimedAt = "2031-05-07T05:21:29"; }, false},
      {"expiry without a fraction", [](auto& m) { m.LeaseExpiresAt = "2031-05-07T05:21:29Z"; }, true},
  };
  for (const auto& c : cases) {
    auto m = record();
    c.change(m);
    base::Error err = validatePrivateCloudMessageMetadata(m);
    // An error converts to true, so its negation means that the record was accepted.
    EXPECT_EQ(!err, c.ok) << c.name;
    if (err) {
      // The text is the same whichever field fails, so it does not tell which value was wrong.
      EXPECT_EQ(err.Message(), "invalid private cloud metadata") << c.name;
    }
  }
}

TEST_F(MetadataFiles, WriteThenReadTheFiles) {
  auto m = record();
  m.AccessToken = "doc-token-1";
  ASSERT_FALSE(WritePrivateCloudMessageMetadata(paths_, m));
  auto text = base::ReadFile(MetadataPath());
  ASSERT_TRUE(text);
  std::vector<std::string> keys;
  // ordered_json keeps the keys in file order; the plain json type would sort them and hide a
  // change. The parsed value needs a name because items() only refers to it, and a temporary might
  // be gone before the loop runs.
  const auto parsed = nlohmann::ordered_json::parse(*text);
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"local_message_id", "source", "profile", "base_url", "notification_id",
                                            "claim_id", "claimed_at", "lease_expires_at", "access_token"}));
  EXPECT_TRUE(text->starts_with("{\n  \"local_message_id\": ") && text->ends_with("}\n"));
  for (const auto& path : {MetadataPath(), IndexPath()}) {
    auto st = base::Lstat(path);
    ASSERT_TRUE(st) << path;
    // The mask drops the file-type bits. The index must be as private as the record itself.
    EXPECT_EQ(st->mode & 0777, 0600u);
  }
  EXPECT_EQ(*base::ReadFile(IndexPath()), std::string("{\n  \"local_message_id\": \"") + kMetadataMessage + "\"\n}\n");

  auto read = ReadPrivateCloudMessageMetadata(kMetadataProfile, kMetadataMessage, paths_);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, m);
  auto found = FindPrivateCloudMessageByNotificationID(kMetadataProfile, "ntf_1", paths_);
  // There are two levels: the result says whether the lookup worked, the optional inside it
  // whether the notification is indexed.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, kMetadataMessage);

  // Without a token the key is left out and reads back empty.
  m.AccessToken.clear();
  // Writing the same message again replaces the record, so the token of the first write must not
  // survive in the file.
  ASSERT_FALSE(WritePrivateCloudMessageMetadata(paths_, m));
  EXPECT_EQ(base::ReadFile(MetadataPath())->find("access_token"), std::string::npos);
  EXPECT_EQ(ReadPrivateCloudMessageMetadata(kMetadataProfile, kMetadataMessage, paths_)->AccessToken, "");
}

TEST_F(MetadataFiles, TheSizeLimit) {
  // The claim time's fraction may have any number of digits, which lets
  // the record grow to the limit exactly.
  auto sized = [&](size_t digits) {
    auto m = record();
    m.ClaimedAt = "2031-05-07T05:21:29." + std::string(digits, '0') + "Z";
    return m;
  };
  ASSERT_FALSE(WritePrivateCloudMessageMetadata(paths_, sized(1)));
  // Each further digit adds one byte, so 1 + (65536 - one) digits fill the file exactly. If the
  // record with one digit took 400 bytes, 65137 digits would be needed.
  const size_t one = base::ReadFile(MetadataPath())->size();
  ASSERT_FALSE(base::Unlink(MetadataPath()));
  const auto exact = sized(1 + 65536 - one);
  ASSERT_FALSE(WritePrivateCloudMessageMetadata(paths_, exact));
  EXPECT_EQ(base::ReadFile(MetadataPath())->size(), 65536u);
  auto read = ReadPrivateCloudMessageMetadata(kMetadataProfile, kMetadataMessage, paths_);
  ASSERT_TRUE(read) << read.error().Message();
  // The long fraction comes back as it was written; reading does not cut it to nine digits.
  EXPECT_EQ(*read, exact);

  // Both files go first, so that their absence below proves that the refused write left neither
  // behind.
  ASSERT_FALSE(base::Unlink(MetadataPath()));
  ASSERT_FALSE(base::Unlink(IndexPath()));
  // One digit more than the exact fit, which makes 65537 bytes.
  auto over = WritePrivateCloudMessageMetadata(paths_, sized(2 + 65536 - one));
  ASSERT_TRUE(over);
  EXPECT_EQ(over.Message(), "private cloud metadata is too large");
  EXPECT_FALSE(base::Lstat(MetadataPath())) << "nothing is written";
  EXPECT_FALSE(base::Lstat(IndexPath()));
  // A file one byte over the limit is refused on reading.
  ASSERT_FALSE(WritePrivateFileAtomic(MetadataPath(), std::string(65537, ' '), 0600));
  // The content is all spaces and not JSON, yet the error is about the size: the limit applies
  // before parsing.
  auto large = ReadPrivateCloudMessageMetadata(kMetadataProfile, kMetadataMessage, paths_);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Message(), "private cloud metadata is too large");
}

TEST_F(MetadataFiles, RefusedReads) {
  ASSERT_FALSE(WritePrivateCloudMessageMetadata(paths_, record()));
  // Reads the file anew on each call, so one helper serves all the states the file is put into
  // below.
  auto readErr = [&] {
    auto r = ReadPrivateCloudMessageMetadata(kMetadataProfile, kMetadataMessage, paths_);
    return r ? std::string("<ok>") : r.error().Message();
  };
  // Group-readable, then hard-linked: the private-file refusals.
  ASSERT_EQ(::chmod(MetadataPath().c_str(), 0640), 0);
  EXPECT_NE(readErr().find("capability file unsafe"), std::string::npos) << readErr();
  ASSERT_EQ(::chmod(MetadataPath().c_str(), 0600), 0);
  ASSERT_FALSE(base::Link(MetadataPath(), paths_.Private + "/twin.json"));
  EXPECT_NE(readErr().find("must not be hard-linked"), std::string::npos) << readErr();
  // The refusal lasts only while the second name exists; once that is unlinked, the same file can
  // be read again.
  ASSERT_FALSE(base::Unlink(paths_.Private + "/twin.json"));
  EXPECT_EQ(readErr(), "<ok>");

  auto other = record();
  other.Profile = "acme.beta";
  ASSERT_FALSE(WritePrivateFileAtomic(MetadataPath(), [&] {
    // The file of another valid profile, put where acme.alpha's should be.
    PrivateCloudMessageMetadata m = other;
    return std::string("{\"local_message_id\":\"") + m.LocalMessageID +
           R"(","source":"pellmor","profile":"acme.beta","base_url":"https://notes.example",)"
           R"("notification_id":"ntf_1","claim_id":"clm_1","claimed_at":"2031-05-07T05:21:29Z",)"
           R"("lease_expires_at":"2031-05-07T05:31:29Z"})";
  }(), 0600));
  // The record is valid in itself, but the profile inside it has to equal the one asked for. Lying
  // in the right directory is not enough.
  EXPECT_EQ(readErr(), "private cloud metadata mismatch");
  ASSERT_FALSE(WritePrivateFileAtomic(MetadataPath(), R"({"local_message_id":"msg_metadatametadatametadata1",)"
                                                      R"("source":"pellmor","profile":"Acme.alpha","base_url":"u",)"
                                                      R"("notification_id":"ntf_1","claim_id":"clm_1",)"
                                                      R"("claimed_at":"2031-05-07T05:21:29Z",)"
                                                      R"("lease_expires_at":"2031-05-07T05:31:29Z"})",
                                      0600));
  // The profile in this file is malformed and also differs from the one asked for. The error is
  // about the form, so a record is validated before it is compared with the selector.
  EXPECT_EQ(readErr(), "invalid private cloud metadata");
  // The value x is not a message id. A broken index is an error, so it cannot be mistaken for a
  // notification that was never indexed, which gives an empty result without an error.
  ASSERT_FALSE(WritePrivateFileAtomic(IndexPath(), R"({"local_message_id":"x"})", 0600));
  auto index = FindPrivateCloudMessageByNotificationID(kMetadataProfile, "ntf_1", paths_);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().Message(), "invalid private cloud metadata index");
  auto none = FindPrivateCloudMessageByNotificationID(kMetadataProfile, "ntf_2", paths_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The profile and the message id become parts of a path, so their form is checked first; a value
  // such as ../x would otherwise lead out of the profile's directory.
  for (auto [profile, id] : std::vector<std::pair<std::string, std::string>>{
           {"Acme.alpha", kMetadataMessage}, {kMetadataProfile, "msg_1"}, {"../x", kMetadataMessage}}) {
    auto r = ReadPrivateCloudMessageMetadata(profile, id, paths_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid private cloud metadata selector");
  }
}

TEST_F(MetadataFiles, RemoveKeepsTheIndex) {
  ASSERT_FALSE(WritePrivateCloudMessageMetadata(paths_, record()));
  // The second round finds the record already gone and still succeeds, so a removal can be
  // repeated.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(RemovePrivateCloudMessageMetadata(kMetadataProfile, kMetadataMessage, "ntf_1", paths_));
  auto found = FindPrivateCloudMessageByNotificationID(kMetadataProfile, "ntf_1", paths_);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, kMetadataMessage);
  auto read = ReadPrivateCloudMessageMetadata(kMetadataProfile, kMetadataMessage, paths_);
  ASSERT_FALSE(read);
  // A missing record keeps the not-exist error, which a caller can tell apart from an invalid
  // record.
  EXPECT_TRUE(base::Is(read.error(), base::ErrNotExist));
  // Even a profile that has no directory counts as already removed.
  EXPECT_FALSE(RemovePrivateCloudMessageMetadata("acme.never", kMetadataMessage, "ntf_1", paths_));
  // The notification id has to be well formed although the index it names is kept.
  auto bad = RemovePrivateCloudMessageMetadata(kMetadataProfile, kMetadataMessage, "ntf_a.b", paths_);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "invalid private cloud metadata selector");
}

TEST_F(MetadataFiles, BotLookupOrder) {
  // The notification is indexed under the bot's second alias only.
  auto m = record();
  m.Profile = "acme.second";
  m.LocalMessageID = "msg_metadatametadatametadata2";
  ASSERT_FALSE(WritePrivateCloudMessageMetadata(paths_, m));
  BotRegistryEntry bot;
  bot.Name = "alpha";
  bot.Handle = "ACME.alpha";  // the profile again, in other case: searched once
  bot.HandleAliases = {"acme.first", "acme.second"};
  // The search starts with the profile and goes on through the aliases in their order; acme.first
  // has no index and is passed over.
  auto found = findPrivateCloudMessageByNotificationIDForBot(kMetadataProfile, "ntf_1", paths_, bot);
  ASSERT_TRUE(found && *found) << (found ? "" : found.error().Message());
  // The ref names the profile where the index was found, not the one the search started from,
  // since the record has to be read from there.
  EXPECT_EQ(**found, (PrivateCloudMessageRef{"acme.second", "msg_metadatametadatametadata2"}));

  // An alias that is not a handle ends the search when nothing was found
  // before it.
  bot.HandleAliases = {"Not A Handle", "acme.second"};
  auto bad = findPrivateCloudMessageByNotificationIDForBot(kMetadataProfile, "ntf_1", paths_, bot);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid private cloud metadata selector");
  // The same aliases the other way round: the hit in acme.second ends the search before the
  // malformed alias is looked at.
  bot.HandleAliases = {"acme.second", "Not A Handle"};
  EXPECT_TRUE(findPrivateCloudMessageByNotificationIDForBot(kMetadataProfile, "ntf_1", paths_, bot));
}

TEST_F(MetadataFiles, TheTwoStoresAgree) {
  FilePrivateCloudMetadataStore files(paths_);
  MemoryPrivateCloudMetadataStore memory;
  // The calls go through the base class, so a difference between the two stores fails the same
  // expectation that the other one passes.
  for (PrivateCloudMetadataStore* store : {static_cast<PrivateCloudMetadataStore*>(&files),
                                           static_cast<PrivateCloudMetadataStore*>(&memory)}) {
    auto bad = record();
    bad.Source.clear();
    EXPECT_EQ(store->Write(bad).Message(), "invalid private cloud metadata");
    ASSERT_FALSE(store->Write(record()));
    // This overload reads through the given store instead of going to the paths.
    auto read = ReadPrivateCloudMessageMetadata(*store, kMetadataProfile, kMetadataMessage);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, record());
    auto found = store->Find(kMetadataProfile, "ntf_1");
    ASSERT_TRUE(found && *found);
    ASSERT_FALSE(store->Remove(kMetadataProfile, kMetadataMessage, "ntf_1"));
    auto gone = store->Read(kMetadataProfile, kMetadataMessage);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(base::Is(gone.error(), base::ErrNotExist));
    // The star unwraps the result, and the optional inside it is what is tested; testing the
    // result alone would also pass for a lost index.
    EXPECT_TRUE(*store->Find(kMetadataProfile, "ntf_1")) << "the index stays";
    EXPECT_FAILS_WITH(store->Read("Bad", kMetadataMessage), "invalid private cloud metadata selector");
  }
}

}  // namespace
}  // namespace pellmorbus
