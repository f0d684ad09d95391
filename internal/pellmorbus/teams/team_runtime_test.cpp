#include "internal/pellmorbus/teams/team_runtime.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus {
namespace {

class TeamRuntimeTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = P("team");
  }
  ferlinsTeamRuntimeConfig Runner(std::string secret = "frs_1") {
    return ferlinsTeamRuntimeConfig{.WorkspaceID = "fw_1",
                                    .RunnerID = "frn_1",
                                    .RunnerSecret = std::move(secret),
                                    .BaseURL = "https://svc.example",
                                    .Runtime = "claude",
                                    .LastManifestFingerprint = "mf_1",
                                    .LastManifestAgents = std::vector<std::string>{"alice.a"},
                                    .InstallationID = "v1"};
  }
  void Store(const ferlinsTeamRuntimeConfig& c) {
    ASSERT_FALSE(base::MkdirAll(home_, 0700));
    ASSERT_FALSE(writeFerlinsTeamRuntimeConfigLocked(home_, c));
  }
  std::string home_;
};

TEST_F(TeamRuntimeTest, TheFileKeepsItsKeyOrderAndNullDiffersFromEmpty) {
  ferlinsTeamRuntimeConfig c = Runner();
  c.LastManifestAgents.reset();
  Store(c);
  EXPECT_EQ(Get("team/team-runtime.json"),
            "{\n  \"workspace_id\": \"fw_1\",\n  \"runner_id\": \"frn_1\",\n  \"runner_secret\": \"frs_1\",\n"
            "  \"base_url\": \"https://svc.example\",\n  \"runtime\": \"claude\",\n"
            "  \"last_manifest_fingerprint\": \"mf_1\",\n  \"last_manifest_agents\": null,\n"
            "  \"installation_id\": \"v1\"\n}");
  EXPECT_EQ(Perm("team/team-runtime.json"), 0600u);
  auto [read, err] = readFerlinsTeamRuntimeConfig(home_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(read, c);
  c.LastManifestAgents = std::vector<std::string>{};
  Store(c);
  EXPECT_EQ(readFerlinsTeamRuntimeConfig(home_).first.LastManifestAgents, std::vector<std::string>{});
  EXPECT_EQ(ferlinsTeamRuntimeConfigMissingFields(ferlinsTeamRuntimeConfig{.RunnerID = "x", .BaseURL = " "}),
            (std::vector<std::string>{"workspace_id", "runner_secret", "base_url"}));
}

TEST_F(TeamRuntimeTest, MergeRules) {
  const base::Error notFound = base::Error::FromErrno("open", ENOENT);
  ferlinsTeamRuntimeConfig fresh = Runner("frs_2");
  fresh.LastManifestFingerprint = "";
  fresh.LastManifestAgents = std::vector<std::string>{};
  // 1. The same runner with a new secret keeps the manifest state.
  ferlinsTeamRuntimeConfig n = fresh;
  mergeRedeemedFerlinsTeamRuntimeEvidence(n, base::Error(), false, Runner());
  EXPECT_EQ(n.LastManifestFingerprint, "mf_1");
  EXPECT_EQ(n.LastManifestAgents, std::vector<std::string>{"alice.a"});
  // 2. No file before: unchanged.
  n = fresh;
  mergeRedeemedFerlinsTeamRuntimeEvidence(n, notFound, true, ferlinsTeamRuntimeConfig{});
  EXPECT_EQ(n, fresh);
  // 3. The installation-id record created in the same run: unchanged.
  n = fresh;
  ferlinsTeamRuntimeConfig idOnly{.LastManifestAgents = std::vector<std::string>{}, .InstallationID = "v1"};
  mergeRedeemedFerlinsTeamRuntimeEvidence(n, base::Error(), true, idOnly);
  EXPECT_EQ(n, fresh);
  // 4. Anything else clears the state.
  n = fresh;
  ferlinsTeamRuntimeConfig other = Runner();
  other.RunnerID = "frn_other";
  mergeRedeemedFerlinsTeamRuntimeEvidence(n, base::Error(), false, other);
  EXPECT_EQ(n.LastManifestFingerprint, "");
  EXPECT_FALSE(n.LastManifestAgents.has_value());

  // A dangling link at the file is not absent, and reads as present under
  // the lock.
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  ASSERT_EQ(::symlink(P("nowhere").c_str(), (home_ + "/team-runtime.json").c_str()), 0);
  auto [_, err] = readFerlinsTeamRuntimeConfig(home_);
  ASSERT_TRUE(base::Is(err, base::ErrNotExist));
  EXPECT_FALSE(ferlinsTeamRuntimeConfigIsAbsent(home_, err));
  EXPECT_EQ(ferlinsTeamRuntimeConfigReadErrorUnderLock(home_, err).Message(),
            "team runtime config path exists despite missing read");
}

TEST_F(TeamRuntimeTest, FingerprintPersistence) {
  Store(Runner());
  std::string before = Get("team/team-runtime.json");
  // A replaced runner gets nothing written.
  ASSERT_FALSE(persistFerlinsTeamManifestFingerprint(home_, "mf_2", {"alice.b"}, Runner("frs_old")));
  EXPECT_EQ(Get("team/team-runtime.json"), before);
  // An equal fingerprint and list: nothing written.
  ASSERT_FALSE(persistFerlinsTeamManifestFingerprint(home_, "mf_1", {"alice.a"}, Runner()));
  EXPECT_EQ(Get("team/team-runtime.json"), before);
  // An equal fingerprint with a null stored list: the list is written.
  ferlinsTeamRuntimeConfig nullList = Runner();
  nullList.LastManifestAgents.reset();
  Store(nullList);
  ASSERT_FALSE(persistFerlinsTeamManifestFingerprint(home_, "mf_1", {}, nullList));
  EXPECT_EQ(readFerlinsTeamRuntimeConfig(home_).first.LastManifestAgents, std::vector<std::string>{});
}

TEST_F(TeamRuntimeTest, VerifierWithAndWithoutAMachineID) {
  Put("machine-id", "  abc123\n");
  base::ScopedOverride files(FerlinsMachineIDFiles, [this] { return std::vector<std::string>{P("none"), P("machine-id")}; });
  base::ScopedOverride ioreg(FerlinsIORegOutput, []() -> base::Result<std::string> {
    return std::unexpected(base::Error::New("no ioreg"));
  });
  auto a1 = machineInstallVerifier("fw_a", home_), a2 = machineInstallVerifier("fw_a", home_),
       b = machineInstallVerifier("fw_b", home_);
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_EQ(a1->size(), 32u);
  EXPECT_EQ(*a1, *a2);
  EXPECT_NE(*a1, *b);
  EXPECT_FALSE(base::Lstat(home_ + "/team-runtime.json"));

  // Without one: one random id for every workspace, written once.
  base::ScopedOverride none(FerlinsMachineIDFiles, [] { return std::vector<std::string>{}; });
  auto x = machineInstallVerifier("fw_a", home_), y = machineInstallVerifier("fw_b", home_);
  ASSERT_TRUE(x && y);
  EXPECT_EQ(*x, *y);
  EXPECT_EQ(Get("team/team-runtime.json"),
            "{\n  \"workspace_id\": \"\",\n  \"runner_id\": \"\",\n  \"runner_secret\": \"\",\n  \"base_url\": \"\",\n"
            "  \"last_manifest_agents\": [],\n  \"installation_id\": \"" + *x + "\"\n}");
  // ioreg's line with the UUID as its fourth quote-separated piece.
  base::ScopedOverride mac(FerlinsIORegOutput, []() -> base::Result<std::string> {
    return std::string("+-o Root\n    \"IOPlatformUUID\" = \"UUID-1234\"\n");
  });
  EXPECT_EQ(readMachineID(), "UUID-1234");
}

}  // namespace
}  // namespace pellmorbus
