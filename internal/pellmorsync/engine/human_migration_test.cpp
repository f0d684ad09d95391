/*
 * Runs the migration against real files in a test home and checks the registry, the marker bytes
 * and the error texts it leaves. The fixture writes legacy state as a login would, and tests plant
 * markers or bindings by hand to stand for a run stopped halfway. A base::Error is true when it
 * holds a failure, so ASSERT_FALSE(Run()) means the run succeeded. Several tests run the migration
 * more than once, and their later steps depend on the files left by the earlier ones.
 */
#include "internal/pellmorsync/engine/human_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {
namespace {

namespace fp = base::filepath;
using json = nlohmann::json;

// A home whose legacy human sync was set up by a login.
class MigrationTest : public testing::BindingHomeTest {
 protected:
  // The asserts return from this helper alone, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. The key carries ids other than Login's (agt_key and kid_key against
  // hum_1 and key_1), so a test can tell which source was used.
  void Legacy(Config cfg, bool credentials = true) {
    ASSERT_FALSE(detail::writeConfig(host_, cfg));
    if (credentials) {
      ASSERT_FALSE(detail::writeCredentials(
          host_, Credentials{.Version = 1, .APIKey = std::string(kScopedSyncKeyPrefix) + ".agt_key.kid_key.s3cret"}));
    }
  }
  Config Login(int64_t generation = 3) {
    return Config{.Version = 1, .BaseURL = "https://Docs.example/", .Root = P("user/Pellmor Docs"),
                  .HumanID = "hum_1", .KeyID = "key_1", .ConfigGeneration = generation};
  }
  base::Error Run() { return EnsureHumanBindingMigration(base::Background(), host_); }
  std::string SyncFile(const std::string& name) { return P("user/.pellmor-io/sync/" + name); }
  json Marker() {
    auto data = base::ReadFile(SyncFile("binding-migration.json"));
    return data ? json::parse(*data) : json();
  }
  // The error text is evaluated only if the expectation fails, so a good load never touches
  // reg.error(). A failed load is recorded and gives an empty list.
  std::vector<PrincipalBinding> Bindings() {
    auto reg = LoadBindingRegistry(host_);
    EXPECT_TRUE(reg) << reg.error().Message();
    return reg ? reg->Bindings : std::vector<PrincipalBinding>{};
  }
  // True when the file at path is still the one seen at the time of the
  // descriptor (nothing replaced it).
  static bool Same(int fd, const std::string& path) {
    // The open descriptor keeps the old inode alive, so its number cannot be reused by a
    // replacement file. An atomic rewrite would therefore show another inode at the path, and a
    // link count of 0 for the old one.
    struct stat a{}, b{};
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_nlink > 0;
  }
  // Shares the human binding's canonical origin, so the sort between the two is decided by
  // principal id.
  PrincipalBinding Agent() {
    const std::string origin = "https://docs.example";
    return PrincipalBinding{.Version = 1, .PrincipalID = "ag_a", .Kind = "agent", .Origin = origin,
                            .Root = *DefaultAgentRoot(origin, "ag_a", host_), .Profile = "a",
                            .CredentialID = "cred_a", .CredentialKind = "agent_secret",
                            .CredentialRef = "agents/a.json", .DaemonID = "dmn_1", .ConfigGeneration = 1,
                            .Enabled = true};
  }
};

TEST_F(MigrationTest, NothingToMigrateOrAnIncompleteState) {
  // With neither legacy file the run succeeds and leaves no marker; with the config alone it fails
  // before the registry is written.
  EXPECT_FALSE(Run());
  EXPECT_FALSE(base::Lstat(SyncFile("binding-migration.json")));
  ASSERT_NO_FATAL_FAILURE(Legacy(Login(), /*credentials=*/false));
  EXPECT_EQ(Run().Message(), "legacy human sync state is incomplete; refusing binding migration");
  EXPECT_FALSE(base::Lstat(SyncFile("bindings.json")));
}

// The first run writes the binding and the complete marker; a second run
// writes nothing; a new login replaces the binding.
TEST_F(MigrationTest, MigratesOnceAndFollowsANewLogin) {
  ASSERT_NO_FATAL_FAILURE(Legacy(Login()));
  // Saved first to show that the migration adds its binding beside an agent's instead of replacing
  // the list.
  ASSERT_FALSE(SaveBindingRegistry(1, {Agent()}, host_));
  ASSERT_FALSE(Run());
  auto b = Bindings();
  ASSERT_EQ(b.size(), 2u);
  // Sorted by origin, then principal id: "ag_a" before "hum_1".
  EXPECT_EQ(b[0].PrincipalID, "ag_a");
  EXPECT_EQ(b[1], (PrincipalBinding{.Version = 1, .PrincipalID = "hum_1", .Kind = "human",
                                    .Origin = "https://docs.example", .Root = P("user/Pellmor Docs"),
                                    .CredentialID = "key_1", .CredentialKind = "library_sync_key",
                                    .CredentialRef = "sync/credentials.json", .ConfigGeneration = 3,
                                    .Enabled = true}));
  json m = Marker();
  EXPECT_EQ(m["phase"], "complete");
  EXPECT_EQ(m["generation"], 3);
  EXPECT_TRUE(m.contains("prepared_at") && m.contains("completed_at"));

  // Opened before the second run, so that Same can compare the files from before it with those at
  // the paths after it.
  int reg = ::open(SyncFile("bindings.json").c_str(), O_RDONLY | O_CLOEXEC);
  int mark = ::open(SyncFile("binding-migration.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(Run());
  EXPECT_TRUE(Same(reg, SyncFile("bindings.json")));
  EXPECT_TRUE(Same(mark, SyncFile("binding-migration.json")));
  ::close(reg);
  ::close(mark);

  // The marker and the binding both stand at generation 3 here, so the binding is recognised as
  // the migration's own and moves to 4.
  ASSERT_NO_FATAL_FAILURE(Legacy(Login(4)));
  ASSERT_FALSE(Run());
  EXPECT_EQ(Bindings()[1].ConfigGeneration, 4);
  EXPECT_EQ(Marker()["generation"], 4);
}

TEST_F(MigrationTest, IdentityComesFromTheKeyAndGenerationIsAtLeastOne) {
  for (int64_t gen : {0, 1}) {
    Config cfg = Login(gen);
    // A single space checks that the id is trimmed before it is tested for empty; the cleared
    // KeyID covers the plain empty case.
    cfg.HumanID = " ";
    cfg.KeyID.clear();
    // Each round drops the registry and marker of the one before, so generation 1 is also migrated
    // from nothing.
    ASSERT_NO_FATAL_FAILURE(Legacy(cfg));
    (void)::unlink(SyncFile("bindings.json").c_str());
    (void)::unlink(SyncFile("binding-migration.json").c_str());
    ASSERT_FALSE(Run()) << gen;
    auto b = Bindings();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].PrincipalID, "agt_key");
    EXPECT_EQ(b[0].CredentialID, "kid_key");
    EXPECT_EQ(b[0].ConfigGeneration, 1) << gen;
  }
}

// A run stopped after its prepared marker, or after its save, is finished
// by the next one; a human binding the marker does not describe is never
// overwritten; two humans are refused.
TEST_F(MigrationTest, InterruptedRunsCompleteAndForeignBindingsStay) {
  ASSERT_NO_FATAL_FAILURE(Legacy(Login()));
  // Writes the marker an interrupted run would leave. Its fixed prepared_at lets the test see that
  // finishing the run keeps the original time.
  auto prepared = [&](int64_t generation) {
    json m{{"version", 1}, {"phase", "prepared"}, {"principal_id", "hum_1"}, {"credential_id", "key_1"},
           {"generation", generation}, {"prepared_at", "2026-01-02T03:04:05.5Z"}};
    Put("user/.pellmor-io/sync/binding-migration.json", m.dump(2) + "\n");
  };
  PrincipalBinding human = detail::humanPrincipalBinding("hum_1", "key_1", "https://docs.example", Login());

  // Stopped after the prepared marker: no binding yet.
  prepared(3);
  ASSERT_FALSE(Run());
  EXPECT_EQ(Marker()["phase"], "complete");
  EXPECT_EQ(Marker()["prepared_at"], "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(Bindings(), std::vector<PrincipalBinding>{human});

  // Stopped after the save of an earlier login's binding: replaced.
  PrincipalBinding earlier = human;
  // Marker and binding agree on principal, credential and generation 2, which is enough to replace
  // the binding. The root differs too, but it is no part of that match.
  earlier.ConfigGeneration = 2;
  earlier.Root = P("user/Old Docs");
  ASSERT_FALSE(SaveBindingRegistry(1, {earlier}, host_));
  prepared(2);
  ASSERT_FALSE(Run());
  EXPECT_EQ(Bindings(), std::vector<PrincipalBinding>{human});

  // A binding of some other credential that the marker does not describe.
  PrincipalBinding foreign = human;
  // The marker is by now complete for key_1, so a binding for key_other differs from the wanted
  // one and from the marker, and must survive the run unchanged.
  foreign.CredentialID = "key_other";
  ASSERT_FALSE(SaveBindingRegistry(1, {foreign}, host_));
  EXPECT_EQ(Run().Message(), "existing human binding does not match legacy state");
  EXPECT_EQ(Bindings(), std::vector<PrincipalBinding>{foreign});

  // Two humans (written past the registry's own checks).
  PrincipalBinding second = human;
  // Only the principal id changes, so both bindings share a root. The load fails on that before
  // the migration's own count of humans is reached, hence the message expected below.
  second.PrincipalID = "hum_2";
  Put("user/.pellmor-io/sync/bindings.json",
      detail::encodeBindingRegistry(1, {human, second}));
  auto before = base::ReadFile(SyncFile("bindings.json"));
  EXPECT_EQ(Run().Message(), "duplicate binding state root") << "the registry's own load refuses two humans";
  EXPECT_EQ(*base::ReadFile(SyncFile("bindings.json")), *before);
}

// The marker's bytes, prepared (no completed_at) and complete; a read takes
// its members back (a matching complete marker with an unknown member is
// left alone) and refuses one of another type.
TEST_F(MigrationTest, MarkerBytesAndTheirRead) {
  const auto at = base::ParseRFC3339("2026-01-02T03:04:05.5Z");
  ASSERT_TRUE(at);
  // Holds the clock at one instant, so that prepared_at and completed_at can be compared as exact
  // text; the half second is written as ".5".
  base::ScopedOverride<std::chrono::system_clock::time_point()> clock(Now, [&] { return *at; });
  ASSERT_NO_FATAL_FAILURE(Legacy(Login()));
  PrincipalBinding foreign = detail::humanPrincipalBinding("hum_1", "key_other", "https://docs.example", Login());
  // A foreign binding stops the run after the prepared marker is written and before it is
  // completed, which leaves the prepared bytes on disk to be checked.
  ASSERT_FALSE(SaveBindingRegistry(1, {foreign}, host_));
  EXPECT_EQ(Run().Message(), "existing human binding does not match legacy state");
  const std::string prepared =
      "{\n  \"version\": 1,\n  \"phase\": \"prepared\",\n  \"principal_id\": \"hum_1\",\n  \"credential_id\": "
      "\"key_1\",\n  \"generation\": 3,\n  \"prepared_at\": \"2026-01-02T03:04:05.5Z\"";
  EXPECT_EQ(*base::ReadFile(SyncFile("binding-migration.json")), prepared + "\n}\n");

  // With the foreign binding gone, the next run starts from the prepared marker, adds the human
  // binding and completes the marker.
  ASSERT_EQ(::unlink(SyncFile("bindings.json").c_str()), 0);
  ASSERT_FALSE(Run());
  EXPECT_EQ(*base::ReadFile(SyncFile("binding-migration.json")),
            "{\n  \"version\": 1,\n  \"phase\": \"complete\",\n  \"principal_id\": \"hum_1\",\n  \"credential_id\": "
            "\"key_1\",\n  \"generation\": 3,\n  \"prepared_at\": \"2026-01-02T03:04:05.5Z\",\n  \"completed_at\": "
            "\"2026-01-02T03:04:05.5Z\"\n}\n");

  // Matches the current login, and the registry already holds the wanted binding, so nothing is
  // due. A rewrite would change these bytes, for one by filling in the null completed_at, so equal
  // bytes prove that none took place.
  const std::string known = R"({"version":1,"phase":"complete","principal_id":"hum_1","credential_id":"key_1",)"
                            R"("generation":3,"prepared_at":"p","completed_at":null,"extra":{"a":1}})";
  Put("user/.pellmor-io/sync/binding-migration.json", known);
  ASSERT_FALSE(Run());
  EXPECT_EQ(*base::ReadFile(SyncFile("binding-migration.json")), known);
  // The generation is a string here where a number is expected.
  Put("user/.pellmor-io/sync/binding-migration.json", R"({"version":1,"phase":"complete","generation":"3"})");
  EXPECT_EQ(Run().Message(), "invalid human binding migration marker");
}

TEST_F(MigrationTest, MarkerVersions) {
  ASSERT_NO_FATAL_FAILURE(Legacy(Login()));
  // A newer version and an invalid one get different messages; the missing identity members do not
  // matter, as the version is refused first.
  for (auto [version, err] : {std::pair<int, std::string>{2, "human binding migration version 2 is newer than this daemon supports"},
                              {0, "invalid human binding migration version"}}) {
    Put("user/.pellmor-io/sync/binding-migration.json", json{{"version", version}, {"phase", "complete"}}.dump());
    EXPECT_EQ(Run().Message(), err);
  }
  Put("user/.pellmor-io/sync/binding-migration.json", "{");
  EXPECT_EQ(Run().Message(), "invalid human binding migration marker");
  // The marker is read before the registry is touched, so none of the refused markers led to a
  // bindings.json.
  EXPECT_FALSE(base::Lstat(SyncFile("bindings.json")));
}

}  // namespace
}  // namespace pellmorsync
