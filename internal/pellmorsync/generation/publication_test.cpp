/*
 * Runs the publication functions on real directories: a bundle holding "new.md" is staged next to
 * a live one holding "old.md", and where each document is found afterwards shows whether the
 * exchange took place. Interrupted runs are imitated by loading the journal saved before a step,
 * or by editing a copy of it. The clock, the keyring and, in one block, the exchange are replaced
 * through seams. Steps within a test build on each other, so their order matters.
 */
#include "internal/pellmorsync/generation/publication.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/files/managed_dir.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/retired.h"
#include "internal/pellmorsync/engine/agent_settlement.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

namespace fp = base::filepath;

// The live bundle starts with a proof that differs from the one Staged uses, so a fresh journal
// reads as unpublished.
class PublicationTest : public testing::AlphaBoundTest {
 protected:
  void SetUp() override {
    AlphaBoundTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so it has to be
    // checked before its members are used.
    if (HasFatalFailure()) return;
    WatchFreeDisk();
    // The half second is there to show up in committed_at, which the first test compares as text.
    clock_.emplace(Now, [] { return *base::ParseRFC3339("2026-07-01T00:00:00.5Z"); });
    // Storing a key fails in every test, so none depends on a keyring of the machine.
    keys_.emplace(KeyringStore, [](const std::string&, const std::string&, const std::string&) {
      return base::Error::New("no keyring");
    });
    // The previous generation is live.
    Put(live_, "docs/old.md", "old");
    Put(live_, "state/sync/.publication-proof", "agp_previous\n");
  }
  // ASSERT macros need a function returning void. A failure here ends Put and is recorded, but the
  // caller carries on.
  void Put(const std::string& root, const std::string& rel, const std::string& data) {
    ASSERT_FALSE(base::MkdirAll(fp::Dir(fp::Join(root, rel)), 0700));
    ASSERT_FALSE(atomicWriteFile(fp::Join(root, rel), data, 0600));
  }
  // A sealed, stage-ready journal with a stage of one document.
  agentGenerationJournal Staged() {
    const std::string proof = "agp_" + std::string(48, 'c');
    auto paths = agentGenerationAttemptBundlePaths("snap_2", "\"e2\"", proof, binding_);
    agentGenerationJournal j = newAgentGenerationJournal(AgentManifest{.SnapshotID = "snap_2", .ETag = "\"e2\""}, {},
                                                         {}, paths.Stage, proof, binding_, Config{});
    Put(j.StageBundle, "docs/new.md", "new");
    // EXPECT is used because this function returns a value, which ASSERT does not allow.
    EXPECT_FALSE(sealAgentGenerationBundle(j.StageBundle, fp::Join(j.StageBundle, "state/sync/.publication-proof"),
                                           proof));
    j.StageReady = true;
    return j;
  }

  // Optional because the override is installed in SetUp rather than when the fixture is
  // constructed; it ends with the fixture.
  std::optional<base::ScopedOverride<base::Error(const std::string&, const std::string&, const std::string&)>> keys_;
};

// Follows one journal through publishing, a repeat, a reload from disk, a finish that fails and a
// finish that succeeds.
TEST_F(PublicationTest, PublishOnceFinishAndRecordTheRetiredGeneration) {
  agentGenerationJournal j = Staged();
  // Saved before the exchange on purpose: this copy on disk is what the interrupted run below
  // loads.
  ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, j));
  EXPECT_FALSE(*agentGenerationBundlePublished(j, binding_));
  ASSERT_FALSE(publishAgentGenerationBundle(j, host_, binding_));
  EXPECT_TRUE(*agentGenerationBundlePublished(j, binding_));
  EXPECT_EQ(base::ReadFile(fp::Join(live_, "docs/new.md")).value_or(""), "new");
  EXPECT_EQ(base::ReadFile(fp::Join(j.StageBundle, "docs/old.md")).value_or(""), "old");  // the previous one
  EXPECT_EQ(j.PublishPhase, "published");
  EXPECT_EQ(j.RetiredBundle, j.StageBundle);
  // A second exchange would bring "old.md" back live, so finding "new.md" afterwards shows that
  // none was made.
  ASSERT_FALSE(publishAgentGenerationBundle(j, host_, binding_));  // nothing the second time
  EXPECT_EQ(base::ReadFile(fp::Join(live_, "docs/new.md")).value_or(""), "new");

  // A crash right after the exchange: the phase is recorded from the proof.
  agentGenerationJournal fresh = *(*loadAgentGenerationJournal(host_, binding_));
  // Publishing changed only the journal in memory, so the saved one still has no phase although
  // its proof is already live.
  EXPECT_EQ(fresh.PublishPhase, "");
  ASSERT_FALSE(publishAgentGenerationBundle(fresh, host_, binding_));
  EXPECT_EQ(fresh.PublishPhase, "published");

  // A pending restart without a refresh callback fails after the record and
  // the retirement were written; the journal stays.
  ASSERT_FALSE(setAgentRuntimeMarkerContent(binding_.Origin, binding_.PrincipalID, host_, kRuntimeRefreshPendingMarker,
                                            true, "1\n"));
  // The missing stop callback does no harm, as it is not called; the missing refresh callback is
  // what fails while the marker is set.
  auto failed = finishAgentGenerationPublication(base::Background(), fresh, OnceResult{}, host_, binding_, nullptr,
                                                 nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "agent runtime must restart after generation publication");
  auto layout = AgentBindingLayout(binding_.Origin, binding_.PrincipalID, host_);
  // The exact text pins key order, indentation and the final newline. The ETag contains quotes of
  // its own, which JSON escapes and the literal escapes once more.
  EXPECT_EQ(base::ReadFile(layout->GenerationPath).value_or(""),
            "{\n  \"committed_at\": \"2026-07-01T00:00:00.5Z\",\n  \"etag\": \"\\\"e2\\\"\",\n  \"publication_proof\": \"" +
                fresh.PublicationProof + "\",\n  \"snapshot_id\": \"snap_2\",\n  \"version\": 1\n}\n");
  EXPECT_TRUE(base::Lstat(*retiredAgentGenerationEntryPath(host_, binding_, fresh.StageBundle)));
  EXPECT_TRUE(*loadAgentGenerationJournal(host_, binding_));
  int refreshed = 0;
  // The same journal goes through all the steps again. This time refresh succeeds, so the marker
  // is cleared and the journal removed; the sections go in as b, a and come back sorted.
  auto done = finishAgentGenerationPublication(
      base::Background(), fresh, OnceResult{.UnsupportedSections = std::vector<std::string>{"b", "a"}}, host_, binding_,
      nullptr, [&](const base::Context&, const PrincipalBinding&) {
        ++refreshed;
        return base::Error();
      });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(*done->UnsupportedSections, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(*loadAgentGenerationJournal(host_, binding_));
}

// After the exchange the stage's path holds the previous generation: a
// discard then removes the journal and leaves both bundles.
TEST_F(PublicationTest, ADiscardAfterThePublicationKeepsThePreviousGeneration) {
  agentGenerationJournal j = Staged();
  ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, j));
  ASSERT_FALSE(publishAgentGenerationBundle(j, host_, binding_));
  // The saved journal has no phase, so the discard has to recognise the publication by the live
  // proof alone.
  ASSERT_FALSE(discardAgentGenerationJournal(host_, binding_));
  EXPECT_EQ(base::ReadFile(fp::Join(live_, "docs/new.md")).value_or(""), "new");
  // The fallback "<gone>" makes a missing file show up as such in the failure text.
  EXPECT_EQ(base::ReadFile(fp::Join(j.StageBundle, "docs/old.md")).value_or("<gone>"), "old");
  EXPECT_FALSE(*loadAgentGenerationJournal(host_, binding_));
}

// Covers the paths where nothing goes live, then a logout after a publication, then the size bound
// of the seal.
TEST_F(PublicationTest, UnsupportedExchangeMismatchDiscardAndLogout) {
  agentGenerationJournal j = Staged();
  {
    base::ScopedOverride<base::Error(const std::string&, const std::string&)> noExchange(
        AtomicExchange, [](const std::string&, const std::string&) {
          return base::Errorf("%w: %v", errAtomicExchangeUnsupported, "EINVAL");
        });
    // The sentinel is turned into a plain message, and the failed call leaves the phase of j
    // empty, so j can still be saved and discarded below.
    EXPECT_EQ(publishAgentGenerationBundle(j, host_, binding_).Message(),
              "atomic agent generation publication is unsupported on this filesystem");
    EXPECT_EQ(base::ReadFile(fp::Join(live_, "docs/old.md")).value_or(""), "old");
  }
  // A copy, so that j itself stays unpublished for the discard.
  agentGenerationJournal recorded = j;
  recorded.PublishPhase = "published";
  recorded.RetiredBundle = recorded.StageBundle;
  // Publishing validates the journal first. The digest is computed again after the edits so that
  // the call reaches the proof check, where the live bundle still has the previous proof.
  recorded.Integrity.CursorDigest = agentGenerationIntegrityCursorDigest(recorded);
  EXPECT_EQ(publishAgentGenerationBundle(recorded, host_, binding_).Message(),
            "agent generation bundle publication proof mismatch");

  // Discarding an unpublished journal removes its stage.
  ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, j));
  ASSERT_FALSE(discardAgentGenerationJournal(host_, binding_));
  EXPECT_FALSE(base::Lstat(j.StageBundle));
  EXPECT_FALSE(*loadAgentGenerationJournal(host_, binding_));
  EXPECT_FALSE(base::Lstat(*agentGenerationAdmissionPath(host_, binding_)));

  // A logout with a published journal records the retirement, writes no
  // generation.json.
  agentGenerationJournal k = Staged();
  // The first stage was not exchanged, so the live proof is still the previous one and this
  // journal starts out unpublished.
  ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, k));
  ASSERT_FALSE(publishAgentGenerationBundle(k, host_, binding_));
  ASSERT_FALSE(reconcilePendingAgentGenerationForLogout(host_, binding_));
  EXPECT_TRUE(base::Lstat(*retiredAgentGenerationEntryPath(host_, binding_, k.StageBundle)));
  // This is where a logout differs from finishAgentGenerationPublication, which writes the file
  // before recording the retirement.
  EXPECT_FALSE(base::Lstat(AgentBindingLayout(binding_.Origin, binding_.PrincipalID, host_)->GenerationPath));
  EXPECT_FALSE(*loadAgentGenerationJournal(host_, binding_));

  // A seal of a stage above the bound is the quota error.
  const std::string big = P("big-stage");
  ASSERT_FALSE(base::MkdirAll(big, 0700));
  int fd = ::open(fp::Join(big, "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Extends the file to 536870913 bytes, one over the bound, without writing data; the test relies
  // on the size being counted, not the blocks in use.
  ASSERT_EQ(::ftruncate(fd, 512LL * 1024 * 1024 + 1), 0);
  ::close(fd);
  // The proof is written without trouble; the measurement after it is what fails.
  base::Error sealed = sealAgentGenerationBundle(big, fp::Join(big, "proof"), "agp_x");
  EXPECT_TRUE(base::Is(sealed, errAgentGenerationQuotaExceeded)) << sealed.Message();
}

}  // namespace
}  // namespace pellmorsync::detail
