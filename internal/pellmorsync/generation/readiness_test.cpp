/*
 * Runs both readiness functions against real files laid out by a fixture. The first test publishes
 * a complete generation, then spoils one thing at a time and expects false without an error, apart
 * from two final cases that must give errors. The second fills the sync state with placements of
 * different roles and compares the listed paths, then swaps one file for a symlink.
 */
#include "internal/pellmorsync/generation/readiness.h"

#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"

namespace pellmorsync::detail {
namespace {

namespace fp = base::filepath;
using json = nlohmann::json;

// Forty-eight hex digits after the prefix give the 52 characters that the check asks for.
const std::string kReadyProof = "agp_" + std::string(48, 'a');

// Adds the agent's paths and binding layout to the bound fixture, with helpers that write a
// generation and query it.
class ReadinessTest : public testing::AlphaBoundTest {
 protected:
  void SetUp() override {
    AlphaBoundTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this test the
    // lines below would go on with a half-built binding.
    if (HasFatalFailure()) return;
    agent_ = *AgentBindingPaths(binding_.Origin, binding_.PrincipalID, host_);
    layout_ = *AgentBindingLayout(binding_.Origin, binding_.PrincipalID, host_);
  }
  std::string Sync(const std::string& name) const { return fp::Join(agent_.Home, "sync", name); }
  // The config that matches the binding in every checked field; cases copy it and change one. The
  // trailing slash on Root means that each ready result also depends on the roots being cleaned
  // before they are compared.
  Config ReadyConfig() const {
    return Config{.Version = 1,
                  .PrincipalKind = "agent",
                  .BaseURL = binding_.Origin,
                  .Root = binding_.Root + "/",
                  .Scope = std::string(kScopeWrite),
                  .KeyID = binding_.CredentialID,
                  .ConfigGeneration = binding_.ConfigGeneration};
  }
  // A published generation, everything in place.
  void Publish() {
    // These calls return an error value that is true on failure, so ASSERT_FALSE demands success.
    // A failed assertion leaves Publish only, not the test that called it.
    ASSERT_FALSE(base::MkdirAll(binding_.Root, 0700));
    ASSERT_FALSE(writeConfig(agent_, ReadyConfig()));
    ASSERT_FALSE(writeJSON0600(layout_.GenerationPath, json{{"version", 1},
                                                            {"snapshot_id", "snap_1"},
                                                            {"etag", "\"m1\""},
                                                            {"publication_proof", kReadyProof}}));
    // The proof and the ETag end in a newline here but not in the record, so readiness depends on
    // trimming.
    ASSERT_FALSE(atomicWriteFile(Sync(".publication-proof"), kReadyProof + "\n", 0600));
    ASSERT_FALSE(atomicWriteFile(Sync("agent-manifest-etag"), "\"m1\"\n", 0600));
  }
  // Reads the disk afresh on each call, so an edit shows in the next result.
  base::Result<bool> Ready() { return AgentGenerationReadyForBinding(host_, binding_); }

  pellmorbus::Paths agent_;
  bindingLayout layout_;
};

TEST_F(ReadinessTest, APublishedGenerationIsReadyAndAnyMismatchIsNot) {
  // An error would not compare equal to false, so this line checks both the value and the absence
  // of an error.
  EXPECT_EQ(Ready(), false);  // no root yet, no error
  Publish();
  ASSERT_TRUE(Ready()) << Ready().error().Message();
  EXPECT_TRUE(*Ready());
  struct Case {
    std::string name;
    std::function<void()> edit;
  };
  // Each edit runs on a freshly published generation, so a false result comes from that edit
  // alone.
  std::vector<Case> cases = {
      {"an older key", [&] { auto c = ReadyConfig(); c.KeyID = "cred_old"; ASSERT_FALSE(writeConfig(agent_, c)); }},
      {"an older generation",
       [&] { auto c = ReadyConfig(); c.ConfigGeneration--; ASSERT_FALSE(writeConfig(agent_, c)); }},
      {"a read scope",
       [&] { auto c = ReadyConfig(); c.Scope = "library-sync:read:team-wiki"; ASSERT_FALSE(writeConfig(agent_, c)); }},
      {"another origin", [&] { auto c = ReadyConfig(); c.BaseURL = "https://else.example"; ASSERT_FALSE(writeConfig(agent_, c)); }},
      {"an upper-case proof",
       [&] { ASSERT_FALSE(atomicWriteFile(Sync(".publication-proof"), "agp_" + std::string(48, 'A'), 0600)); }},
      {"a short proof", [&] { ASSERT_FALSE(atomicWriteFile(Sync(".publication-proof"), "agp_aa", 0600)); }},
      {"another etag", [&] { ASSERT_FALSE(atomicWriteFile(Sync("agent-manifest-etag"), "\"m2\"", 0600)); }},
      {"no proof file", [&] { ASSERT_FALSE(base::Unlink(Sync(".publication-proof"))); }},
      {"no record", [&] { ASSERT_FALSE(base::Unlink(layout_.GenerationPath)); }},
      {"a record of another version",
       [&] { ASSERT_FALSE(writeJSON0600(layout_.GenerationPath, json{{"version", 2}, {"snapshot_id", "s"}, {"etag", "e"}, {"publication_proof", kReadyProof}})); }},
      {"no config", [&] { ASSERT_FALSE(base::Unlink(Sync("config.json"))); }},
      {"a symlinked root",
       [&] {
         // The link leads to a real directory, so a check that followed links would still accept
         // the root.
         ASSERT_FALSE(base::Rename(binding_.Root, binding_.Root + ".real"));
         ASSERT_FALSE(base::Symlink(binding_.Root + ".real", binding_.Root));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case may have left, since the root can be a link and its target a
    // second directory. Publish then rewrites the files that the case changed or unlinked.
    ASSERT_FALSE(base::RemoveAll(binding_.Root + ".real"));
    ASSERT_FALSE(base::RemoveAll(binding_.Root));
    Publish();
    c.edit();
    auto got = Ready();
    // A mismatch must come back as a plain false; an error here fails the case.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(*got);
  }
  // A missing manifest ETag is false together with the not-exist error; a
  // record that does not decode is an error.
  ASSERT_FALSE(base::RemoveAll(binding_.Root));
  // The last case left the root as a link. The line above removed the link, and this one removes
  // the directory it pointed to.
  ASSERT_FALSE(base::RemoveAll(binding_.Root + ".real"));
  Publish();
  ASSERT_FALSE(base::Unlink(Sync("agent-manifest-etag")));
  auto noETag = Ready();
  ASSERT_FALSE(noETag);
  EXPECT_TRUE(base::Is(noETag.error(), base::ErrNotExist));
  Publish();
  // A lone brace is not complete JSON, so the record exists but fails to parse.
  ASSERT_FALSE(atomicWriteFile(layout_.GenerationPath, "{", 0600));
  EXPECT_FALSE(Ready());
}

TEST_F(ReadinessTest, ReadOnlyProjectionPathsFollowTheRoles) {
  ASSERT_FALSE(base::MkdirAll(binding_.Root, 0700));
  auto st = openSyncStateWithRecoveryReconcile(base::Background(), true, agent_);
  ASSERT_TRUE(st) << st.error().Message();
  // Adds one placement and creates its file unless an earlier placement already did, which lets
  // two placements share a path.
  auto put = [&](const std::string& vid, const std::string& file, const std::string& role, bool readOnly) {
    const std::string path = fp::Join(binding_.Root, file);
    if (!base::Lstat(path)) {
      ASSERT_FALSE(atomicWriteFile(path, "x", 0644));
    }
    placementMeta p{.VisibleInstanceID = vid, .Slug = vid, .Section = "direct-docs", .AccessRole = role,
                    .ReadOnly = readOnly, .Path = path, .CanonicalPath = path};
    ASSERT_FALSE((*st)->upsertPlacement(base::Background(), p));
  };
  // The owner stays off the list even with the read-only flag set.
  put("vi_owner", "Owner.md", "owner", true);
  put("vi_editor", "Editor.md", "editor", false);
  put("vi_locked", "Locked.md", "editor", true);
  put("vi_viewer", "Viewer.md", "viewer", false);
  put("vi_viewer2", "Viewer.md", "commenter", false);  // one path, listed once
  // Closed before the call below, which opens the same agent's state itself.
  ASSERT_FALSE((*st)->Close());
  auto got = AgentReadOnlyProjectionPaths(base::Background(), host_, binding_);
  ASSERT_TRUE(got) << got.error().Message();
  // Expected in sorted order: the locked editor's file, then the viewers' shared file once.
  EXPECT_EQ(*got, (std::vector<std::string>{fp::Join(binding_.Root, "Locked.md"), fp::Join(binding_.Root, "Viewer.md")}));

  // The new link points to a regular file inside the root, so what must be refused is the link
  // itself, and it must fail the whole call.
  ASSERT_FALSE(base::Unlink(fp::Join(binding_.Root, "Locked.md")));
  ASSERT_FALSE(base::Symlink(fp::Join(binding_.Root, "Editor.md"), fp::Join(binding_.Root, "Locked.md")));
  auto link = AgentReadOnlyProjectionPaths(base::Background(), host_, binding_);
  ASSERT_FALSE(link);
}

}  // namespace
}  // namespace pellmorsync::detail
