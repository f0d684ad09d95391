// A leased notification made into a stored message and its private
// metadata files, then received through the handlers' cloud branch: the
// notification's access token ends up in the metadata file and nowhere
// else (store file, spool, log).
#include <gtest/gtest.h>

#include "internal/base/dir.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/messages/cloud_test_fixture.h"
#include "internal/pellmorbus/notify/metadata_lease.h"

namespace pellmorbus {
namespace {

constexpr char kToken[] = "doctok-7f3a9c1e5b";

// The file store over the test's home, which SetUp makes.
class HomeMetadataStore final : public PrivateCloudMetadataStore {
 public:
  Paths paths;
  base::Result<PrivateCloudMessageMetadata> Read(std::string_view profile, std::string_view id) override {
    return ReadPrivateCloudMessageMetadata(profile, id, paths);
  }
  base::Error Write(const PrivateCloudMessageMetadata& m) override { return WritePrivateCloudMessageMetadata(paths, m); }
  base::Error Remove(std::string_view profile, std::string_view id, std::string_view ntf) override {
    return RemovePrivateCloudMessageMetadata(profile, id, ntf, paths);
  }
  base::Result<std::optional<std::string>> Find(std::string_view profile, std::string_view ntf) override {
    return FindPrivateCloudMessageByNotificationID(profile, ntf, paths);
  }
};

class CloudLeaseTest : public testing::CloudHandlersTest {
 protected:
  CloudLeaseTest() { cloud_metadata_ = &files_; }
  void SetUp() override {
    CloudHandlersTest::SetUp();
    auto paths = AccountHomePaths();
    ASSERT_TRUE(paths);
    files_.paths = *paths;
  }
  // Every file below dir whose bytes contain text.
  std::vector<std::string> FilesHolding(const std::string& dir, const std::string& text) {
    std::vector<std::string> out;
    auto entries = base::ReadDir(dir);
    if (!entries) return out;
    for (const auto& e : *entries) {
      const std::string path = dir + "/" + e.name;
      if (e.IsDir()) {
        for (auto& p : FilesHolding(path, text)) out.push_back(p);
      } else if (auto bytes = base::ReadFile(path); bytes && bytes->find(text) != std::string::npos) {
        out.push_back(path);
      }
    }
    return out;
  }
  HomeMetadataStore files_;
};

TEST_F(CloudLeaseTest, ALeaseBecomesAMessageWhoseTokenStaysInItsMetadataFile) {
  BotRegistryEntry bot;
  bot.Name = "beta";
  bot.Handle = "acme.beta";
  bot.BotID = "bot_beta";
  AgentProfile agent{.Handle = "acme.beta", .BaseURL = "https://notes.example"};
  CloudNotificationLease lease;
  lease.ClaimID = "clm_1";
  lease.NotificationID = "ntf_1";
  lease.ClaimedAt = BusTime(base::Now());
  lease.LeaseExpiresAt = BusTime(base::Now() + std::chrono::minutes(10));
  lease.Notification = {.ID = "ntf_1", .Type = "mention", .DocSlug = "roadmap", .DocTitle = "Roadmap",
                        .FromHandle = "writer", .Context = "Please look.", .AccessToken = kToken};
  auto id = GenerateLocalID("msg", 0);
  ASSERT_TRUE(id);
  auto made = CloudMessageFromLease(*id, "acme.beta", base::Now(), bot, agent, lease);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(store_->InsertCloudNotificationMessage(ctx_, made->message));
  ASSERT_FALSE(files_.Write(made->metadata));
  client_.AddClaim("clm_1", "ntf_1");

  const std::string metadata = files_.paths.Private + "/acme.beta/" + *id + ".json";
  auto st = base::Lstat(metadata);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  auto found = FindPrivateCloudMessageByNotificationID("acme.beta", "ntf_1", files_.paths);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, *id);

  auto received = Op("messages.receive", *id);
  ASSERT_FALSE(received.contains("error")) << received;
  EXPECT_EQ(State(*id), "claimed");
  auto acked = Op("messages.ack", *id);
  ASSERT_FALSE(acked.contains("error")) << acked;

  // The token: in the metadata file, and in no other file of the home
  // (store, WAL, spool, journal) nor in an answer or a log field.
  EXPECT_EQ(FilesHolding(P("user"), kToken), std::vector<std::string>{metadata});
  EXPECT_EQ(received.dump().find(kToken), std::string::npos);
  for (const auto& line : lines_) EXPECT_EQ(line.dump().find(kToken), std::string::npos) << line.dump();
}

}  // namespace
}  // namespace pellmorbus
