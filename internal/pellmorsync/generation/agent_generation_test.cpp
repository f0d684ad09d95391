// Whole agent sync passes against the fake service: a manifest becomes a
// published generation, an unchanged one costs one request, and the
// refusals, blocks and resumptions of a pass.
#include "internal/pellmorsync/generation/agent_generation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/dir.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/readiness.h"

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/generation/authority.h"
#include "internal/pellmorsync/generation/publication.h"
#include "internal/pellmorsync/generation/retired.h"
#include "internal/pellmorsync/generation/stage.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_principal_docs.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"

namespace pellmorsync::detail {
namespace {

namespace fp = base::filepath;
using pellmorbus::testing::FakeAgentManifest;
using pellmorbus::testing::FakeManifestRow;
using pellmorbus::testing::FakeManifestRowFor;
using pellmorbus::testing::FakePrincipalDocs;
using pellmorbus::testing::FakeService;

constexpr std::string_view kGenAgent = "ag_alpha";

// The sections of a manifest whose direct documents are not authoritative,
// for reason.
std::vector<pellmorbus::testing::FakeManifestSection> directDocsNotAuthoritative(const std::string& reason) {
  return {{.ID = "direct-docs", .Authoritative = false, .Reason = reason},
          {.ID = "library-grants", .Authoritative = true}};
}

class AgentGenerationTest : public testing::BindingHomeTest {
 protected:
  // Every scoped checkpoint and hinted save is checked against the whole
  // state tree and the whole journal.
  struct crossChecked {
    crossChecked() { agentGenerationCrossCheckScopedControls = true; }
    ~crossChecked() { agentGenerationCrossCheckScopedControls = false; }
  } crossChecked_;
  void SetUp() override {
    BindingHomeTest::SetUp();
    SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "1");
    auto svc = FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    auto agent = testing::BrokerAgent("acme.alpha", std::string(kGenAgent), svc_->BaseURL());
    secret_ = agent.secret;
    Docs().AddAgent(secret_, std::string(kGenAgent));
    auto profile = pellmorbus::testing::WriteFixtureBoundProfile(host_, agent, testing::BrokerBindingOf(std::string(kGenAgent)));
    ASSERT_TRUE(profile) << profile.error().Message();
    profile_ = *profile;
    auto b = UpsertAgentBindingWithLifecycle(base::Background(), nullptr, host_, profile_);
    ASSERT_TRUE(b) << b.error().Message();
    binding_ = *b;
    disk_.emplace(GenerationAvailableDiskBytes,
                  [this](const std::string&) -> base::Result<int64_t> { return free_.load(); });
    keys_.emplace(KeyringStore, [](const std::string&, const std::string&, const std::string&) {
      return base::Error::New("no keyring");
    });
  }

  FakePrincipalDocs& Docs() { return svc_->PrincipalDocs(); }
  void EditManifest(const std::function<void(FakeAgentManifest&)>& edit) {
    Docs().EditManifest(std::string(kGenAgent), edit);
  }
  // n documents doc-0 ... with rows; every third one read-only.
  void Library(int n) {
    FakeAgentManifest m;
    for (int i = 0; i < n; ++i) {
      const std::string slug = "doc-" + std::to_string(i);
      Docs().Put(slug, "# Doc " + std::to_string(i) + "\n\nbody\n", 1, "lin_" + slug);
      const bool ro = i % 3 == 2;
      Docs().SetAccess(slug, ro ? "viewer" : "editor", ro);
      FakeManifestRow row = FakeManifestRowFor("pl_" + std::to_string(i), slug, i % 2 ? "direct-share" : "direct-acl",
                                               ro ? "viewer" : "editor");
      row.ReadOnly = ro;
      row.Name = "Doc " + std::to_string(i);
      m.Rows.push_back(row);
    }
    Docs().SetManifest(std::string(kGenAgent), std::move(m));
  }
  base::Result<OnceResult> Pass(AgentRuntimeCallback stop = nullptr, AgentRuntimeCallback refresh = nullptr) {
    return onceAgentBinding(base::Background(), client_, std::move(stop), std::move(refresh), host_, binding_,
                            profile_);
  }
  // The next pass fails: the manifest is incomplete, as want begins to say.
  void ExpectIncompletePass(const std::string& want) {
    auto once = Pass();
    ASSERT_FALSE(once);
    EXPECT_TRUE(once.error().Message().starts_with(want)) << once.error().Message();
    EXPECT_TRUE(base::Is(once.error(), errAgentSyncManifestIncomplete));
  }
  size_t Requests(std::string_view prefix) {
    size_t n = 0;
    for (const auto& r : Docs().Requests()) n += r.Target.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::string Live() const { return fp::Dir(binding_.Root); }
  pellmorbus::Paths StatePaths() const { return *AgentBindingPaths(binding_.Origin, binding_.PrincipalID, host_); }
  bool AuthorityPending() {
    return AgentGenerationAuthorityPending(binding_.Origin, binding_.PrincipalID, host_).value_or(false);
  }
  std::optional<agentGenerationJournal> Journal() {
    auto j = loadAgentGenerationJournal(host_, binding_);
    return j ? *j : std::nullopt;
  }
  // n documents doc-0 ... of version v, every tenth placed three times
  // (every third one read-only), under a manifest of that version.
  void PlacedLibrary(int n, int v) {
    FakeAgentManifest m;
    m.SnapshotID = "snap_agent_" + std::to_string(v);
    m.ETag = "\"manifest-" + std::to_string(v) + "\"";
    for (int i = 0; i < n; ++i) {
      const std::string slug = "doc-" + std::to_string(i);
      Docs().Put(slug, DocText(i, v), v, "lin_" + slug);
      const bool ro = i % 3 == 2;
      Docs().SetAccess(slug, ro ? "viewer" : "editor", ro);
      for (int p = 0; p < (i % 10 == 0 ? 3 : 1); ++p) {
        FakeManifestRow row = FakeManifestRowFor("pl_" + std::to_string(i) + "_" + std::to_string(p), slug,
                                                 "direct-acl", ro ? "viewer" : "editor");
        row.ReadOnly = ro;
        row.Name = "Doc " + std::to_string(i) + (p ? " copy " + std::to_string(p) : "");
        m.Rows.push_back(row);
      }
    }
    Docs().SetManifest(std::string(kGenAgent), std::move(m));
  }
  static std::string DocText(int i, int v) {
    return "# Doc " + std::to_string(i) + "\n\nversion " + std::to_string(v) + "\n";
  }
  // The live tree holds exactly the documents of PlacedLibrary(n, v).
  void ExpectPlacedLibrary(int n, int v) {
    auto tree = Tree();
    size_t documents = 0;
    for (int i = 0; i < n; ++i) {
      for (int p = 0; p < (i % 10 == 0 ? 3 : 1); ++p) {
        const std::string name =
            "My Files/Doc " + std::to_string(i) + (p ? " copy " + std::to_string(p) : "") + ".md";
        auto it = tree.find(name);
        ASSERT_NE(it, tree.end()) << name;
        EXPECT_TRUE(it->second.starts_with(i % 3 == 2 ? "444:" : "644:")) << name << " " << it->second.substr(0, 4);
        EXPECT_TRUE(it->second.ends_with("\n" + DocText(i, v))) << name << ": " << it->second;
        ++documents;
      }
    }
    size_t mine = 0;
    for (const auto& [rel, _] : tree) mine += rel.starts_with("My Files/") ? 1 : 0;
    EXPECT_EQ(mine, documents) << "no document beyond the library's";
  }
  // A one-byte file <dir>/<i>.txt of the agent's own, beside its documents.
  static void Note(const std::string& dir, int64_t i) {
    ASSERT_FALSE(base::MkdirAll(dir, 0700));
    int fd = ::open(fp::Join(dir, std::to_string(i) + ".txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "n", 1), 1);
    ::close(fd);
  }
  // Every regular file below the live docs with its content and mode.
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> out;
    (void)walkRegularFilesBeneath(base::Background(), binding_.Root, 1 << 30, 10000,
                                  [&](const std::string& rel, int64_t) -> base::Error {
                                    auto st = base::Lstat(fp::Join(binding_.Root, rel));
                                    auto data = base::ReadFile(fp::Join(binding_.Root, rel));
                                    char mode[16];
                                    std::snprintf(mode, sizeof mode, "%o:", st ? st->Perm() : 0u);
                                    out[rel] = mode + data.value_or("?");
                                    return base::Error();
                                  });
    return out;
  }

  std::atomic<int64_t> free_{int64_t{64} << 30};
  std::unique_ptr<FakeService> svc_;
  std::shared_ptr<base::HTTPClient> client_ = std::make_shared<base::HTTPClient>();
  std::string secret_;
  pellmorbus::AgentProfile profile_;
  PrincipalBinding binding_;
  std::optional<base::ScopedOverride<base::Result<int64_t>(const std::string&)>> disk_;
  std::optional<base::ScopedOverride<base::Error(const std::string&, const std::string&, const std::string&)>> keys_;
};

TEST_F(AgentGenerationTest, AManifestBecomesAPublishedGenerationAndAnUnchangedOneCostsOneRequest) {
  Library(20);
  // The generation that was live before.
  ASSERT_FALSE(base::MkdirAll(fp::Join(Live(), "state/sync"), 0700));
  auto once = Pass();
  ASSERT_TRUE(once) << once.error().Message();
  EXPECT_EQ(once->Root, binding_.Root);
  EXPECT_EQ(once->SnapshotID, "snap_agent_1");
  EXPECT_GE(once->DocumentsWritten, 20);

  std::map<std::string, std::string> tree = Tree();
  int docs = 0;
  for (int i = 0; i < 20; ++i) {
    auto it = tree.find("My Files/Doc " + std::to_string(i) + ".md");
    ASSERT_NE(it, tree.end()) << i;
    ++docs;
    EXPECT_TRUE(it->second.starts_with(i % 3 == 2 ? "444:" : "644:")) << i << " " << it->second.substr(0, 4);
    EXPECT_NE(it->second.find("# Doc " + std::to_string(i)), std::string::npos);
  }
  EXPECT_EQ(docs, 20);
  const pellmorbus::Paths state = StatePaths();
  EXPECT_EQ(base::ReadFile(fp::Join(state.Home, "sync/agent-manifest-etag")).value_or(""), "\"manifest-1\"\n");
  nlohmann::json cfg;
  ASSERT_FALSE(readJSON(fp::Join(state.Home, "sync/config.json"), cfg));
  EXPECT_EQ(cfg["root"], binding_.Root);
  nlohmann::json marker;
  ASSERT_FALSE(readJSON(fp::Join(binding_.Root, ".pellmor-sync-root.json"), marker));
  EXPECT_EQ(marker["state_home_id"], base::SHA256Hex(state.Home));
  auto layout = AgentBindingLayout(binding_.Origin, binding_.PrincipalID, host_);
  ASSERT_TRUE(layout);
  EXPECT_TRUE(base::Lstat(layout->GenerationPath));
  EXPECT_FALSE(Journal());
  auto ready = AgentGenerationReadyForBinding(host_, binding_);
  EXPECT_TRUE(ready && *ready);
  auto reservation = agentGenerationAdmissionPath(host_, binding_);
  ASSERT_TRUE(reservation);
  EXPECT_FALSE(base::Lstat(*reservation)) << "the reservation is released after the finish";

  // Unchanged: one conditional request, no document fetch.
  const size_t manifests = Requests("/bundles/me"), fetches = Requests("/docs/");
  auto again = Pass();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Root, binding_.Root);
  EXPECT_EQ(again->ScopeLabel, "Registered-agent documents");
  EXPECT_TRUE(again->SnapshotID.empty());
  EXPECT_EQ(again->DocumentsWritten, 0);
  EXPECT_EQ(Requests("/bundles/me"), manifests + 1);
  EXPECT_EQ(Requests("/docs/"), fetches);
  EXPECT_EQ(Docs().Requests().back().Header("If-None-Match").value_or(""), "\"manifest-1\"");
  EXPECT_EQ(Tree(), tree);
}

TEST_F(AgentGenerationTest, ANewManifestReplacesTheGenerationAndRecordsTheOldOneRetired) {
  Library(3);
  ASSERT_TRUE(Pass());
  Docs().Put("doc-0", "# Doc 0\n\nedited\n", 2, "lin_doc-0");
  EditManifest([](FakeAgentManifest& m) {
    m.Rows.pop_back();
    m.SnapshotID = "snap_agent_2";
    m.ETag = "\"manifest-2\"";
  });
  auto once = Pass();
  ASSERT_TRUE(once) << once.error().Message();
  EXPECT_EQ(once->SnapshotID, "snap_agent_2");
  EXPECT_EQ(once->DocumentsRemoved, 1);
  std::map<std::string, std::string> tree = Tree();
  EXPECT_FALSE(tree.contains("My Files/Doc 2.md"));
  EXPECT_NE(tree["My Files/Doc 0.md"].find("edited"), std::string::npos);
  auto dir = retiredAgentGenerationDir(host_, binding_);
  ASSERT_TRUE(dir);
  auto entries = base::ReadDir(*dir);
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_GE(entries->size(), 1u) << "the previous generation is recorded as retired";
}

TEST_F(AgentGenerationTest, AManifestWithoutRowsStillPublishes) {
  Library(0);
  auto once = Pass();
  ASSERT_TRUE(once) << once.error().Message();
  EXPECT_EQ(once->DocumentsWritten, 0);
  EXPECT_TRUE(AgentGenerationReadyForBinding(host_, binding_).value_or(false));
}

TEST_F(AgentGenerationTest, IdentityMismatchFailsBeforeAnyFileIsTouched) {
  struct Case {
    const char* name;
    std::function<void(PrincipalBinding&, pellmorbus::AgentProfile&)> edit;
    std::string want;  // "" = passes identity
  } cases[] = {
      {"kind", [](PrincipalBinding& b, auto&) { b.Kind = "human"; }, "agent profile does not match principal binding"},
      {"daemon", [](PrincipalBinding& b, auto&) { b.DaemonID = "ld_other"; },
       "agent profile does not match principal binding"},
      {"credential", [](auto&, pellmorbus::AgentProfile& p) { p.CredentialID = "cred_other"; },
       "agent profile does not match principal binding"},
      {"origin", [](auto&, pellmorbus::AgentProfile& p) { p.BaseURL = "https://other.example"; },
       "agent profile origin does not match principal binding"},
  };
  Library(1);
  for (const Case& c : cases) {
    PrincipalBinding b = binding_;
    pellmorbus::AgentProfile p = profile_;
    c.edit(b, p);
    auto once = onceAgentBinding(base::Background(), client_, nullptr, nullptr, host_, b, p);
    ASSERT_FALSE(once) << c.name;
    EXPECT_EQ(once.error().Message(), c.want) << c.name;
  }
  EXPECT_FALSE(base::Lstat(StatePaths().Home)) << "nothing below the live bundle was created";
  EXPECT_EQ(Requests("/"), 0u);
  // Two empty daemon ids are equal.
  PrincipalBinding b = binding_;
  pellmorbus::AgentProfile p = profile_;
  b.DaemonID.clear();
  p.DaemonID.clear();
  auto once = onceAgentBinding(base::Background(), client_, nullptr, nullptr, host_, b, p);
  EXPECT_TRUE(once) << once.error().Message();
}

TEST_F(AgentGenerationTest, ProjectionDisagreementsStopThePlan) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string want;
    bool blocks;
  } cases[] = {
      {"revision", [&] { EditManifest([](auto& m) { m.Rows[0].Revision = 9; }); },
       "agent sync manifest changed during pagination", false},
      {"hash",
       [&] {
         EditManifest([](auto& m) { m.Rows[0].ContentHash = std::string(64, 'a'); });
       },
       "agent sync manifest changed during pagination", false},
      {"role", [&] { Docs().SetAccess("doc-0", "janitor", false); }, "projection response has invalid access role",
       false},
      {"read-only flip", [&] { Docs().SetAccess("doc-0", "editor", true); },
       "agent sync manifest changed during pagination", true},
  };
  for (const Case& c : cases) {
    Library(1);
    ASSERT_TRUE(Pass()) << c.name;
    ASSERT_FALSE(AuthorityPending()) << c.name;
    EditManifest([&](auto& m) { m.ETag = std::string("\"") + c.name + "\""; });
    c.script();
    auto once = Pass();
    ASSERT_FALSE(once) << c.name;
    EXPECT_TRUE(once.error().Message().starts_with(c.want)) << c.name << ": " << once.error().Message();
    if (c.want == "agent sync manifest changed during pagination") {
      EXPECT_TRUE(base::Is(once.error(), errAgentSyncManifestChanged)) << c.name;
    }
    EXPECT_EQ(AuthorityPending(), c.blocks) << c.name << ": " << once.error().Message();
    EXPECT_FALSE(Journal()) << c.name;
    auto reservation = agentGenerationAdmissionPath(host_, binding_);
    EXPECT_FALSE(base::Lstat(*reservation)) << c.name << ": released before the journal owns it";
  }
}

TEST_F(AgentGenerationTest, ARevokedCredentialOnAProjectionIsInTheChainAndTheNextPassSendsNoValidator) {
  Library(2);
  ASSERT_TRUE(Pass());
  EditManifest([](auto& m) {
    m.ETag = "\"manifest-2\"";
    m.SnapshotID = "snap_agent_2";
  });
  Docs().Deny("doc-1", 401, "AGENT_CREDENTIAL_REVOKED");
  auto once = Pass();
  ASSERT_FALSE(once);
  EXPECT_TRUE(base::Is(once.error(), agentCredentialRevokedError()));
  const auto* http = base::As<AgentManifestHTTPError>(once.error());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->StatusCode, 401);
  EXPECT_TRUE(AuthorityPending());
  Docs().Deny("doc-1", 0, "");
  auto next = Pass();
  ASSERT_TRUE(next) << next.error().Message();
  bool sawManifest = false;
  for (const auto& r : Docs().Requests()) {
    if (!r.Target.starts_with("/bundles/me")) continue;
    sawManifest = true;
  }
  ASSERT_TRUE(sawManifest);
  EXPECT_FALSE(AuthorityPending()) << "the publication lifts the block";
}

TEST_F(AgentGenerationTest, ADocumentPlacedThreeTimesIsFetchedForEachLaterPlacementTheFanOutAndTheRevalidation) {
  Docs().Put("shared", "# Shared\n", 1, "lin_s");
  FakeAgentManifest m;
  for (int i = 0; i < 3; ++i) {
    FakeManifestRow row = FakeManifestRowFor("pl_s" + std::to_string(i), "shared");
    row.Name = "Shared " + std::to_string(i);
    m.Rows.push_back(row);
  }
  Docs().Put("single", "# Single\n", 1, "lin_1");
  m.Rows.push_back(FakeManifestRowFor("pl_single", "single"));
  m.Rows.back().Name = "Single";
  Docs().SetManifest(std::string(kGenAgent), m);
  auto once = Pass();
  ASSERT_TRUE(once) << once.error().Message();
  // The plan: one per row (3); the commit: placements 2 and 3, the fan-out,
  // the revalidation (4).
  EXPECT_EQ(Requests("/docs/shared"), 7u);
  // A group of one: the plan and the revalidation.
  EXPECT_EQ(Requests("/docs/single"), 2u);
  auto tree = Tree();
  EXPECT_TRUE(tree.contains("My Files/Shared 0.md") && tree.contains("My Files/Shared 1.md") && tree.contains("My Files/Shared 2.md"));
}

TEST_F(AgentGenerationTest, AnInterruptedCommitResumesWithoutWritingACommittedItemAgain) {
  Library(6);
  std::map<std::string, int> writes;
  int failAt = 3, calls = 0;
  base::ScopedOverride<base::Result<projectionWriteResult>(const base::Context&, syncPass&, const projectionWrite&)>
      counting(writeStagedAgentProjection,
               [&](const base::Context& ctx, syncPass& pass, const projectionWrite& w)
                   -> base::Result<projectionWriteResult> {
                 if (++calls == failAt) return std::unexpected(base::Error::New("disk went away"));
                 ++writes[w.row.VisibleInstanceID];
                 return writeProjection(ctx, pass, w);
               });
  auto first = Pass();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("write staged placement"), std::string::npos) << first.error().Message();
  auto j = Journal();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->StageReady);
  EXPECT_EQ(j->InProgress, "pl_2") << "the failed write's intent stays";
  std::map<std::string, int> before = writes;
  const size_t fetches = Requests("/docs/");
  failAt = 0;
  auto resumed = Pass();
  ASSERT_TRUE(resumed) << resumed.error().Message();
  for (const auto& [vid, n] : before) EXPECT_EQ(writes[vid], n) << vid << " was written again";
  EXPECT_EQ(writes["pl_2"], 1);
  // Only the revalidation fetched again (one per document): the resumed
  // journal is not rebuilt.
  EXPECT_EQ(Requests("/docs/"), fetches + 6);
  EXPECT_FALSE(Journal());
  EXPECT_EQ(Tree().size(), 6u + 5u);  // the documents, README.md, the root marker and "_Pellmor Docs"
}

TEST_F(AgentGenerationTest, AStageReadyJournalOfAnotherETagIsDiscardedAndANeverReadyOneIsDropped) {
  Library(2);
  int calls = 0;
  {
    base::ScopedOverride<base::Result<projectionWriteResult>(const base::Context&, syncPass&, const projectionWrite&)>
        failing(writeStagedAgentProjection,
                [&](const base::Context&, syncPass&, const projectionWrite&) -> base::Result<projectionWriteResult> {
                  ++calls;
                  return std::unexpected(base::Error::New("disk went away"));
                });
    ASSERT_FALSE(Pass());
  }
  auto j = Journal();
  ASSERT_TRUE(j);
  const std::string oldStage = j->StageBundle;
  EditManifest([](auto& m) { m.ETag = "\"manifest-2\""; });
  auto once = Pass();
  ASSERT_TRUE(once) << once.error().Message();
  EXPECT_FALSE(base::Lstat(oldStage)) << "the stale stage was discarded";

  // A journal that never became stage-ready.
  const std::string proof = "agp_" + std::string(48, 'd');
  const auto attempt = agentGenerationAttemptBundlePaths("snap_x", "\"x\"", proof, binding_);
  agentGenerationJournal never = newAgentGenerationJournal(AgentManifest{.SnapshotID = "snap_x", .ETag = "\"x\""}, {},
                                                           {}, attempt.Stage, proof, binding_, Config{});
  ASSERT_FALSE(base::MkdirAll(fp::Join(attempt.Stage, "docs"), 0700));
  auto saved = saveAgentGenerationJournal(host_, binding_, never);
  ASSERT_FALSE(saved) << saved.Message();
  auto next = Pass();
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FALSE(Journal());
  EXPECT_FALSE(base::Lstat(attempt.Stage));
}

TEST_F(AgentGenerationTest, ARuntimeThatCannotBeStoppedKeepsTheLiveBundle) {
  Library(2);
  ASSERT_TRUE(Pass());
  const auto tree = Tree();
  ASSERT_FALSE(SetAgentRuntimeCreated(binding_.Origin, binding_.PrincipalID, host_, true));
  EditManifest([](auto& m) { m.ETag = "\"manifest-2\""; });
  Docs().Put("doc-0", "# Doc 0\n\nchanged\n", 2, "lin_doc-0");
  auto once = Pass([](const base::Context&, const PrincipalBinding&) {
    return base::Error::New("principal runtime controller is unavailable");
  });
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().Message(),
            "stop agent runtime before generation publication: principal runtime controller is unavailable");
  EXPECT_EQ(Tree(), tree);
  auto j = Journal();
  ASSERT_TRUE(j) << "the sealed stage waits for the next pass";
}

TEST_F(AgentGenerationTest, AManifestThatDemandsRetirementBlocks) {
  Library(1);
  ASSERT_TRUE(Pass());
  // A retained placement outside every authoritative section demands an
  // authoritative generation.
  EditManifest([](auto& m) {
    m.ETag = "\"manifest-2\"";
    m.Rows.clear();
    m.Sections = directDocsNotAuthoritative("partial");
  });
  ASSERT_NO_FATAL_FAILURE(
      ExpectIncompletePass("agent sync manifest is incomplete: retained placements require an authoritative generation"));
  EXPECT_TRUE(AuthorityPending());
}

TEST_F(AgentGenerationTest, ReplacementAdmissionRefusals) {
  // Each change is made once the first document is written, before the
  // stage is measured again (afterFirstWrite) or once that write is
  // committed (afterCommit).
  struct Case {
    const char* name;
    std::function<void(const std::string& stageDocs)> afterFirstWrite;
    std::function<void(const std::string& stageDocs)> afterCommit;
    std::string want;
  } cases[] = {
      {"too little free space",
       [this](const std::string&) { free_ = (int64_t{1} << 30) + (int64_t{200} << 20); }, nullptr,
       "write staged placement pl_1: insufficient free-space reserve for refreshed agent projection"},
      {"the stage one byte short of its quota",
       [](const std::string& docs) {
         auto used = safeAgentTreeUsage(docs, kAgentGenerationMaxBytes, kAgentGenerationMaxFiles);
         ASSERT_TRUE(used) << used.error().Message();
         int fd = ::open(fp::Join(docs, "ballast.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::ftruncate(fd, kAgentGenerationMaxBytes - used->Bytes - 1), 0);
         ::close(fd);
       },
       nullptr, "write staged placement pl_1: agent generation refreshed projection exceeds byte quota"},
      {"a symlink at the next target", nullptr,
       [](const std::string& docs) {
         ASSERT_FALSE(base::Symlink("/etc/hostname", fp::Join(docs, "My Files/Doc 1.md")));
       },
       "write staged placement pl_1: managed path refuses symlink: "},
      {"a directory at the next target", nullptr,
       [](const std::string& docs) { ASSERT_FALSE(base::MkdirAll(fp::Join(docs, "My Files/Doc 1.md"), 0700)); },
       "write staged placement pl_1: managed path target is not a regular file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library(2);
    free_ = int64_t{64} << 30;
    (void)discardAgentGenerationJournal(host_, binding_);
    int calls = 0;
    std::string stageDocs;
    base::ScopedOverride<base::Result<projectionWriteResult>(const base::Context&, syncPass&, const projectionWrite&)>
        hooked(writeStagedAgentProjection,
               [&](const base::Context& ctx, syncPass& pass, const projectionWrite& w)
                   -> base::Result<projectionWriteResult> {
                 auto r = writeProjection(ctx, pass, w);
                 stageDocs = pass.cfg.Root;
                 if (++calls == 1 && c.afterFirstWrite) c.afterFirstWrite(pass.cfg.Root);
                 return r;
               });
    bool changed = false;
    base::ScopedOverride<base::Error(int)> saved(Fsync, [&](int fd) {
      base::Error err = base::Fsync(fd);
      // The first journal save after the first write is its commit.
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      char target[4096];
      const ssize_t n = ::readlink(link, target, sizeof target - 1);
      const std::string name = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
      if (calls == 1 && !changed && c.afterCommit && name.find("pending-generation.") != std::string::npos) {
        changed = true;
        c.afterCommit(stageDocs);
      }
      return err;
    });
    auto once = Pass();
    ASSERT_FALSE(once) << c.name;
    EXPECT_TRUE(once.error().Message().starts_with(c.want)) << c.name << ": " << once.error().Message();
    EXPECT_EQ(calls, 1) << c.name << ": nothing of the refused document was written";
    auto j = Journal();
    ASSERT_TRUE(j) << c.name;
    EXPECT_TRUE(j->InProgress.empty()) << c.name << ": the refusal comes before the write intent";
  }
}

// The finalization's own files tip the stage over its quota at the seal:
// the generation is discarded and its reservation released, the live
// bundle stays and no runtime is stopped.
TEST_F(AgentGenerationTest, ASealAboveTheQuotaDiscardsTheGenerationWithoutAStop) {
  Library(2);
  ASSERT_TRUE(Pass());
  const auto tree = Tree();
  ASSERT_FALSE(SetAgentRuntimeCreated(binding_.Origin, binding_.PrincipalID, host_, true));
  EditManifest([](auto& m) { m.ETag = "\"manifest-2\""; });
  Docs().Put("doc-0", "# Doc 0\n\nchanged\n", 2, "lin_doc-0");
  std::string stage;
  base::ScopedOverride<base::Result<projectionWriteResult>(const base::Context&, syncPass&, const projectionWrite&)>
      hooked(writeStagedAgentProjection,
             [&](const base::Context& ctx, syncPass& pass, const projectionWrite& w) -> base::Result<projectionWriteResult> {
               stage = fp::Dir(pass.cfg.Root);
               return writeProjection(ctx, pass, w);
             });
  // Once the stage was measured for its finalization: a file past 512 MiB
  // appears beside its docs.
  bool planted = false;
  base::ScopedOverride<base::Error(int, const std::string&, int, const std::string&, base::RenameMode)> rename(
      RenameAt2, [&](int fd, const std::string& from, int tfd, const std::string& to, base::RenameMode mode) {
        if (!planted && !stage.empty() && to.ends_with("agent-manifest-etag")) {
          planted = true;
          int b = ::open(fp::Join(stage, "ballast.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          EXPECT_GE(b, 0);
          EXPECT_EQ(::ftruncate(b, kAgentGenerationMaxBytes + 1), 0);
          ::close(b);
        }
        return base::RenameAt2(fd, from, tfd, to, mode);
      });
  int stops = 0;
  auto once = Pass([&](const base::Context&, const PrincipalBinding&) {
    ++stops;
    return base::Error();
  });
  ASSERT_TRUE(planted);
  ASSERT_FALSE(once);
  EXPECT_TRUE(base::Is(once.error(), errAgentGenerationQuotaExceeded)) << once.error().Message();
  EXPECT_NE(once.error().Message().find("final agent generation exceeds per-principal quota"), std::string::npos)
      << once.error().Message();
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(Tree(), tree);
  EXPECT_TRUE(AgentGenerationReadyForBinding(host_, binding_).value_or(false));
  EXPECT_FALSE(Journal());
  EXPECT_FALSE(base::Lstat(stage)) << "the stage is gone";
  auto reservation = agentGenerationAdmissionPath(host_, binding_);
  ASSERT_TRUE(reservation);
  EXPECT_FALSE(base::Lstat(*reservation));
}

// The stage may come without a root marker (a live bundle that lost it);
// by the finalization it must have one.
TEST_F(AgentGenerationTest, TheRootMarkerMayBeMissingAtTheBootstrapNotAtTheFinalization) {
  Library(2);
  ASSERT_TRUE(Pass());
  const std::string marker = fp::Join(binding_.Root, ".pellmor-sync-root.json");
  ASSERT_TRUE(base::Lstat(marker));
  const auto tree = Tree();
  EditManifest([](auto& m) { m.ETag = "\"manifest-2\""; });
  Docs().Put("doc-0", "# Doc 0\n\nchanged\n", 2, "lin_doc-0");
  {
    // Removed from the stage while its last document is written.
    int calls = 0;
    base::ScopedOverride<base::Result<projectionWriteResult>(const base::Context&, syncPass&, const projectionWrite&)>
        hooked(writeStagedAgentProjection,
               [&](const base::Context& ctx, syncPass& pass, const projectionWrite& w)
                   -> base::Result<projectionWriteResult> {
                 auto r = writeProjection(ctx, pass, w);
                 if (++calls == 1) {
                   EXPECT_FALSE(base::Unlink(fp::Join(pass.cfg.Root, ".pellmor-sync-root.json")));
                 }
                 return r;
               });
    auto once = Pass();
    ASSERT_FALSE(once);
    EXPECT_TRUE(base::Is(once.error(), base::ErrNotExist)) << once.error().Message();
    EXPECT_NE(once.error().Message().find(".pellmor-sync-root.json"), std::string::npos) << once.error().Message();
    EXPECT_EQ(Tree(), tree);
  }
  // Without a marker in the live bundle, the next generation starts from a
  // stage without one, and writes one of its own.
  (void)discardAgentGenerationJournal(host_, binding_);
  ASSERT_FALSE(base::Unlink(marker));
  auto once = Pass();
  ASSERT_TRUE(once) << once.error().Message();
  nlohmann::json written;
  ASSERT_FALSE(readJSON(marker, written));
  EXPECT_EQ(written.value("state_home_id", ""), base::SHA256Hex(StatePaths().Home));
  EXPECT_NE(Tree()["My Files/Doc 0.md"].find("changed"), std::string::npos);
}

// An agent's edit whose write-back the service defers: the pass ends with
// the deferral before it asks for a manifest; with the authority in doubt
// it goes on, and the edit is kept.
TEST_F(AgentGenerationTest, ADeferredWriteBackWaitsUnlessTheAuthorityIsPending) {
  Library(1);
  ASSERT_TRUE(Pass());
  const std::string file = fp::Join(binding_.Root, "My Files/Doc 0.md");
  auto data = base::ReadFile(file);
  ASSERT_TRUE(data);
  ASSERT_FALSE(atomicWriteFile(file, *data + "agent edit\n", 0644));
  svc_->ScriptAnswer("PATCH /docs/doc-0", pellmorbus::testing::FakeHTTPResponse{503, {{"Retry-After", "600"}}, "{}"});
  const size_t manifests = Requests("/bundles/me");
  auto once = Pass();
  ASSERT_FALSE(once);
  EXPECT_TRUE(base::Is(once.error(), errAgentDirtyWritebackDeferred)) << once.error().Message();
  EXPECT_EQ(Requests("/bundles/me"), manifests) << "no manifest request";
  EXPECT_NE(base::ReadFile(file).value_or("").find("agent edit"), std::string::npos);
  auto journal = readSnapshotPushJournal("pl_0", StatePaths());
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->found) << "the write-back waits in its journal";

  ASSERT_FALSE(SetAgentGenerationAuthorityPending(binding_.Origin, binding_.PrincipalID, host_, true));
  auto next = Pass();
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_GT(Requests("/bundles/me"), manifests);
  EXPECT_FALSE(AuthorityPending());
  const std::string live = base::ReadFile(file).value_or("");
  auto kept = readSnapshotPushJournal("pl_0", StatePaths());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(live.find("agent edit") != std::string::npos || kept->found)
      << "the edit is neither in the file nor waiting to be sent:\n" << live;
}

// A placement the manifest does not list, in a section it does not cover
// with authority, keeps its path: the new rows are placed around it. One
// of "retired-ferlins-brains" is never retained.
TEST_F(AgentGenerationTest, ARetainedPlacementKeepsItsPathFromNewRows) {
  Library(1);
  ASSERT_TRUE(Pass());
  auto lock = acquireSyncLockContext(base::Background(), StatePaths());
  ASSERT_TRUE(lock) << lock.error().Message();
  auto store = openSyncState(base::Background(), StatePaths());
  ASSERT_TRUE(store) << store.error().Message();
  auto live = (*store)->listPlacements(base::Background());
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 1u);
  const std::string taken = live->front().Path;
  auto fetched = FetchAgentManifest(base::Background(), *client_, secret_, "", binding_);
  ASSERT_TRUE(fetched && fetched->Manifest) << (fetched ? "no manifest" : fetched.error().Message());
  AgentManifest manifest = *fetched->Manifest;
  bool listedSection = false;
  for (auto& sec : manifest.CoveredSections) {
    if (sec.ID != "library-grants") continue;
    sec.Authoritative = false;
    sec.Reason = "partial";
    listedSection = true;
  }
  if (!listedSection) {
    manifest.CoveredSections.push_back({.ID = "library-grants", .Authoritative = false, .Reason = "partial"});
  }
  agentGenerationInputs in{.Lock = &*lock,
                           .Client = client_.get(),
                           .Host = host_,
                           .State = StatePaths(),
                           .Binding = binding_,
                           .Profile = profile_,
                           .Cfg = agentGenerationConfig(binding_)};
  for (const auto& [section, retained] :
       std::vector<std::pair<std::string, bool>>{{"library-grants", true}, {"retired-ferlins-brains", false}}) {
    SCOPED_TRACE(section);
    std::vector<placementMeta> placements = *live;
    placements.push_back({.VisibleInstanceID = "pl_old", .Slug = "old", .Section = section, .AccessRole = "editor",
                          .Path = taken, .CanonicalPath = taken});
    auto plan = planAgentGeneration(base::Background(), in, **store, manifest, placements);
    ASSERT_TRUE(plan) << plan.error().Message();
    ASSERT_EQ(plan->Journal.Items.size(), 1u);
    if (retained) {
      EXPECT_NE(plan->Journal.Items[0].Target, taken);
      EXPECT_EQ(fp::Dir(plan->Journal.Items[0].Target), fp::Dir(taken));
    } else {
      EXPECT_EQ(plan->Journal.Items[0].Target, taken);
    }
    plan->Budget->Release();
    ASSERT_FALSE(discardAgentGenerationJournal(host_, binding_));
  }
  EXPECT_FALSE((*store)->Close());
}

TEST_F(AgentGenerationTest, AMigrationBaselineThatAsksTwiceForAFreshManifestBlocks) {
  Library(2);
  ASSERT_TRUE(Pass());
  EditManifest([](FakeAgentManifest& m) {
    m.ETag = "\"manifest-2\"";
    m.Rows.pop_back();
    m.Sections = directDocsNotAuthoritative("migration_baseline");
  });
  const size_t manifests = Requests("/bundles/me");
  ASSERT_NO_FATAL_FAILURE(
      ExpectIncompletePass("agent sync manifest is incomplete\ndirect-document mirror repair did not converge"));
  EXPECT_EQ(Requests("/bundles/me"), manifests + 2) << "one fresh manifest between the two checks";
  EXPECT_TRUE(AuthorityPending());
}

TEST_F(AgentGenerationTest, ACancellationBetweenStagedWritesLeavesNoItemInProgress) {
  Library(3);
  base::CancelContext cancel = base::WithCancel(base::Background());
  int calls = 0;
  base::ScopedOverride<base::Result<projectionWriteResult>(const base::Context&, syncPass&, const projectionWrite&)>
      hooked(writeStagedAgentProjection,
             [&](const base::Context& ctx, syncPass& pass, const projectionWrite& w) -> base::Result<projectionWriteResult> {
               EXPECT_FALSE(ctx.Done()) << "a staged write that has begun does not see the cancellation";
               if (++calls == 1) cancel.cancel();
               return writeProjection(ctx, pass, w);
             });
  auto once = onceAgentBinding(cancel.ctx, client_, nullptr, nullptr, host_, binding_, profile_);
  ASSERT_FALSE(once);
  EXPECT_TRUE(base::Is(once.error(), base::ErrCanceled)) << once.error().Message();
  EXPECT_EQ(calls, 1);
  auto j = Journal();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->InProgress.empty());
  EXPECT_TRUE(j->Items[0].Committed);
  // The next pass resumes and publishes.
  auto next = Pass();
  ASSERT_TRUE(next) << next.error().Message();
}

TEST_F(AgentGenerationTest, ALogoutWithAStageReadyJournalRemovesTheStageTheJournalAndTheReservation) {
  Library(2);
  {
    base::ScopedOverride<base::Result<projectionWriteResult>(const base::Context&, syncPass&, const projectionWrite&)>
        failing(writeStagedAgentProjection,
                [](const base::Context&, syncPass&, const projectionWrite&) -> base::Result<projectionWriteResult> {
                  return std::unexpected(base::Error::New("disk went away"));
                });
    ASSERT_FALSE(Pass());
  }
  auto j = Journal();
  ASSERT_TRUE(j && j->StageReady);
  auto reservation = agentGenerationAdmissionPath(host_, binding_);
  ASSERT_TRUE(reservation);
  ASSERT_TRUE(base::Lstat(*reservation)) << "the stage-ready journal owns the reservation";
  AgentRuntimeStopFunc stop = [](const base::Context&, bool, const PrincipalBinding&) { return base::Error(); };
  auto out = logoutAgentBindingWithLifecycle(base::Background(), false, false, false, stop, host_, binding_);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(base::Lstat(j->StageBundle));
  EXPECT_FALSE(Journal());
  EXPECT_FALSE(base::Lstat(*reservation));
}

// A whole pass in the probe, killed at a growing step each time: every run
// resumes what the killed one left, and the last one completes.
TEST_F(AgentGenerationTest, APassKilledAtItsDurableStepsResumesToOnePublishedGeneration) {
  Docs().Put("shared", "# Shared\n", 1, "lin_s");
  Docs().Put("solo", "# Solo\n", 1, "lin_solo");
  Docs().SetAccess("solo", "viewer", true);
  FakeAgentManifest m;
  for (int i = 0; i < 2; ++i) {
    m.Rows.push_back(FakeManifestRowFor("pl_s" + std::to_string(i), "shared"));
    m.Rows.back().Name = "Shared " + std::to_string(i);
  }
  m.Rows.push_back(FakeManifestRowFor("pl_solo", "solo", "direct-share", "viewer"));
  m.Rows.back().ReadOnly = true;
  m.Rows.back().Name = "Solo";
  Docs().SetManifest(std::string(kGenAgent), m);
  auto probe = [&](long crashAt) {
    std::vector<std::string> args = {"--home", host_.Home, "--root", P("user/Pellmor Docs Agents"), "--op",
                                     "agent-once", "--profile", "acme.alpha", "--crash-at", std::to_string(crashAt)};
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_SYNC_PROBE, args, {}, P("probe.out"), P("probe.err"));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::string err = base::ReadFile(P("probe.err")).value_or("");
    // A stage killed inside its bootstrap may hold files of that bootstrap
    // that no checkpoint covers: the next pass discards it and says so, and
    // the pass after it builds a new one.
    const bool discarded =
        code == 1 && err.starts_with("pellmor-sync-probe: agent-once: discard invalid stage-ready agent generation");
    EXPECT_TRUE(code == 0 || code == 75 || discarded) << err;
    return code;
  };
  int kills = 0;
  // Full sweep on request; by default the steps 1, 2, 4, 8, ... of each
  // resumed pass.
  const bool full = std::getenv("PELLMOR_IO_FULL_CRASH_SWEEP") != nullptr;
  for (long k = 1;; k = full ? k + 1 : k * 2) {
    ASSERT_LT(k, 100000) << "the pass never completed";
    if (probe(k) == 0) break;
    ++kills;
  }
  EXPECT_GE(kills, 5);
  EXPECT_FALSE(Journal()) << "no journal is left";
  auto layout = AgentBindingLayout(binding_.Origin, binding_.PrincipalID, host_);
  ASSERT_TRUE(layout);
  nlohmann::json record;
  ASSERT_FALSE(readJSON(layout->GenerationPath, record));
  EXPECT_EQ(base::TrimSpace(base::ReadFile(fp::Join(StatePaths().Home, "sync/.publication-proof")).value_or("")),
            record.value("publication_proof", "?"));
  EXPECT_TRUE(AgentGenerationReadyForBinding(host_, binding_).value_or(false));
  auto tree = Tree();
  EXPECT_TRUE(tree["My Files/Shared 0.md"].starts_with("644:")) << tree["My Files/Shared 0.md"];
  EXPECT_TRUE(tree["My Files/Shared 1.md"].ends_with("\n# Shared\n"));
  EXPECT_TRUE(tree["My Files/Solo.md"].starts_with("444:")) << tree["My Files/Solo.md"];
  EXPECT_EQ(tree.size(), 3u + 5u);
  // Beside the live bundle only the previous generation is left (at the
  // stage path, recorded as retired).
  auto beside = base::ReadDir(fp::Dir(Live()));
  ASSERT_TRUE(beside);
  int stages = 0;
  for (const auto& e : *beside) stages += e.name.starts_with(".generation-") ? 1 : 0;
  EXPECT_LE(stages, 1);
  // The next pass finds the manifest unchanged.
  auto again = Pass();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->SnapshotID.empty());
}

// The sealed tree is projected from what the live one holds: a library
// close to the file bound publishes again (its documents replace their
// files), and one that would pass it is refused before any document is
// downloaded. The bound is 10,000 files; here it is lowered to 1,000 so the
// live bundle reaches it with a tenth of the files.
TEST_F(AgentGenerationTest, TheFileBoundCountsTheSealedTreeBeforeAnyDownload) {
  EXPECT_EQ(agentGenerationMaxFiles(), 10000);
  constexpr int64_t kBound = 1000;
  base::ScopedOverride<int64_t()> bound(agentGenerationMaxFiles, [] { return kBound; });
  // Every file of a bundle is synced; counting them is enough here.
  base::ScopedOverride<base::Error(int)> fsync(Fsync, [](int) { return base::Error(); });
  PlacedLibrary(30, 1);  // 36 placements
  auto first = Pass();
  ASSERT_TRUE(first) << first.error().Message();
  // Files the agent keeps beside its documents bring the live bundle to 200
  // files below the bound: with six files charged for every placement the
  // next generation would not fit.
  auto live = safeAgentTreeUsage(Live(), 1LL << 30, kBound);
  ASSERT_TRUE(live) << live.error().Message();
  const int64_t filler = kBound - 200 - live->Files;
  ASSERT_GT(filler, 0);
  const std::string notes = fp::Join(binding_.Root, "notes");
  for (int64_t i = 0; i < filler; ++i) ASSERT_NO_FATAL_FAILURE(Note(fp::Join(notes, "d" + std::to_string(i / 100)), i));
  // One document changed: the next generation publishes.
  Docs().Put("doc-7", DocText(7, 2), 2, "lin_doc-7");
  EditManifest([](FakeAgentManifest& m) {
    m.SnapshotID = "snap_agent_2";
    m.ETag = "\"manifest-2\"";
  });
  auto second = Pass();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->SnapshotID, "snap_agent_2");
  EXPECT_TRUE(Tree()["My Files/Doc 7.md"].ends_with("\n" + DocText(7, 2)));
  // Up to 10 files below the bound and two new documents: refused, before
  // any download and before anything is cloned.
  auto now = safeAgentTreeUsage(Live(), 1LL << 30, kBound);
  ASSERT_TRUE(now) << now.error().Message();
  for (int64_t i = now->Files; i < kBound - 10; ++i) ASSERT_NO_FATAL_FAILURE(Note(fp::Join(notes, "more"), i));
  Docs().Put("extra-0", "# Extra\n", 1, "lin_extra-0");
  Docs().Put("extra-1", "# Extra\n", 1, "lin_extra-1");
  EditManifest([](FakeAgentManifest& m) {
    m.SnapshotID = "snap_agent_3";
    m.ETag = "\"manifest-3\"";
    for (const char* slug : {"extra-0", "extra-1"}) {
      m.Rows.push_back(FakeManifestRowFor(std::string("pl_") + slug, slug));
      m.Rows.back().Name = slug;
    }
  });
  const size_t fetches = Requests("/docs/");
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : base::ReadDir(fp::Dir(Live())).value_or(std::vector<base::DirEntry>{})) out.insert(e.name);
    return out;
  };
  const std::set<std::string> beside = names();
  auto refused = Pass();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), errAgentGenerationQuotaExceeded)) << refused.error().Message();
  EXPECT_EQ(refused.error().Message(),
            "agent generation quota exceeded: projected sealed generation has more than 1000 files");
  EXPECT_EQ(Requests("/docs/"), fetches) << "nothing was downloaded";
  EXPECT_FALSE(Journal());
  EXPECT_EQ(names(), beside) << "no stage was cloned";
}

// The walks of a generation's trees (the stage's documents and state, its
// seal's measure, the clone, a retired generation's documents and what
// retention keeps) are held to the generation's own file bound, whatever it
// is, so a tree the bound admits is always walked: with the bound raised
// above 10,000 files, a live bundle of more files than that publishes again
// with one changed document, and the next pass reconciles the generation it
// retired.
TEST_F(AgentGenerationTest, EveryWalkOfAGenerationFollowsItsFileBound) {
  constexpr int64_t kBound = 10600;
  base::ScopedOverride<int64_t()> bound(agentGenerationMaxFiles, [] { return kBound; });
  base::ScopedOverride<base::Error(int)> fsync(Fsync, [](int) { return base::Error(); });
  PlacedLibrary(10, 1);
  ASSERT_TRUE(Pass());
  auto live = safeAgentTreeUsage(Live(), 1LL << 30, kBound);
  ASSERT_TRUE(live) << live.error().Message();
  const int64_t files = 10300;
  const std::string notes = fp::Join(binding_.Root, "notes");
  for (int64_t i = live->Files; i < files; ++i) {
    ASSERT_NO_FATAL_FAILURE(Note(fp::Join(notes, "d" + std::to_string(i / 500)), i));
  }
  Docs().Put("doc-7", DocText(7, 2), 2, "lin_doc-7");
  EditManifest([](FakeAgentManifest& m) {
    m.SnapshotID = "snap_agent_2";
    m.ETag = "\"manifest-2\"";
  });
  auto second = Pass();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->SnapshotID, "snap_agent_2");
  EXPECT_TRUE(base::ReadFile(fp::Join(binding_.Root, "My Files/Doc 7.md")).value_or("").ends_with("\n" + DocText(7, 2)));
  auto now = safeAgentTreeUsage(Live(), 1LL << 30, kBound);
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_GE(now->Files, files);
  EXPECT_EQ(base::ReadFile(fp::Join(notes, "d20/10299.txt")).value_or(""), "n");
  // The same pass again: unchanged, after reconciling the generation the
  // last one retired.
  auto again = Pass();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->SnapshotID.empty());
  EXPECT_FALSE(Journal());
}

// What retention keeps of the retired generations fits together within
// one generation's bounds, besides the count: with the bound lowered to
// 1,000 files and generations of about 400, an unedited library published
// five times keeps two retired generations (the newest and the one that
// still fits), on disk and in the index, and no conflict.
TEST_F(AgentGenerationTest, RetainedGenerationsFitTogetherWithinOneGenerationsBound) {
  constexpr int64_t kBound = 1000;
  base::ScopedOverride<int64_t()> bound(agentGenerationMaxFiles, [] { return kBound; });
  base::ScopedOverride<base::Error(int)> fsync(Fsync, [](int) { return base::Error(); });
  PlacedLibrary(5, 1);
  ASSERT_TRUE(Pass());
  auto live = safeAgentTreeUsage(Live(), 1LL << 30, kBound);
  ASSERT_TRUE(live) << live.error().Message();
  for (int64_t i = live->Files; i < 400; ++i) ASSERT_NO_FATAL_FAILURE(Note(fp::Join(binding_.Root, "notes"), i));
  for (int k = 2; k <= 6; ++k) {
    SCOPED_TRACE(k);
    EditManifest([k](FakeAgentManifest& m) {
      m.SnapshotID = "snap_agent_" + std::to_string(k);
      m.ETag = "\"manifest-" + std::to_string(k) + "\"";
    });
    auto once = Pass();
    ASSERT_TRUE(once) << once.error().Message();
    ASSERT_EQ(once->SnapshotID, "snap_agent_" + std::to_string(k));
  }
  auto again = Pass();  // unchanged: retention alone
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(again->SnapshotID.empty());
  auto dir = retiredAgentGenerationDir(host_, binding_);
  ASSERT_TRUE(dir);
  std::set<std::string> indexed;
  int64_t files = 0;
  for (const auto& e : base::ReadDir(*dir).value_or(std::vector<base::DirEntry>{})) {
    auto raw = base::ReadFile(fp::Join(*dir, e.name));
    ASSERT_TRUE(raw) << e.name;
    auto record = decodeRetiredAgentGenerationRecord(*raw);
    ASSERT_TRUE(record) << e.name;
    indexed.insert(fp::Base(record->Path));
    auto used = safeAgentTreeUsage(record->Path, 1LL << 30, kBound);
    ASSERT_TRUE(used) << record->Path << ": " << used.error().Message();
    EXPECT_GE(used->Files, 400) << record->Path;
    files += used->Files;
  }
  std::set<std::string> beside;
  for (const auto& e : base::ReadDir(fp::Dir(Live())).value_or(std::vector<base::DirEntry>{})) {
    if (e.name.starts_with(".retired-") || e.name.starts_with(".generation-")) beside.insert(e.name);
  }
  EXPECT_EQ(indexed.size(), 2u);
  EXPECT_LE(files, kBound);
  EXPECT_EQ(beside, indexed) << "what the index dropped is gone from disk";
  auto state = openSyncStateWithRecoveryReconcile(base::Background(), true, StatePaths());
  ASSERT_TRUE(state) << state.error().Message();
  auto pending = (*state)->listRecoveries(base::Background(), false);
  (void)(*state)->Close();
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_TRUE(pending->empty()) << "no conflict from an unedited library";
}

// A journal as the previous forms of the journal left it mid-commit: one
// whole file and no log, in the current version and in version 3 (whose
// digest took every checkpoint record in turn). The next pass resumes it
// from where it stood and publishes the same tree.
TEST_F(AgentGenerationTest, AJournalInItsFormerWholeFileFormIsResumed) {
  for (const int version : {kAgentGenerationJournalVersion, kAgentGenerationJournalFormerVersion}) {
    SCOPED_TRACE(version);
    const int v = version == kAgentGenerationJournalVersion ? 1 : 2;
    PlacedLibrary(12, v);
    int writes = 0;
    {
      base::ScopedOverride<base::Result<projectionWriteResult>(const base::Context&, syncPass&, const projectionWrite&)>
          failing(writeStagedAgentProjection,
                  [&](const base::Context& ctx, syncPass& pass, const projectionWrite& w)
                      -> base::Result<projectionWriteResult> {
                    if (++writes > 8) return std::unexpected(base::Error::New("disk went away"));
                    return writeProjection(ctx, pass, w);
                  });
      ASSERT_FALSE(Pass());
    }
    auto j = Journal();
    ASSERT_TRUE(j && j->StageReady);
    size_t committed = 0;
    for (const auto& it : j->Items) committed += it.Committed ? 1 : 0;
    ASSERT_GE(committed, 4u);
    // Rewritten as the former version wrote it.
    j->Version = version;
    if (version == kAgentGenerationJournalFormerVersion) {
      j->Integrity.CursorDigest = agentGenerationIntegrityCursorDigestV3(*j);
    }
    auto path = agentGenerationJournalPath(host_, binding_);
    ASSERT_TRUE(path);
    ASSERT_FALSE(atomicWriteFile(*path, encodeAgentGenerationJournal(*j), 0600));
    (void)base::Unlink(fp::Join(fp::Dir(*path), "pending-generation.log"));
    forgetAgentGenerationJournal(host_, binding_);
    auto fetchesOf = [&](const std::string& slug) {
      size_t n = 0;
      for (const auto& r : Docs().Requests()) n += r.Target.starts_with("/docs/" + slug + "?") ? 1 : 0;
      return n;
    };
    const size_t doc1 = fetchesOf("doc-1");
    auto resumed = Pass();
    ASSERT_TRUE(resumed) << resumed.error().Message();
    EXPECT_EQ(resumed->SnapshotID, "snap_agent_" + std::to_string(v));
    // Resumed, not planned again: a committed document is fetched only by
    // the commit's last check.
    EXPECT_EQ(fetchesOf("doc-1") - doc1, 1u);
    ExpectPlacedLibrary(12, v);
    EXPECT_FALSE(Journal());
  }
}

// A pass killed in the middle of its commit leaves its journal; rewritten
// in the former version's form (version 3, one whole file), the next
// process resumes it without fetching the committed documents again and
// publishes the tree an uninterrupted run publishes.
TEST_F(AgentGenerationTest, AKilledCommitsJournalInTheFormerVersionIsResumedByTheNextProcess) {
  PlacedLibrary(12, 1);
  auto probe = [&](long crashAt) {
    std::vector<std::string> args = {"--home", host_.Home, "--root", P("user/Pellmor Docs Agents"), "--op",
                                     "agent-once", "--profile", "acme.alpha", "--no-flush"};
    if (crashAt > 0) args.insert(args.end(), {"--crash-at", std::to_string(crashAt)});
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_SYNC_PROBE, args, {}, P("probe.out"), P("probe.err"));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string out = base::ReadFile(P("probe.out")).value_or("");
    long steps = 0;
    if (auto at = out.rfind("ok "); at != std::string::npos) steps = std::atol(out.c_str() + at + 3);
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, steps};
  };
  auto [code, steps] = probe(0);
  ASSERT_EQ(code, 0) << base::ReadFile(P("probe.err")).value_or("");
  PlacedLibrary(12, 2);
  // Killed at a step past the middle that leaves items committed and a
  // stage that can be resumed (a kill inside a staged write may leave one
  // that cannot, which the next pass discards).
  std::optional<agentGenerationJournal> j;
  int v = 2;
  for (long at = steps / 2, tries = 0; tries < 40 && !j; ++at, ++tries) {
    SCOPED_TRACE(at);
    if (probe(at).first == 0) {  // done before the step: another round
      PlacedLibrary(12, ++v);
      at = steps / 2;
      continue;
    }
    forgetAgentGenerationJournal(host_, binding_);
    auto left = Journal();
    size_t committed = 0;
    for (const auto& it : left ? left->Items : std::vector<agentGenerationItem>{}) committed += it.Committed;
    if (left && left->StageReady && left->PublishPhase.empty() && committed >= 2 &&
        !validateAgentGenerationStageForResume(base::Background(), *left)) {
      j = std::move(left);
    }
  }
  ASSERT_TRUE(j) << "no kill left a commit under way";
  j->Version = kAgentGenerationJournalFormerVersion;
  j->Integrity.CursorDigest = agentGenerationIntegrityCursorDigestV3(*j);
  auto path = agentGenerationJournalPath(host_, binding_);
  ASSERT_TRUE(path);
  ASSERT_FALSE(atomicWriteFile(*path, encodeAgentGenerationJournal(*j), 0600));
  (void)base::Unlink(fp::Join(fp::Dir(*path), "pending-generation.log"));
  // A committed document placed once is fetched only by the commit's last
  // check (a new plan would fetch it first).
  std::string slug;
  for (const auto& it : j->Items) {
    if (it.Committed && it.Row.DocSlug != "doc-0" && it.Row.DocSlug != "doc-10") slug = it.Row.DocSlug;
  }
  ASSERT_FALSE(slug.empty());
  auto fetchesOf = [&] {
    size_t n = 0;
    for (const auto& r : Docs().Requests()) n += r.Target.starts_with("/docs/" + slug + "?") ? 1 : 0;
    return n;
  };
  const size_t before = fetchesOf();
  ASSERT_EQ(probe(0).first, 0) << base::ReadFile(P("probe.err")).value_or("");
  EXPECT_EQ(fetchesOf() - before, 1u) << slug;
  ExpectPlacedLibrary(12, v);
  forgetAgentGenerationJournal(host_, binding_);
  EXPECT_FALSE(Journal());
}

// A pass killed inside a staged write, before the write renames its
// temporary file over its target (the write's log line already appended to
// the stage's log), is resumed by the next process: the unfinished
// temporary file goes, no committed document is fetched again, and the tree
// is the one an uninterrupted run publishes, with no temporary file left.
// A temporary file of another name, or a log that changed other than by
// growing, still makes the next pass discard the stage.
TEST_F(AgentGenerationTest, AKillInsideAStagedWriteIsResumedWithoutFetchingAgain) {
  PlacedLibrary(12, 1);
  auto probe = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--home", host_.Home, "--root", P("user/Pellmor Docs Agents"), "--op",
                                     "agent-once", "--profile", "acme.alpha", "--no-flush"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_SYNC_PROBE, args, {}, P("probe.out"), P("probe.err"));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto stateTemps = [](const std::string& bundle) {
    std::vector<std::string> temps;
    (void)walkRegularFilesBeneath(base::Background(), fp::Join(bundle, "state"), 1LL << 30, 100000,
                                  [&](const std::string& rel, int64_t) -> base::Error {
                                    if (fp::Base(rel).starts_with(".") && rel.ends_with(".tmp")) temps.push_back(rel);
                                    return base::Error();
                                  });
    return temps;
  };
  ASSERT_EQ(probe({}), 0) << base::ReadFile(P("probe.err")).value_or("");
  int v = 1;
  bool grownLog = false;
  // The kill falls at the rename of the k-th temporary file the stage's
  // writes make; spoil: what is done to the stage before the next pass.
  struct killCase {
    long temp;
    std::string spoil;
  };
  for (const killCase& c : std::vector<killCase>{{31, ""}, {41, ""}, {46, ""}, {31, "foreign temp"}, {31, "log rewritten"}}) {
    SCOPED_TRACE(std::to_string(c.temp) + " " + c.spoil);
    PlacedLibrary(12, ++v);
    ASSERT_EQ(probe({"--crash-at-temp", std::to_string(c.temp)}), 75) << base::ReadFile(P("probe.err")).value_or("");
    forgetAgentGenerationJournal(host_, binding_);
    auto j = Journal();
    ASSERT_TRUE(j && j->StageReady && j->MutationIntent && j->PublishPhase.empty());
    const std::vector<std::string> temps = stateTemps(j->StageBundle);
    ASSERT_EQ(temps.size(), 1u) << "the killed write left its temporary file";
    const std::string log = fp::Join(j->StageBundle, "state/logs/pellmord.jsonl");
    auto logged = j->Integrity.Controls.find("state/logs/pellmord.jsonl");
    ASSERT_TRUE(logged != j->Integrity.Controls.end());
    grownLog = grownLog || base::ReadFile(log).value_or("").size() > static_cast<size_t>(logged->second.Size);
    std::string slug;
    for (const auto& it : j->Items) {
      if (it.Committed && it.Row.DocSlug != "doc-0" && it.Row.DocSlug != "doc-10") slug = it.Row.DocSlug;
    }
    ASSERT_FALSE(slug.empty()) << temps[0];
    if (c.spoil == "foreign temp") {
      ASSERT_FALSE(atomicWriteFile(fp::Join(j->StageBundle, "state/sync/.other.json.7.tmp"), "{}", 0600));
    } else if (c.spoil == "log rewritten") {
      std::string text = base::ReadFile(log).value_or("");
      ASSERT_FALSE(text.empty());
      text[0] = text[0] == '{' ? '[' : '{';
      ASSERT_FALSE(atomicWriteFile(log, text, 0600));
    }
    auto fetchesOf = [&] {
      size_t n = 0;
      for (const auto& r : Docs().Requests()) n += r.Target.starts_with("/docs/" + slug + "?") ? 1 : 0;
      return n;
    };
    const size_t before = fetchesOf();
    const int code = probe({});
    const std::string err = base::ReadFile(P("probe.err")).value_or("");
    if (c.spoil.empty()) {
      ASSERT_EQ(code, 0) << err;
      // Resumed: the committed document is fetched only by the commit's
      // last check (a new plan would fetch it first).
      EXPECT_EQ(fetchesOf() - before, 1u) << slug;
    } else {
      // Discarded, the live generation untouched; the pass after plans anew.
      ASSERT_EQ(code, 1);
      EXPECT_TRUE(err.starts_with("pellmor-sync-probe: agent-once: discard invalid stage-ready agent generation"))
          << err;
      EXPECT_NE(err.find(c.spoil == "foreign temp" ? "state/sync/.other.json.7.tmp" : "state/logs/pellmord.jsonl"),
                std::string::npos)
          << err;
      ExpectPlacedLibrary(12, v - 1);
      ASSERT_EQ(probe({}), 0) << base::ReadFile(P("probe.err")).value_or("");
    }
    ExpectPlacedLibrary(12, v);
    EXPECT_TRUE(stateTemps(Live()).empty());
    forgetAgentGenerationJournal(host_, binding_);
    EXPECT_FALSE(Journal());
  }
  EXPECT_TRUE(grownLog) << "a kill fell after a write's log line";
}

// A generation killed at seeded random file steps, each time resumed by the
// next pass: it ends in the tree an uninterrupted run publishes. Twelve
// documents (fourteen placements) and six kills, one in each sixth of the
// steps, here; bench/agent_kill_loop.sh runs the same loop on 200 documents
// and more kills (PELLMOR_IO_KILL_LOOP_DOCS, PELLMOR_IO_KILL_LOOP_KILLS).
TEST_F(AgentGenerationTest, AGenerationKilledAtRandomStepsEndsInTheUninterruptedTree) {
  const char* docsEnv = std::getenv("PELLMOR_IO_KILL_LOOP_DOCS");
  const char* killsEnv = std::getenv("PELLMOR_IO_KILL_LOOP_KILLS");
  const int n = docsEnv ? std::atoi(docsEnv) : 12;
  const int kills = killsEnv ? std::atoi(killsEnv) : 6;
  PlacedLibrary(n, 1);
  // Of the kills that left a stage-ready journal, how many the next pass
  // resumed and how many it discarded.
  int resumes = 0, discards = 0;
  bool afterKill = false;
  std::string killedAt;
  auto probe = [&](long crashAt) -> std::pair<int, long> {
    std::vector<std::string> args = {"--home", host_.Home, "--root", P("user/Pellmor Docs Agents"), "--op",
                                     "agent-once", "--profile", "acme.alpha", "--no-flush"};
    if (crashAt > 0) args.insert(args.end(), {"--crash-at", std::to_string(crashAt)});
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_SYNC_PROBE, args, {}, P("probe.out"), P("probe.err"));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::string err = base::ReadFile(P("probe.err")).value_or("");
    const std::string out = base::ReadFile(P("probe.out")).value_or("");
    const bool discarded =
        code == 1 && err.starts_with("pellmor-sync-probe: agent-once: discard invalid stage-ready agent generation");
    EXPECT_TRUE(code == 0 || code == 75 || discarded) << err;
    if (afterKill) ++(discarded ? discards : resumes);
    if (afterKill && discarded) std::printf("killed with %s: %s", killedAt.c_str(), err.c_str());
    afterKill = false;
    if (code == 75) {
      forgetAgentGenerationJournal(host_, binding_);
      auto left = Journal();
      afterKill = left && left->StageReady;
      if (afterKill) {
        size_t committed = 0;
        for (const auto& it : left->Items) committed += it.Committed ? 1 : 0;
        killedAt = base::Sprintf("%d of %d placements committed, %s", committed, left->Items.size(),
                                 left->MutationIntent ? "a step under way" : "no step under way");
      }
    }
    long steps = 0;
    if (auto at = out.rfind("ok "); code == 0 && at != std::string::npos) steps = std::atol(out.c_str() + at + 3);
    return {code, steps};
  };
  // The first generation uninterrupted, counting its file steps.
  auto [code, steps] = probe(0);
  ASSERT_EQ(code, 0);
  ASSERT_GT(steps, 20);
  ExpectPlacedLibrary(n, 1);
  // The second one, with every document changed, killed again and again.
  PlacedLibrary(n, 2);
  // Kill k falls in the k-th of kills equal spans of the steps, at a seeded
  // point inside it, so a few kills still reach the start, the middle and
  // the end of a pass.
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  for (int k = 0; k < kills; ++k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const long from = k * steps / kills, to = std::max((k + 1) * steps / kills, from + 1);
    const long at = 1 + from + static_cast<long>((seed >> 33) % static_cast<uint64_t>(to - from));
    SCOPED_TRACE(at);
    if (probe(at).first == 0) {
      // Done before the step: the next manifest starts another round.
      PlacedLibrary(n, 3 + k);
    }
  }
  int rounds = 0;
  while (probe(0).first != 0) ASSERT_LT(++rounds, 3) << "the pass never completed";
  std::printf("kills leaving a stage: %d resumed, %d discarded\n", resumes, discards);
  auto last = Journal();
  EXPECT_FALSE(last) << "no journal is left";
  auto manifest = Docs().Get("doc-0");
  ASSERT_TRUE(manifest);
  ExpectPlacedLibrary(n, static_cast<int>(manifest->Revision));
  EXPECT_TRUE(AgentGenerationReadyForBinding(host_, binding_).value_or(false));
  int stages = 0;
  for (const auto& e : base::ReadDir(fp::Dir(Live())).value_or(std::vector<base::DirEntry>{})) {
    stages += e.name.starts_with(".generation-") ? 1 : 0;
  }
  EXPECT_LE(stages, static_cast<int>(kRetiredAgentGenerationsKept)) << "beside the live bundle only its history";
}

// A generation's stage is not flushed file by file while it is written: the
// finalization flushes it whole before it is sealed, so every file of the
// published bundle was flushed, each document once.
TEST_F(AgentGenerationTest, AStageIsFlushedWholeBeforeItsSealNotFileByFile) {
  PlacedLibrary(12, 1);
  std::map<std::string, int> flushed;  // by path within the bundle
  base::ScopedOverride<base::Error(int)> fsync(Fsync, [&](int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    for (const std::string& bundle : {Live() + "/", fp::Dir(Live()) + "/.generation-"}) {
      if (!path.starts_with(bundle)) continue;
      std::string rel = path.substr(bundle.size());
      if (bundle.ends_with(".generation-")) rel = rel.find('/') == std::string::npos ? "" : rel.substr(rel.find('/') + 1);
      if (!rel.empty()) ++flushed[rel];
    }
    return base::Fsync(fd);
  });
  auto first = Pass();
  ASSERT_TRUE(first) << first.error().Message();
  ExpectPlacedLibrary(12, 1);
  size_t documents = 0;
  ASSERT_FALSE(walkRegularFilesBeneath(base::Background(), Live(), 1LL << 30, 10000,
                                       [&](const std::string& rel, int64_t) -> base::Error {
                                         if (rel.ends_with("-wal") || rel.ends_with("-shm")) return base::Error();
                                         EXPECT_GE(flushed[rel], 1) << rel << " was never flushed";
                                         if (rel.starts_with("docs/My Files/")) {
                                           ++documents;
                                           EXPECT_EQ(flushed[rel], 1) << rel;
                                         }
                                         return base::Error();
                                       }));
  EXPECT_EQ(documents, 16u);  // doc-0 and doc-10 placed three times
  // Nor were they flushed under any other name (an install's stage file).
  int documentFlushes = 0;
  for (const auto& [rel, n] : flushed) documentFlushes += rel.starts_with("docs/My Files/") ? n : 0;
  EXPECT_EQ(documentFlushes, 16);
}

// A plan that stops part way (here a document the service cannot serve for
// a while; a pass deadline does the same) keeps what it downloaded: the
// next pass downloads only the rest, and publishes the same library.
TEST_F(AgentGenerationTest, APlanCutShortResumesWhereItStopped) {
  // What is kept and fetched again is the point here, not what reaches the
  // disk: the passes need not wait on it.
  base::ScopedOverride<base::Error(int)> fsync(Fsync, [](int) { return base::Error(); });
  PlacedLibrary(12, 1);
  Docs().Deny("doc-8", 503, "TEMPORARILY_UNAVAILABLE");
  auto cut = Pass();
  ASSERT_FALSE(cut);
  EXPECT_FALSE(Journal()) << "the plan never saved a journal";
  auto fetchesOf = [&](const std::string& slug) {
    size_t n = 0;
    for (const auto& r : Docs().Requests()) {
      n += r.Target.starts_with("/docs/" + slug + "?") || r.Target == "/docs/" + slug ? 1 : 0;
    }
    return n;
  };
  const size_t doc3 = fetchesOf("doc-3"), doc9 = fetchesOf("doc-9");
  ASSERT_EQ(doc3, 1u) << "the plan downloaded doc-3 before it stopped";
  ASSERT_EQ(doc9, 0u);
  Docs().Deny("doc-8", 0, "");
  auto resumed = Pass();
  ASSERT_TRUE(resumed) << resumed.error().Message();
  // doc-3 again only for the commit's last check; doc-9 for the plan and
  // that check.
  EXPECT_EQ(fetchesOf("doc-3") - doc3, 1u);
  EXPECT_EQ(fetchesOf("doc-9") - doc9, 2u);
  ExpectPlacedLibrary(12, 1);
  // A document changed since it was downloaded is downloaded again.
  PlacedLibrary(12, 2);
  Docs().Deny("doc-8", 503, "TEMPORARILY_UNAVAILABLE");
  ASSERT_FALSE(Pass());
  Docs().Put("doc-3", DocText(3, 3), 3, "lin_doc-3");
  Docs().Deny("doc-8", 0, "");
  auto changed = Pass();
  ASSERT_TRUE(changed) << changed.error().Message();
  auto tree = Tree();
  EXPECT_TRUE(tree["My Files/Doc 3.md"].ends_with("\n" + DocText(3, 3))) << tree["My Files/Doc 3.md"];
  EXPECT_TRUE(tree["My Files/Doc 4.md"].ends_with("\n" + DocText(4, 2))) << tree["My Files/Doc 4.md"];
}

}  // namespace
}  // namespace pellmorsync::detail
