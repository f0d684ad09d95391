/*
 * Checks the stop barrier and the authority block through markers stored for one bound agent, and
 * the baseline check through document requests to a fake service. The scripted stop callback
 * changes the same markers the barrier reads once the callback returns, so an outcome depends on
 * the markers left behind as well as on the callback's error. The fixture also records how often
 * the callback ran and what its context looked like at that moment. The decision functions are
 * called directly, with hand-built errors, manifests and placements.
 */
#include "internal/pellmorsync/generation/authority.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_principal_docs.h"

namespace pellmorsync::detail {
namespace {

using pellmorbus::testing::FakeService;

class AuthorityTest : public testing::BindingHomeTest {
 protected:
  // Order matters here: the agent carries the service's base URL, so the service starts first, and
  // the binding is read back only after the agent is bound. Its Origin and PrincipalID address
  // every marker the helpers below touch.
  void SetUp() override {
    BindingHomeTest::SetUp();
    auto svc = FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    agent_ = testing::BrokerAgent("acme.alpha", "ag_alpha", svc_->BaseURL());
    auto b = testing::BindBrokerAgent(host_, agent_, testing::BrokerBindingOf("ag_alpha"));
    ASSERT_TRUE(b) << b.error().Message();
    binding_ = *b;
    // The secret registered here is the one profile_ gets below, so the baseline probes present a
    // credential the service knows.
    svc_->PrincipalDocs().AddAgent(agent_.secret, "ag_alpha");
    profile_.AgentID = "ag_alpha";
    profile_.AgentSecret = agent_.secret;
  }
  // The setter returns an error that is false on success, hence ASSERT_FALSE. The assertion leaves
  // only this helper, not the test that called it. Content other than the default lets a test
  // plant a marker that exists but cannot be read.
  void Mark(std::string_view name, bool set, std::string_view content = "1\n") {
    ASSERT_FALSE(setAgentRuntimeMarkerContent(binding_.Origin, binding_.PrincipalID, host_, name, set, content));
  }
  // A marker that cannot be read fails the test and then counts as absent, so a false result means
  // "not set" only while no failure was reported.
  bool Has(std::string_view name) {
    auto got = agentRuntimeMarkerExists(binding_.Origin, binding_.PrincipalID, host_, name);
    EXPECT_TRUE(got) << got.error().Message();
    return got && *got;
  }
  uint64_t Epoch() { return *AgentRuntimeExplicitStopEpoch(binding_.Origin, binding_.PrincipalID, host_); }

  // A stop callback that records its call and does what the case says.
  struct StopScript {
    // The defaults describe a stop that worked: both markers are gone afterwards. Leaving
    // clearCreated false gives a runtime that was not retired, leaving clearRequired false a
    // container whose absence is not proven.
    bool clearCreated = true, clearRequired = true, raiseEpoch = false;
    base::Error fail;
  };
  // The script is captured by value, so a temporary such as Stop({}) stays valid inside the
  // returned callback. The fixture is captured by pointer and must outlive it.
  AgentRuntimeCallback Stop(const StopScript& s) {
    return [this, s](const base::Context& ctx, const PrincipalBinding& b) -> base::Error {
      ++stops_;
      // Taken during the call, because a context that ends when the block returns could no longer
      // show whether it was live while the stop ran.
      stopCtxErr_ = ctx.Err();
      stopDeadline_ = ctx.Deadline().has_value();
      // Committed while the barrier still waits for the callback, which is how an explicit stop
      // comes in between the barrier's start and its decision about the restart.
      if (s.raiseEpoch) {
        EXPECT_FALSE(CommitAgentRuntimeExplicitStopAfterCleanup(b.Origin, b.PrincipalID, host_));
      }
      // The markers are cleared even when the script fails, so in "the stop fails" the callback's
      // error alone makes the barrier report a failure.
      if (s.clearCreated) Mark(kRuntimeCreatedMarker, false);
      if (s.clearRequired) Mark(kRuntimeStopRequiredMarker, false);
      return s.fail;
    };
  }

  std::unique_ptr<FakeService> svc_;
  pellmorbus::testing::FixtureAgent agent_;
  PrincipalBinding binding_;
  pellmorbus::AgentProfile profile_;
  int stops_ = 0;
  base::Error stopCtxErr_;
  bool stopDeadline_ = false;
};

// Each case runs through both variants, publication first, with its markers set up again for each
// run.
TEST_F(AuthorityTest, TheBarrierOverRealMarkers) {
  struct Case {
    std::string name;
    bool created, required;
    bool withStop;
    StopScript script;
    bool restart;  // a refresh callback exists
    // The two variants word the same failure differently, so each has its own expected text.
    std::string want, wantAuthority;
    int wantStops;
    // This and the next expectation are checked for the publication variant only; the authority
    // variant has its own rule at the end of the loop.
    bool wantRefreshArmed;
    bool wantExplicitStop;
  };
  const base::Error boom = base::Error::New("boom");
  // Either marker alone is enough to call the stop: "only stop-required" and "a runtime, a refresh
  // callback" each set one marker and expect one call. With neither set the callback is not
  // called, and it may then even be empty.
  std::vector<Case> cases = {
      {"no markers, no callback", false, false, false, {}, true, "", "", 0, false, false},
      {"no markers", false, false, true, {}, true, "", "", 0, false, false},
      {"only stop-required", false, true, true, {}, false, "", "", 1, false, false},
      {"a runtime, no refresh callback", true, true, true, {}, false, "", "", 1, false, false},
      {"a runtime, a refresh callback", true, false, true, {}, true, "", "", 1, true, false},
      {"an explicit stop during the stop", true, false, true, {.raiseEpoch = true}, true, "", "", 1, false, true},
      {"no callback", true, false, false, {}, true, "agent runtime must stop before generation publication",
       "agent runtime must stop after authority loss", 0, false, false},
      {"retirement not acknowledged", true, false, true, {.clearCreated = false}, false,
       "agent runtime stop barrier did not acknowledge retirement",
       "agent runtime authority stop did not acknowledge retirement", 1, false, false},
      {"absence not verified", false, true, true, {.clearRequired = false}, false,
       "agent runtime stop barrier did not verify container absence",
       "agent runtime authority stop did not verify container absence", 1, false, false},
      {"the stop fails", true, false, true, {.fail = boom}, false,
       "stop agent runtime before generation publication: boom", "stop agent runtime after authority loss: boom", 1,
       false, false},
  };
  for (const auto& c : cases) {
    for (bool authority : {false, true}) {
      SCOPED_TRACE(c.name + (authority ? " (authority)" : " (publication)"));
      Mark(kRuntimeCreatedMarker, c.created);
      Mark(kRuntimeStopRequiredMarker, c.required);
      // All cases share one binding, so what one run leaves must go before the next. The restart
      // armed by "a runtime, a refresh callback", for example, would otherwise still be there when
      // a later case expects none.
      for (auto name : {kRuntimeRefreshPendingMarker, kRuntimeCleanupPendingMarker, kRuntimeCleanupExplicitStopMarker,
                        kRuntimeCleanupAuthorityMarker, kRuntimeCleanupAbsenceProvenMarker,
                        kRuntimeCleanupStopEpochCommittedMarker}) {
        Mark(name, false);
      }
      // Read anew for each run, since the explicit-stop case raises the epoch and later cases must
      // be compared with the raised value.
      const uint64_t before = Epoch();
      stops_ = 0;
      AgentRuntimeCallback stop = c.withStop ? Stop(c.script) : AgentRuntimeCallback();
      // refreshTracking is fixed at true, so c.restart alone decides whether the publication
      // variant wants a restart. The authority variant takes no such argument.
      base::Error err = authority ? stopAgentRuntimeAfterAuthorityBlock(base::Background(), stop, host_, binding_)
                                  : stopAgentRuntimeBeforePublication(base::Background(), stop, c.restart, true,
                                                                      host_, binding_);
      EXPECT_EQ(err.Message(), authority ? c.wantAuthority : c.want);
      if (!authority) {
        // The text would also match an error that merely quotes "boom"; this asks that the
        // callback's error is still in the chain. Without a scripted failure the check holds
        // trivially.
        EXPECT_EQ(c.script.fail ? base::Is(err, boom) : true, true);
      }
      EXPECT_EQ(stops_, c.wantStops);
      if (!authority) {
        EXPECT_EQ(Has(kRuntimeRefreshPendingMarker), c.wantRefreshArmed);
        // An explicit stop during the stop is committed, which withdraws the
        // armed restart; without one the epoch stays.
        if (c.wantExplicitStop) {
          EXPECT_GT(Epoch(), before);
        } else {
          EXPECT_EQ(Epoch(), before);
        }
      } else if (c.wantStops == 1 && !c.script.fail && !c.script.raiseEpoch) {
        // After an authority block the restart is armed whatever the
        // refresh callback.
        EXPECT_TRUE(Has(kRuntimeRefreshPendingMarker));
      }
    }
  }
}

TEST_F(AuthorityTest, AnUnreadableMarkerStillStopsAfterABlockAndJoinsTheStop) {
  Mark(kRuntimeCreatedMarker, true, "garbage");
  Mark(kRuntimeStopRequiredMarker, true);
  // The corrupt marker stays in place, so the read after the stop meets the same content and fails
  // again. The stop-required marker is cleared as usual.
  StopScript keep{.clearCreated = false};
  base::Error err = stopAgentRuntimeAfterAuthorityBlock(base::Background(), Stop(keep), host_, binding_);
  EXPECT_EQ(stops_, 1);
  // The read error of the start, and again after the stop.
  EXPECT_EQ(err.Message(), "agent runtime marker is corrupt\nagent runtime marker is corrupt");
  // The two read errors are separate causes of a joined error, not one message containing a line
  // break.
  EXPECT_EQ(err.Causes().size(), 2u);
  // Before publication the same marker stops everything.
  EXPECT_EQ(stopAgentRuntimeBeforePublication(base::Background(), Stop(keep), true, true, host_, binding_).Message(),
            "agent runtime marker is corrupt");
  // The count is still 1 from the authority stop: the publication variant returned the read error
  // before it reached the callback.
  EXPECT_EQ(stops_, 1);
}

TEST_F(AuthorityTest, TheBlockMarksAuthorityAndOutlivesTheCallersCancellation) {
  Mark(kRuntimeCreatedMarker, true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so a context simply derived from this one would reach the callback
  // already ended.
  cancel();
  EXPECT_FALSE(blockAgentRuntimeForUntrustedAuthority(ctx, Stop({}), host_, binding_));
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(stopCtxErr_);  // the stop ran on a live context...
  EXPECT_TRUE(stopDeadline_);  // ... with its own limit
  EXPECT_TRUE(Has(kGenerationAuthorityPendingMarker));

  // A mark that fails once and then succeeds reports only the stop.
  int marks = 0, failing = 1;
  const base::Error full = base::Error::New("disk full");
  base::ScopedOverride<base::Error(std::string_view, std::string_view, const pellmorbus::Paths&)> failingMark(
      markAgentGenerationAuthorityPending, [&](std::string_view, std::string_view, const pellmorbus::Paths&) {
        // failing is tested before it is lowered. Starting at 1, the first mark sees 1 and fails
        // and the second sees 0 and succeeds; starting at 2, both fail.
        ++marks;
        return failing-- > 0 ? full : base::Error();
      });
  // The previous stop cleared this marker, and with neither marker set the barrier would not call
  // the callback at all. The same holds for the third block below.
  Mark(kRuntimeCreatedMarker, true);
  EXPECT_EQ(blockAgentRuntimeForUntrustedAuthority(base::Background(), Stop({.fail = base::Error::New("x")}), host_,
                                                   binding_)
                .Message(),
            "stop agent runtime after authority loss: x");
  // One mark before the stop and one after it: the retry takes place although the stop itself
  // failed.
  EXPECT_EQ(marks, 2);
  // Failing twice adds the persistence error first.
  failing = 2;
  Mark(kRuntimeCreatedMarker, true);
  base::Error twice = blockAgentRuntimeForUntrustedAuthority(base::Background(), Stop({}), host_, binding_);
  // The first line is the error of the first mark, the second that of the retry with its prefix.
  // The stop succeeded and adds nothing.
  EXPECT_EQ(twice.Message(), "disk full\npersist authority block after runtime stop: disk full");
}

TEST_F(AuthorityTest, DecisionTables) {
  // 402 and 410 show that a blanket rule for 4xx would block too much. For 503 the decision
  // depends on the code inside the JSON body, so the status alone is not enough.
  struct Projection {
    int status;
    std::string body;
    bool block;
  } projections[] = {{401, "", true},
                     {403, "", true},
                     {404, "", true},
                     {423, "", true},
                     {402, "", false},
                     {410, "", false},
                     {503, R"({"code":"AGENT_VERIFICATION_UNAVAILABLE"})", true},
                     {503, R"({"code":"OTHER"})", false},
                     {500, "", false}};
  for (const auto& p : projections) {
    projectionFetchError e{.Slug = "s", .Status = p.status, .Body = p.body};
    EXPECT_EQ(projectionAuthorityRequiresRuntimeBlock(&e), p.block) << p.status << p.body;
  }
  EXPECT_FALSE(projectionAuthorityRequiresRuntimeBlock(nullptr));

  // Here Body holds the bare code, not JSON as in the table above. 403 blocks with any code, while
  // 404 and 503 block only with their own.
  struct Manifest {
    int status;
    std::string code;
    bool block;
  } manifests[] = {{401, "", true},
                   {403, "ANY", true},
                   {404, "LOCAL_SYNC_V2_DISABLED", true},
                   {404, "", false},
                   {503, "MANIFEST_CREDENTIAL_UNAVAILABLE", true},
                   {503, "", false},
                   {429, "", false}};
  for (const auto& m : manifests) {
    base::Error e = agentManifestHTTPError({.StatusCode = m.status, .Body = m.code});
    // Looked for through wrapping and joining.
    base::Error deep = base::Join({base::Error::New("first"), base::Errorf("pass: %w", e)});
    EXPECT_EQ(agentManifestDenialRequiresRuntimeBlock(deep), m.block) << m.status << m.code;
  }
  EXPECT_FALSE(agentManifestDenialRequiresRuntimeBlock(base::Error::New("plain")));
  // With status 401 this fixed error also meets the manifest denial rule tested just above,
  // although it stands for a refused projection fetch.
  const auto* revoked = base::As<AgentManifestHTTPError>(agentCredentialRevokedError());
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->StatusCode, 401);
  EXPECT_EQ(revoked->Body, "AGENT_CREDENTIAL_REVOKED");

  // Retirement.
  AgentManifest man;
  man.CoveredSections = {{.ID = "direct-docs", .Authoritative = false, .Reason = "manifest_limit"},
                         {.ID = "library-grants", .Authoritative = true}};
  // No placements are passed, so the "manifest_limit" reason decides alone.
  EXPECT_TRUE(agentManifestRequiresRuntimeRetirement(&man, {}));
  EXPECT_FALSE(agentManifestRequiresRuntimeRetirement(nullptr, {}));
  // With this reason the section itself no longer asks for retirement, which leaves only the rule
  // about stored placements.
  man.CoveredSections[0].Reason = "migration_baseline";
  man.Rows = {AgentManifestRow{.PlacementID = "vi_kept", .DocSlug = "kept"}};
  // None of these asks for retirement, each for its own reason: the section of vi_old is exempt
  // although the manifest does not list it, vi_kept is named by a row, and vi_g lies in an
  // authoritative section.
  std::vector<placementMeta> placements = {{.VisibleInstanceID = "vi_old", .Section = "retired-ferlins-brains"},
                                           {.VisibleInstanceID = "vi_kept", .Section = "direct-docs"},
                                           {.VisibleInstanceID = "vi_g", .Section = "library-grants"}};
  EXPECT_FALSE(agentManifestRequiresRuntimeRetirement(&man, placements));
  // Its section is not authoritative and no row names it, so this one placement turns the answer
  // to true.
  placements.push_back({.VisibleInstanceID = "vi_gone", .Section = "direct-docs"});
  EXPECT_TRUE(agentManifestRequiresRuntimeRetirement(&man, placements));
  placements.back().Section = "my-files";  // a section the manifest does not list
  EXPECT_TRUE(agentManifestRequiresRuntimeRetirement(&man, placements));
}

TEST_F(AuthorityTest, AMigrationBaselineIsProvenByProbingRetainedDocuments) {
  auto& docs = svc_->PrincipalDocs();
  // "c" is served but has no retained placement below, so it must not show up among the probes.
  for (const char* slug : {"a", "b", "c"}) docs.Put(slug, "# doc\n", 1, "lin");
  // Built anew for each run, because a successful check changes the manifest it is given.
  auto baselineManifest = [] {
    AgentManifest m;
    m.CoveredSections = {{.ID = "direct-docs", .Authoritative = false, .Reason = "migration_baseline"},
                         {.ID = "library-grants", .Authoritative = true}};
    m.Rows = {AgentManifestRow{.PlacementID = "vi_listed", .DocSlug = "listed"}};
    return m;
  };
  // Four placements lead to two probes: the two for "a" share a slug, and "listed" is still named
  // by a manifest row.
  std::vector<placementMeta> retained = {{.VisibleInstanceID = "vi_a", .Slug = "a"},
                                         {.VisibleInstanceID = "vi_a2", .Slug = "a"},
                                         {.VisibleInstanceID = "vi_b", .Slug = "b"},
                                         {.VisibleInstanceID = "vi_listed", .Slug = "listed"}};
  base::HTTPClient client;
  int denials = 0;
  auto denial = [&] {
    ++denials;
    return base::Error();
  };
  auto probes = [&] {
    std::vector<std::string> out;
    for (const auto& r : docs.Requests()) out.push_back(r.Target);
    return out;
  };

  // Every retained document is gone: one denial, the section authoritative.
  docs.Deny("a", 404, "DOC_NOT_FOUND");
  docs.Deny("b", 403, "NO_ACCESS");
  AgentManifest m = baselineManifest();
  auto got = reconcileMigrationBaselineAuthority(base::Background(), client, &m, retained, denial, binding_, profile_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(*got);
  // Two documents are lost, yet the callback runs once.
  EXPECT_EQ(denials, 1);
  EXPECT_TRUE(m.CoveredSections[0].Authoritative);
  EXPECT_FALSE(m.CoveredSections[0].Reason);
  // library-grants was authoritative from the start, so no section is left open once direct-docs
  // is promoted.
  EXPECT_TRUE(m.SnapshotComplete);
  // Probed once per slug, with the repair; the listed one not at all.
  EXPECT_EQ(probes(), (std::vector<std::string>{"/docs/a?projection=library-sync&repair=direct-mirror",
                                                "/docs/b?projection=library-sync&repair=direct-mirror"}));

  // A failing denial callback ends the check.
  m = baselineManifest();
  // "a" and "b" are still denied from the run above, so a lost document is found and the callback
  // is reached. Its error comes back unchanged, and the section is not promoted.
  auto failed = reconcileMigrationBaselineAuthority(
      base::Background(), client, &m, retained, [] { return base::Error::New("blocked badly"); }, binding_, profile_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "blocked badly");
  EXPECT_FALSE(m.CoveredSections[0].Authoritative);

  // A 401 is the revoked credential; another refusal is returned as it is.
  docs.Deny("a", 401, "");
  m = baselineManifest();
  auto revoked = reconcileMigrationBaselineAuthority(base::Background(), client, &m, retained, denial, binding_,
                                                     profile_);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(base::Is(revoked.error(), agentCredentialRevokedError()));
  // A server failure proves neither loss nor access, so it must not count towards making the
  // section authoritative.
  docs.Deny("a", 500, "");
  m = baselineManifest();
  auto other = reconcileMigrationBaselineAuthority(base::Background(), client, &m, retained, denial, binding_, profile_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::As<projectionFetchError>(other.error()));

  // Still served from another source: a fresh manifest is needed.
  docs.Deny("a", 0, "");
  // "b" is still refused with 403: one document that remains served is enough to ask for a fresh
  // manifest.
  docs.SetAccess("a", "editor", false, "direct");
  m = baselineManifest();
  auto fresh = reconcileMigrationBaselineAuthority(base::Background(), client, &m, retained, denial, binding_, profile_);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh);
  EXPECT_FALSE(m.CoveredSections[0].Authoritative);

  // Served through the source while grants are not authoritative (here: no
  // grants section at all): unresolved, the manifest unchanged.
  docs.SetAccess("a", "viewer", true, "source");
  m = baselineManifest();
  m.CoveredSections.pop_back();
  auto unresolved =
      reconcileMigrationBaselineAuthority(base::Background(), client, &m, retained, denial, binding_, profile_);
  ASSERT_TRUE(unresolved);
  // False alone does not mean proven: the first run returned it too, but with the section made
  // authoritative. A caller has to look at the manifest to tell the two apart.
  EXPECT_FALSE(*unresolved);
  EXPECT_FALSE(m.CoveredSections[0].Authoritative);

  // No baseline section: nothing to do, nothing fetched.
  size_t before = docs.Requests().size();
  m = baselineManifest();
  // The section is still not authoritative and the retained documents are the same, so a check
  // that ignored the reason would send probes here.
  m.CoveredSections[0].Reason = "other";
  EXPECT_FALSE(*reconcileMigrationBaselineAuthority(base::Background(), client, &m, retained, denial, binding_,
                                                    profile_));
  EXPECT_EQ(docs.Requests().size(), before);
}

}  // namespace
}  // namespace pellmorsync::detail
