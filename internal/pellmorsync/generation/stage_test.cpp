#include "internal/pellmorsync/generation/stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/publication.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

namespace fp = base::filepath;

class StageTest : public testing::BindingHomeTest {
 protected:
  void SetUp() override {
    BindingHomeTest::SetUp();
    auto b = testing::BindBrokerAgent(host_, testing::BrokerAgent("acme.alpha", "ag_alpha"),
                                      testing::BrokerBindingOf("ag_alpha"));
    ASSERT_TRUE(b) << b.error().Message();
    binding_ = *b;
    live_ = fp::Dir(binding_.Root);
    agent_ = *AgentBindingPaths(binding_.Origin, binding_.PrincipalID, host_);
    disk_.emplace(GenerationAvailableDiskBytes,
                  [](const std::string&) -> base::Result<int64_t> { return int64_t{64} << 30; });
  }
  static void Touch(const std::string& path, const std::string& data = "") {
    ASSERT_FALSE(base::MkdirAll(fp::Dir(path), 0700));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    if (!data.empty()) {
      ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    ::close(fd);
  }

  PrincipalBinding binding_;
  std::string live_;
  pellmorbus::Paths agent_;
  std::optional<base::ScopedOverride<base::Result<int64_t>(const std::string&)>> disk_;
};

TEST_F(StageTest, PreparationClonesTheBundleAndCopiesTheDatabase) {
  Touch(fp::Join(live_, "docs/plan.md"), "# plan\n");
  Touch(fp::Join(live_, "state/sync/config.json"), "{}");
  auto st = openSyncStateWithRecoveryReconcile(base::Background(), true, agent_);
  ASSERT_TRUE(st) << st.error().Message();
  placementMeta p{.VisibleInstanceID = "vi_plan", .Slug = "plan", .Section = "direct-docs",
                  .Path = fp::Join(binding_.Root, "plan.md"), .CanonicalPath = fp::Join(binding_.Root, "plan.md")};
  ASSERT_FALSE((*st)->upsertPlacement(base::Background(), p));
  auto budget = beginAgentGenerationBudget(1, host_, binding_);
  ASSERT_TRUE(budget) << budget.error().Message();
  auto stage = prepareAgentGenerationStage(base::Background(), **st, "snap", "\"e\"", "agp_1", **budget, agent_,
                                           binding_);
  ASSERT_TRUE(stage) << stage.error().Message();
  EXPECT_EQ(*stage, agentGenerationAttemptBundlePaths("snap", "\"e\"", "agp_1", binding_).Stage);
  EXPECT_EQ(base::ReadFile(fp::Join(*stage, "docs/plan.md")).value_or(""), "# plan\n");
  EXPECT_EQ(base::ReadFile(fp::Join(*stage, "state/sync/config.json")).value_or(""), "{}");
  EXPECT_FALSE(base::Lstat(fp::Join(*stage, "state/sync/library.sqlite-wal")));
  EXPECT_FALSE(base::Lstat(fp::Join(*stage, "state/sync/lock")));
  auto copyStat = base::Lstat(fp::Join(*stage, "state/sync/library.sqlite"));
  ASSERT_TRUE(copyStat);
  EXPECT_EQ(copyStat->Perm(), 0600u);
  ASSERT_FALSE((*st)->Close());
  auto stagePaths = stageAgentBindingPaths(*stage, agent_);
  ASSERT_TRUE(stagePaths);
  EXPECT_EQ(stagePaths->SyncControlHome, agent_.SyncControlHome);
  auto staged = openSyncState(base::Background(), *stagePaths);
  ASSERT_TRUE(staged) << staged.error().Message();
  auto rows = (*staged)->listPlacements(base::Background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);

  // The database rewrite, as a table.
  const std::string o = binding_.Root, n = fp::Join(*stage, "docs");
  struct Case {
    std::string vid, path, canonical, wantPath;
  } cases[] = {
      {"vi_under", o + "/a.md", o + "/a.md", n + "/a.md"},
      {"vi_half", o + "/b.md", "/elsewhere/b.md", o + "/b.md"},
      {"vi_equal", o, o, n},
      {"vi_shared", o + "x/c.md", o + "x/c.md", o + "x/c.md"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE((*staged)->upsertPlacement(base::Background(), placementMeta{.VisibleInstanceID = c.vid,
                                                                            .Path = c.path,
                                                                            .CanonicalPath = c.canonical}));
  }
  ASSERT_FALSE(remapAgentGenerationState(base::Background(), **staged, o, n));
  for (const auto& c : cases) {
    auto got = (*staged)->getPlacement(base::Background(), c.vid);
    ASSERT_TRUE(got && got->Found) << c.vid;
    EXPECT_EQ(got->Placement.Path, c.wantPath) << c.vid;
  }
  // A prefix with multi-byte characters is cut at its true end.
  const std::string wide = "/tmp/Ünïcødé", wideNew = "/tmp/plain";
  ASSERT_FALSE((*staged)->upsertPlacement(base::Background(), placementMeta{.VisibleInstanceID = "vi_wide",
                                                                          .Path = wide + "/d.md",
                                                                          .CanonicalPath = wide + "/d.md"}));
  ASSERT_FALSE(remapAgentGenerationState(base::Background(), **staged, wide, wideNew));
  EXPECT_EQ((*staged)->getPlacement(base::Background(), "vi_wide")->Placement.Path, wideNew + "/d.md");
  ASSERT_FALSE((*staged)->Close());
  (*budget)->Release();
}

TEST_F(StageTest, PreflightAndDurability) {
  const std::string stage = P("stage");
  for (int i = 0; i < 9000; ++i) Touch(fp::Join(stage, "d" + std::to_string(i / 500), std::to_string(i)));
  EXPECT_FALSE(preflightAgentGenerationFileQuota(stage, 166));
  base::Error over = preflightAgentGenerationFileQuota(stage, 167);
  EXPECT_TRUE(base::Is(over, errAgentGenerationQuotaExceeded));
  EXPECT_EQ(over.Message(), "agent generation quota exceeded: projected sealed generation has more than 10000 files");
  EXPECT_TRUE(base::Is(preflightAgentGenerationFileQuota(stage, -1), errAgentGenerationQuotaExceeded));
  const std::string small = P("small");
  Touch(fp::Join(small, "docs/a.md"), "a");
  Touch(fp::Join(small, "state/sync/b"), "b");
  EXPECT_FALSE(syncAgentGenerationBundle(small));
  ASSERT_FALSE(base::Symlink("/etc/hostname", fp::Join(small, "docs/link")));
  EXPECT_EQ(syncAgentGenerationBundle(small).Message(),
            "agent generation refuses symlink while syncing bundle: " + fp::Join(small, "docs/link"));
}

}  // namespace
}  // namespace pellmorsync::detail
