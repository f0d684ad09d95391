/*
 * Exercises the generation journal: its encoding, validation, digest, saving, crash recovery,
 * stage checkpoints and mutation intents. Tests of a journal start from the valid two-item one the
 * fixture builds, edit it and then recompute the cursor digest, because validation compares that
 * digest with the journal's progress. Intents come from the real builder over paths in a stage
 * bundle. Rename, clock, file-read and free-disk seams are overridden for a limited scope, to look
 * at a save midway or to force a failure. Expected errors are mostly compared by their exact text,
 * so rewording a message means changing it here as well.
 */
#include "internal/pellmorsync/generation/agent_journal.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/authority.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/program.h"
#include "internal/testing/source_path.h"
#include "internal/testing/result.h"

namespace pellmorsync::detail {
namespace {

namespace fp = base::filepath;

// Supplies the binding's test journal and the helpers that put a write under way. The cross-check
// member lives as long as the fixture, so the flag it sets is on for the whole test body and off
// again afterwards.
class AgentJournalTest : public testing::AlphaBoundTest {
 protected:
  // Every scoped checkpoint and hinted save is checked against the whole
  // state tree and the whole journal.
  struct crossChecked {
    crossChecked() { agentGenerationCrossCheckScopedControls = true; }
    ~crossChecked() { agentGenerationCrossCheckScopedControls = false; }
  } crossChecked_;
  void SetUp() override {
    AlphaBoundTest::SetUp();
    // A fatal assertion inside the base SetUp returns from that function alone; without this test
    // the rest would run on a half-built fixture.
    if (HasFatalFailure()) return;
    WatchFreeDisk();
    // A fixed clock makes started_at and the golden file repeatable. The nine fractional digits
    // would show any loss of precision below a nanosecond's place.
    clock_.emplace(Now, [] { return *base::ParseRFC3339("2026-02-03T04:05:06.123456789Z"); });
  }
  // A valid journal of two items.
  agentGenerationJournal Journal() {
    // Four characters of prefix and 48 of filler make 52, the length that BundlePathsAndProof
    // expects of a random proof. The same proof goes into the stage path and the journal, which
    // validation requires to agree.
    const std::string proof = "agp_" + std::string(48, 'a');
    auto paths = agentGenerationAttemptBundlePaths("snap_1", "\"e1\"", proof, binding_);
    AgentManifest m{.SnapshotID = "snap_1", .ETag = "\"e1\""};
    std::vector<agentPreparedProjection> prepared;
    for (const char* slug : {"plan", "notes"}) {
      agentPreparedProjection p;
      // Targets are named in the live root, not in the stage; validation refuses one that lies
      // outside binding_.Root.
      p.Target = fp::Join(binding_.Root, std::string(slug) + ".md");
      p.Row = snapshotRow{.VisibleInstanceID = std::string("vi_") + slug, .Section = "direct-docs",
                          .Kind = "document", .Name = slug, .DocSlug = slug, .AccessRole = "editor", .Revision = 2};
      p.Projection = projectionResponse{.Slug = slug, .Markdown = "# " + std::string(slug) + "\n", .Revision = 2,
                                        .AccessRole = "editor", .ContentHash = "h"};
      p.Flavor.flavor = syncFlavor{};
      // The characters <, & and > would be escaped in plain JSON text, so they show that this
      // field is written as base64 instead.
      p.Flavor.okfDocument = "okf <&> bytes";
      prepared.push_back(std::move(p));
    }
    return newAgentGenerationJournal(m, prepared, {snapshotSection{.ID = "direct-docs", .Authoritative = true}},
                                     paths.Stage, proof, binding_, Config{.ScopeLabel = "Agent docs"});
  }
  // Must follow every edit of a field the digest covers and come before validating or saving. Left
  // out, validation answers that the integrity checkpoint is invalid and hides the rule under
  // test.
  void Redigest(agentGenerationJournal& j) { j.Integrity.CursorDigest = agentGenerationIntegrityCursorDigest(j); }
  // The state paths of a stage bundle.
  static pellmorbus::Paths StateOf(const std::string& stage) {
    pellmorbus::Paths p;
    p.Home = fp::Join(stage, "state");
    return p;
  }
  // The write of vid under way in j's stage: its intent (on docs/plan.md)
  // recorded, the controls dirty.
  static void ItemUnderWay(agentGenerationJournal& j, const std::string& vid) {
    auto m = agentGenerationMutationIntentForVisibleIDs(j.StageBundle, {vid}, {fp::Join(j.StageBundle, "docs/plan.md")},
                                                        "item", StateOf(j.StageBundle));
    ASSERT_TRUE(m) << m.error().Message();
    j.InProgress = vid;
    j.ControlsDirty = true;
    j.MutationIntent = *m;
  }

};

// The proof separates one attempt from another: two proofs for the same snapshot give different
// stage and retired bundles but one live bundle, the parent of the sync root.
TEST_F(AgentJournalTest, BundlePathsAndProof) {
  auto proof = randomGenerationProof();
  ASSERT_TRUE(proof);
  // The prefix agp_ takes 4 characters and the random part 48.
  EXPECT_EQ(proof->size(), 52u);
  EXPECT_TRUE(proof->starts_with("agp_"));
  auto a = agentGenerationAttemptBundlePaths("s", "e", "agp_1", binding_);
  auto b = agentGenerationAttemptBundlePaths("s", "e", "agp_2", binding_);
  EXPECT_NE(a.Stage, b.Stage);
  EXPECT_NE(a.Retired, b.Retired);
  EXPECT_EQ(a.Live, b.Live);
  EXPECT_EQ(a.Live, fp::Dir(binding_.Root));
  EXPECT_TRUE(fp::Base(a.Stage).starts_with(".generation-"));
  // Sixteen characters follow the prefix, whatever the length of the snapshot id, tag and proof
  // that went in.
  EXPECT_EQ(fp::Base(a.Stage).size(), std::string(".generation-").size() + 16);
  // Stage and live are siblings under one parent. A rename between them relies on that, since
  // rename cannot cross file systems.
  EXPECT_EQ(fp::Dir(a.Stage), fp::Dir(a.Live));
}

TEST_F(AgentJournalTest, EncodingRoundTripsAndUnknownKeysAreIgnored) {
  agentGenerationJournal j = Journal();
  // A base::Error is true when it holds a failure, so EXPECT_FALSE on a call that returns one
  // means the call succeeded. This reading holds throughout the tests below.
  EXPECT_FALSE(validateAgentGenerationJournal(binding_, j));
  std::string text = encodeAgentGenerationJournal(j);
  // The 13 bytes of the document, okf <&> bytes, become 20 characters of base64 with two padding
  // signs.
  EXPECT_NE(text.find("\"okf_document\": \"b2tmIDwmPiBieXRlcw==\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"started_at\": \"2026-02-03T04:05:06.123456789Z\""), std::string::npos);
  // An empty checkpoint map is written as an empty object and not left out.
  EXPECT_NE(text.find("\"baseline\": {}"), std::string::npos);
  auto back = decodeAgentGenerationJournal(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the second encoding with the first covers every encoded field at once, without
  // listing them.
  EXPECT_EQ(encodeAgentGenerationJournal(*back), text);
  EXPECT_FALSE(validateAgentGenerationJournal(binding_, *back));
  std::string extra = text;
  // Position 1 is just after the opening brace, so the unknown key comes first, before any key the
  // decoder knows.
  extra.insert(1, "\"unknown_key\": [1, 2],");
  EXPECT_TRUE(decodeAgentGenerationJournal(extra));
  // Empty input, a document cut in half and valid JSON of the wrong shape share one message; the
  // decoder does not tell them apart.
  for (std::string bad : {std::string(""), text.substr(0, text.size() / 2), std::string("[]")}) {
    EXPECT_FAILS_WITH(decodeAgentGenerationJournal(bad), "invalid agent generation journal");
  }
  std::string noReadOnly = text;
  size_t at = noReadOnly.find("\"read_only\": false");
  ASSERT_NE(at, std::string::npos);
  // A null is not read as false: a flag that is present must be a real boolean.
  noReadOnly.replace(at, std::string("\"read_only\": false").size(), "\"read_only\": null");
  EXPECT_FAILS_WITH(decodeAgentGenerationJournal(noReadOnly), "invalid agent generation journal");
}

// Each case edits a fresh valid journal, recomputes the digest and compares the message of the
// first rule that fails. An empty expected text means the edited journal is still valid. A new
// case should break one rule, or an earlier check may answer for it.
TEST_F(AgentJournalTest, EveryValidationRule) {
  using Edit = std::function<void(agentGenerationJournal&)>;
  // A well-formed stage path for the same snapshot but another proof, so the refusal comes from
  // the mismatch and not from the shape of the path.
  const std::string stageOther = agentGenerationAttemptBundlePaths("snap_1", "\"e1\"", "agp_other", binding_).Stage;
  // An assertion in a lambda returns from the lambda alone. If the builder failed here the case
  // would go on without an intent, and the comparison of messages would report it as well.
  auto intent = [&](agentGenerationJournal& j, std::string kind, std::string vid) {
    auto m = agentGenerationMutationIntentForVisibleIDs(j.StageBundle, {vid}, {fp::Join(j.StageBundle, "docs/plan.md")},
                                                        kind, StateOf(j.StageBundle));
    ASSERT_TRUE(m) << m.error().Message();
    j.MutationIntent = *m;
  };
  // The absence pass under way over targets.
  auto absenceUnderWay = [&](agentGenerationJournal& j, std::vector<std::string> targets) {
    // The absence pass needs its flag, the dirty controls and an absence intent at the same time;
    // with all three in place, the targets are what a case varies.
    j.AbsenceInProgress = true;
    j.ControlsDirty = true;
    j.AbsenceTargets = std::move(targets);
    intent(j, "absence", "vi_plan");
  };
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  // The cases without an error matter as much as the others: the plain journal, the published one
  // and the item under way show that the edits around them fail for the one detail changed. The
  // published case, for example, differs from its refused neighbour in StageReady alone.
  std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"version", [](auto& j) { j.Version = 2; }, "incomplete agent generation journal"},
      {"no etag", [](auto& j) { j.ETag = ""; }, "incomplete agent generation journal"},
      {"zero start", [](auto& j) { j.StartedAt = {}; }, "incomplete agent generation journal"},
      {"stage of another proof", [&](auto& j) { j.StageBundle = stageOther; },
       "agent generation journal contains unexpected stage bundle: \"" + stageOther + "\""},
      {"retired elsewhere", [](auto& j) { j.RetiredBundle = "/x/.retired-1"; },
       "agent generation journal contains unexpected retired bundle: \"/x/.retired-1\""},
      {"published without stage_ready", [](auto& j) { j.PublishPhase = "published"; j.RetiredBundle = j.StageBundle; },
       "published agent generation journal is not stage-ready or does not retain the exchanged stage"},
      {"published", [](auto& j) { j.PublishPhase = "published"; j.RetiredBundle = j.StageBundle; j.StageReady = true; },
       ""},
      {"phase", [](auto& j) { j.PublishPhase = "halfway"; },
       "agent generation journal contains unexpected publication phase: \"halfway\""},
      {"incomplete item", [](auto& j) { j.Items[0].Row.DocSlug = ""; }, "agent generation journal contains incomplete item"},
      {"target outside the root", [](auto& j) { j.Items[0].Target = "/elsewhere/plan.md"; },
       "managed path escapes sync root: /elsewhere/plan.md"},
      {"a target repeated with ./", [&](auto& j) { j.Items[1].Target = binding_.Root + "/./plan.md"; },
       "agent generation journal contains duplicate placement or path"},
      {"a visible id repeated", [](auto& j) { j.Items[1].Row.VisibleInstanceID = "vi_plan"; },
       "agent generation journal contains duplicate placement or path"},
      {"in_progress naming no item", [&](auto& j) { ItemUnderWay(j, "vi_nobody"); },
       "agent generation journal has an invalid in-progress item"},
      {"controls_dirty without an intent", [](auto& j) { j.ControlsDirty = true; },
       "agent generation journal has an invalid mutation intent"},
      {"an intent without controls_dirty",
       [&](auto& j) {
         // Clearing both the cursor and the flag afterwards leaves the intent standing alone,
         // which is the state to be refused.
         ItemUnderWay(j, "vi_plan");
         j.ControlsDirty = false;
         j.InProgress = "";
       },
       "agent generation journal has an invalid mutation intent"},
      {"an item intent", [&](auto& j) { ItemUnderWay(j, "vi_plan"); }, ""},
      {"absence targets without an intent", [](auto& j) { j.AbsenceTargets = {"docs/x.md"}; },
       "agent generation journal retains absence targets without an active intent"},
      {"an absence target twice", [&](auto& j) { absenceUnderWay(j, {"docs/x.md", "docs/x.md"}); },
       "agent generation journal has an invalid absence target"},
      {"an escaping absence target", [&](auto& j) { absenceUnderWay(j, {"../x.md"}); },
       "agent generation journal has an invalid absence target"},
      {"absence while committed",
       [&](auto& j) {
         // The list of targets is empty, so no target rule can fail and the clash of in-progress
         // with committed is what remains.
         absenceUnderWay(j, {});
         j.AbsenceCommitted = true;
       },
       "agent generation journal has an invalid in-progress item"},
      {"an integrity entry without its committed item",
       [](auto& j) { j.Integrity.Items.set("vi_plan", {}); },
       "agent generation journal integrity cursor does not match committed items"},
      {"a committed item without its entry", [](auto& j) { j.Items[0].Committed = true; },
       "agent generation journal integrity cursor does not match committed items"},
      {"an entry of no item", [](auto& j) { j.Integrity.Items.set("vi_other", {}); },
       "agent generation journal integrity checkpoint contains an unexpected item"},
  };
  for (const auto& c : cases) {
    agentGenerationJournal j = Journal();
    c.edit(j);
    // Without this, cases that touch progress would stop at the digest and not reach their own
    // rule.
    Redigest(j);
    EXPECT_EQ(validateAgentGenerationJournal(binding_, j).Message(), c.want) << c.name;
  }
  // A digest-covered field edited by hand.
  agentGenerationJournal j = Journal();
  // The item under way is a valid journal, as a case above shows. The baseline record added after
  // the digest has a matching key and path, so the stale digest is the one thing wrong.
  ItemUnderWay(j, "vi_plan");
  Redigest(j);
  j.Integrity.Baseline.set("docs/plan.md", agentGenerationIntegrityFile{.Path = "docs/plan.md", .Size = 1, .SHA256 = "h"});
  EXPECT_EQ(validateAgentGenerationJournal(binding_, j).Message(),
            "agent generation journal integrity checkpoint is invalid");
}

// Two things are pinned here: which changes move the cursor digest, and the exact JSON text of an
// intent. A change of escaping, member order or null handling changes that text.
TEST_F(AgentJournalTest, TheDigestCoversProgressNotTheETag) {
  agentGenerationJournal a = Journal();
  agentGenerationJournal b = a;
  // The tag is outside the digest, so a different one leaves it as it was.
  b.ETag = "\"other\"";
  EXPECT_EQ(agentGenerationIntegrityCursorDigest(a), agentGenerationIntegrityCursorDigest(b));
  b.Integrity.Baseline.set("docs/a.md", {.Path = "docs/a.md", .Size = 1, .ModTimeNano = 5, .SHA256 = "x"});
  agentGenerationJournal c = b;
  // The two journals differ by one nanosecond of modification time, 5 against 6, and their digests
  // must still differ.
  c.Integrity.Baseline.set("docs/a.md", {.Path = "docs/a.md", .Size = 1, .ModTimeNano = 6, .SHA256 = "x"});
  EXPECT_NE(agentGenerationIntegrityCursorDigest(b), agentGenerationIntegrityCursorDigest(c));
  agentGenerationMutationIntent m{.Kind = "item", .VisibleIDs = {"v"}, .StatePaths = {"state/a", "state/b"}};
  agentGenerationMutationIntent reordered = m;
  // List order is part of the JSON. That is why the builder sorts its lists before it returns an
  // intent.
  std::swap(reordered.StatePaths[0], reordered.StatePaths[1]);
  EXPECT_NE(agentGenerationMutationIntentJSON(m), agentGenerationMutationIntentJSON(reordered));
  agentGenerationMutationIntent odd{.Kind = "item", .VisibleIDs = {std::string("<a>&\u2028\x01\xff\"\\\n")}};
  EXPECT_EQ(agentGenerationMutationIntentJSON(odd),
            R"({"kind":"item","visible_ids":["\u003ca\u003e\u0026\u2028\u0001\ufffd\"\\\n"],"document_paths":null,)"
            R"("state_paths":null})");
  // The other escapes, bytes kept as they are, and broken or surrogate
  // sequences (one \ufffd a byte).
  agentGenerationMutationIntent odder{.Kind = "item",
                                      .VisibleIDs = {"\b\t\f\r\x1f\x7f\u2029é😀\xed\xa0\x80\xc0\xaf\xe2\x80"}};
  // Seven replacements stand for seven bytes: three of an encoded surrogate, two of an overlong
  // form and two of a sequence that breaks off. The byte 0x7f and the valid multi-byte characters
  // pass through unchanged, while U+2029 is escaped.
  EXPECT_EQ(agentGenerationMutationIntentJSON(odder),
            "{\"kind\":\"item\",\"visible_ids\":[\"\\b\\t\\f\\r\\u001f\x7f\\u2029é😀"
            "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"],\"document_paths\":null,\"state_paths\":null}");
  // Every member, in the writer's order; an empty list that is not null
  // stays [], and empty optional members are left out.
  agentGenerationMutationIntent full{.Kind = "absence", .VisibleIDs = {"a", "b"}, .ResolvedDocument = "docs/\"r\".md",
                                     .DocumentPaths = {"docs/x.md"}, .DocumentPrefixes = {"docs/", ""},
                                     .StatePaths = {"state/s"}, .AllowNewOperations = true, .AllowNewRecoveries = true};
  EXPECT_EQ(agentGenerationMutationIntentJSON(full),
            R"({"kind":"absence","visible_ids":["a","b"],"resolved_document":"docs/\"r\".md",)"
            R"("document_paths":["docs/x.md"],"document_prefixes":["docs/",""],"state_paths":["state/s"],)"
            R"("allow_new_operations":true,"allow_new_recoveries":true})");
  // With nothing set but one flag, visible_ids is [] while document_paths and state_paths are
  // null, and the resolved document, the prefixes and the other flag are left out.
  EXPECT_EQ(agentGenerationMutationIntentJSON({.AllowNewRecoveries = true}),
            R"({"kind":"","visible_ids":[],"document_paths":null,"state_paths":null,"allow_new_recoveries":true})");
}

// While the journal is being replaced, the reservation must already account for the extra file,
// and once the save is done it must be back at its old figures. The later parts show that a
// refused save leaves the journal on disk as it was.
TEST_F(AgentJournalTest, SaveChargesTheReservationAndRestoresIt) {
  agentGenerationJournal j = Journal();
  auto resPath = agentGenerationAdmissionPath(host_, binding_);
  ASSERT_TRUE(resPath);
  agentGenerationReservation before{.PrincipalID = "ag_alpha", .Bytes = 1000, .Files = 3,
                                    .UpdatedAt = Now()};
  ASSERT_FALSE(writeAgentGenerationReservation(*resPath, before));
  // Seen at the journal write: the reservation is raised.
  std::optional<agentGenerationReservation> during;
  // The rename onto pending-generation.json is the moment the new journal takes its place. Reading
  // the reservation just before it shows what another process would find then; the rename itself
  // is passed on unchanged.
  base::ScopedOverride<base::Error(int, const std::string&, int, const std::string&, base::RenameMode)> rename(
      RenameAt2, [&](int fd, const std::string& from, int tfd, const std::string& to, base::RenameMode mode) {
        if (to.ends_with("pending-generation.json")) during = *readAgentGenerationReservation(*resPath);
        return base::RenameAt2(fd, from, tfd, to, mode);
      });
  ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, j));
  ASSERT_TRUE(during);
  // The charge is the size of the encoded journal on top of the 1000 bytes held before, and one
  // file on top of 3, which gives 4.
  EXPECT_EQ(during->Bytes, 1000 + static_cast<int64_t>(encodeAgentGenerationJournal(j).size()));
  EXPECT_EQ(during->Files, 4);
  // Both figures are back, so the charge was for the time of the replacement.
  auto after = readAgentGenerationReservation(*resPath);
  EXPECT_EQ(after->Bytes, 1000);
  EXPECT_EQ(after->Files, 3);
  auto loaded = loadAgentGenerationJournal(host_, binding_);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().Message());
  EXPECT_EQ(encodeAgentGenerationJournal(**loaded), encodeAgentGenerationJournal(j));

  // A corrupt reservation stops the save before anything is written.
  agentGenerationReservation corrupt = before;
  // This one field is enough to make the reservation inconsistent; the other values are those of
  // the good one.
  corrupt.RecoveryFiles = 5;
  ASSERT_FALSE(atomicWriteFile(*resPath, encodeAgentGenerationReservation(corrupt), 0600));
  agentGenerationJournal next = j;
  // A visible difference between the new journal and the saved one, so the load further down can
  // tell which of them is on disk.
  next.StageReady = true;
  EXPECT_EQ(saveAgentGenerationJournal(host_, binding_, next).Message(),
            "agent generation admission reservation is corrupt");
  // The journal loaded is still the first one, which shows that the reservation is examined before
  // the journal file is touched.
  EXPECT_FALSE((*loadAgentGenerationJournal(host_, binding_))->StageReady);
  ASSERT_FALSE(writeAgentGenerationReservation(*resPath, before));
  // The free-disk seam set up by the fixture reports this figure. One byte cannot hold the
  // replacement, whatever the size of the journal.
  free_ = 1;
  EXPECT_EQ(saveAgentGenerationJournal(host_, binding_, next).Message(),
            "insufficient free-space reserve for agent generation journal replacement");
  // Space has to be plentiful again, 64 GiB here, or the next save could fail for want of room
  // instead of for its version.
  free_ = int64_t{64} << 30;
  agentGenerationJournal invalid = j;
  invalid.Version = 1;
  EXPECT_EQ(saveAgentGenerationJournal(host_, binding_, invalid).Message(), "incomplete agent generation journal");

  // After a removal, loading succeeds and yields no journal, which differs from a load error.
  // Removing a second time succeeds too, so a caller need not look first.
  ASSERT_FALSE(removeAgentGenerationJournal(host_, binding_));
  EXPECT_FALSE(*loadAgentGenerationJournal(host_, binding_));
  EXPECT_FALSE(removeAgentGenerationJournal(host_, binding_));
}

// The file a journal becomes, byte for byte: a journal with a committed
// item and its checkpoint, a fan-out, and a write under way. The agents'
// directory of this test's home stands as @AGENTS@.
TEST_F(AgentJournalTest, TheJournalFileKeepsItsForm) {
  agentGenerationJournal j = Journal();
  const std::string stage = j.StageBundle;
  pellmorbus::Paths stagePaths = StateOf(stage);
  j.Items[0].Committed = true;
  // The target's time is the fixture's clock in nanoseconds since the epoch, and the metadata's is
  // -5, a time before it. The golden file thus covers a nineteen-digit number and a negative one.
  j.Integrity.Items.set("vi_plan", agentGenerationIntegrityItem{
      .Target = {.Path = "docs/plan.md", .Size = 7, .ModTimeNano = 1770091506123456789, .SHA256 = std::string(64, 'b')},
      .Metadata = {.Path = "state/sync/placements/vi_plan.json", .Size = 300, .ModTimeNano = -5,
                   .SHA256 = std::string(64, 'c')}});
  j.Integrity.Baseline.set("docs/README.md", {.Path = "docs/README.md", .Size = 1, .ModTimeNano = 2,
                                              .SHA256 = std::string(64, 'd')});
  j.Integrity.Controls.set("state/sync/library.sqlite", {.Path = "state/sync/library.sqlite", .Size = 4096,
                                                         .ModTimeNano = 3, .SHA256 = std::string(64, 'e')});
  j.FanoutCommitted["plan"] = true;
  j.StageReady = true;
  auto intent = agentGenerationMutationIntentForVisibleIDs(stage, {"vi_notes"}, {fp::Join(stage, "docs/notes.md")},
                                                           "item", stagePaths);
  ASSERT_TRUE(intent) << intent.error().Message();
  // The first item is committed with its integrity entry and the second is under way. Validation
  // demands that pairing: a committed item without an entry, or an entry without a committed item,
  // is refused.
  j.InProgress = "vi_notes";
  j.ControlsDirty = true;
  j.MutationIntent = *intent;
  Redigest(j);
  // Validated before it is saved, so that a mistake in building the journal shows up here and not
  // as a difference from the golden file.
  ASSERT_FALSE(validateAgentGenerationJournal(binding_, j));
  ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, j));

  auto path = agentGenerationJournalPath(host_, binding_);
  ASSERT_TRUE(path);
  auto saved = base::ReadFile(*path);
  ASSERT_TRUE(saved);
  std::string got = *saved;
  const std::string agents = fp::Dir(fp::Dir(binding_.Root));
  // The home directory changes from run to run, so its path is replaced before comparing. The loop
  // ends because the replacement text does not contain the path it looks for.
  for (size_t at; (at = got.find(agents)) != std::string::npos;) got.replace(at, agents.size(), "@AGENTS@");
  auto golden = base::ReadFile(pellmorbus::testing::SourcePath(
                                   "internal/pellmorsync/generation/testdata/agent_generation_journal.json", __FILE__,
                                   "testdata/agent_generation_journal.json")
                                   .string());
  ASSERT_TRUE(golden) << golden.error().Message();
  // The comparison is byte for byte. A deliberate change of the file's form needs this golden file
  // changed with it, and journals already written in the old form need a way to load.
  EXPECT_EQ(got, *golden);
  // And the golden file is a journal this binding loads.
  std::string text = *golden;
  // Eight is the length of the placeholder @AGENTS@; this puts the real directory back, or the
  // target and bundle paths would not match the binding.
  for (size_t at; (at = text.find("@AGENTS@")) != std::string::npos;) text.replace(at, 8, agents);
  ASSERT_FALSE(atomicWriteFile(*path, text, 0600));
  auto loaded = loadAgentGenerationJournal(host_, binding_);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().Message());
  EXPECT_EQ(encodeAgentGenerationJournal(**loaded), *saved);
}

// The file the former version (3) wrote for the journal above loads as
// that journal in the current version, and its next save writes it whole in
// the current form; edited by hand in a field its own digest covers, it
// does not load.
TEST_F(AgentJournalTest, AJournalTheFormerVersionWroteLoadsAsTheCurrentOne) {
  const std::string agents = fp::Dir(fp::Dir(binding_.Root));
  // Reads a golden file and puts this test's directory into it. It uses EXPECT because a fatal
  // assertion cannot be used in a lambda that returns a value; a file that cannot be read yields
  // empty text, and the checks after it fail.
  auto fixture = [&](const char* name) {
    auto text = base::ReadFile(pellmorbus::testing::SourcePath(
                                   std::string("internal/pellmorsync/generation/testdata/") + name, __FILE__,
                                   std::string("testdata/") + name)
                                   .string());
    EXPECT_TRUE(text) << text.error().Message();
    std::string out = text.value_or("");
    for (size_t at; (at = out.find("@AGENTS@")) != std::string::npos;) out.replace(at, 8, agents);
    return out;
  };
  const std::string former = fixture("agent_generation_journal_v3.json");
  const std::string current = fixture("agent_generation_journal.json");
  // Guards the fixture itself: if this file were regenerated in the current version, the test
  // would no longer prove anything about the older one.
  ASSERT_NE(former.find("\"version\": 3,"), std::string::npos);
  auto path = agentGenerationJournalPath(host_, binding_);
  ASSERT_TRUE(path);
  ASSERT_FALSE(atomicWriteFile(*path, former, 0600));
  forgetAgentGenerationJournal(host_, binding_);
  auto loaded = loadAgentGenerationJournal(host_, binding_);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().Message());
  EXPECT_EQ((*loaded)->Version, kAgentGenerationJournalVersion);
  // Loading already converts the journal in memory, so its encoding equals the current golden file
  // before anything is saved.
  EXPECT_EQ(encodeAgentGenerationJournal(**loaded), current);
  agentGenerationJournal j = **loaded;
  ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, j));
  // The save puts the whole current form on disk. Nothing of the older form may remain, since
  // later log records build on this base.
  EXPECT_EQ(base::ReadFile(*path).value_or(""), current);
  // A step saved after it goes to the log of the new base.
  j.Items[1].Committed = false;
  // Cursor, dirty flag and intent are cleared together, as validation refuses an intent that
  // outlives the other two. The digest is then recomputed, and the save carries a small step and
  // not a new whole.
  j.InProgress.clear();
  j.ControlsDirty = false;
  j.MutationIntent.reset();
  Redigest(j);
  ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, j));
  forgetAgentGenerationJournal(host_, binding_);
  auto again = loadAgentGenerationJournal(host_, binding_);
  ASSERT_TRUE(again && *again) << (again ? "none" : again.error().Message());
  EXPECT_EQ(encodeAgentGenerationJournal(**again), encodeAgentGenerationJournal(j));

  std::string edited = former;
  // The comma belongs to the search, so that a size such as 10 or 17 does not match. The text is
  // 10 characters long, and so is its replacement.
  const size_t at = edited.find("\"size\": 1,");  // the baseline's one record
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 10, "\"size\": 2,");
  ASSERT_FALSE(atomicWriteFile(*path, edited, 0600));
  (void)base::Unlink(fp::Join(fp::Dir(*path), "pending-generation.log"));
  forgetAgentGenerationJournal(host_, binding_);
  auto refused = loadAgentGenerationJournal(host_, binding_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "agent generation journal integrity checkpoint is invalid");
  // The message tells a person what is wrong; the error value lets a caller recognise an
  // unloadable journal without comparing text.
  EXPECT_TRUE(base::Is(refused.error(), errAgentGenerationJournalUnloadable));
}

// A checkpoint map's sums move with every set and erase: built step by step
// it sums to what the same entries assigned at once sum to, and emptied it
// sums to nothing. The digest then follows any one record.
TEST_F(AgentJournalTest, TheSumsOfACheckpointMapFollowEverySetAndErase) {
  // The same edits go to the map under test and to a plain std::map. The plain one is the
  // reference from which the expected sums are built anew after each step.
  agentGenerationIntegrityMap<agentGenerationIntegrityFile> stepped;
  std::map<std::string, agentGenerationIntegrityFile> want;
  // The sequence starts from a fixed seed and depends on nothing else, so a failure at some step
  // happens at the same step in the next run.
  uint64_t seed = 7;
  for (int i = 0; i < 600; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // With 50 possible keys and 600 steps the keys must repeat. The run therefore covers setting a
    // key again, where the old record has to leave the sum before the new one enters, and not just
    // first insertions.
    const std::string key = "state/f" + std::to_string((seed >> 33) % 50);
    // About one step in three erases, and the key may be absent at that moment; such an erase must
    // leave the sums alone.
    if ((seed >> 20) % 3 == 0) {
      stepped.erase(key);
      want.erase(key);
    } else {
      agentGenerationIntegrityFile f{.Path = key, .Size = static_cast<int64_t>(seed >> 44), .ModTimeNano = i,
                                     .SHA256 = std::to_string(seed)};
      stepped.set(key, f);
      want[key] = f;
    }
    // Filled in one go from the reference, this map has no history. Equal sums show that the
    // stepped map's result depends on its entries and not on the path that led to them.
    agentGenerationIntegrityMap<agentGenerationIntegrityFile> whole;
    whole.assign(want);
    ASSERT_EQ(stepped.digestSum(), whole.digestSum()) << "after step " << i;
    ASSERT_EQ(stepped.bytes(), whole.bytes()) << "after step " << i;
  }
  agentGenerationJournal a = Journal();
  a.Integrity.Controls.assign(want);
  Redigest(a);
  for (const auto& [key, f] : want) {
    agentGenerationJournal b = a;
    agentGenerationIntegrityFile other = f;
    // One character added to a hash is a change the digest must notice. The same key is then
    // erased and finally set back to its first value, after which the digest must equal the stored
    // one again.
    other.SHA256 += "0";
    b.Integrity.Controls.set(key, other);
    EXPECT_NE(agentGenerationIntegrityCursorDigest(b), a.Integrity.CursorDigest) << key;
    b.Integrity.Controls.erase(key);
    EXPECT_NE(agentGenerationIntegrityCursorDigest(b), a.Integrity.CursorDigest) << key;
    b.Integrity.Controls.set(key, f);
    EXPECT_EQ(agentGenerationIntegrityCursorDigest(b), a.Integrity.CursorDigest) << key;
  }
  for (const auto& [key, f] : want) stepped.erase(key);
  // An emptied map must come back to 32 zero bytes exactly; a remainder would mean that some
  // record was taken out differently from how it was put in.
  EXPECT_EQ(stepped.digestSum(), std::string(32, '\0'));
  EXPECT_EQ(stepped.bytes(), 0);
}

// A journal encoded again after a change of one of its items writes the
// change: each item's encoding is reused only while the item is unchanged.
TEST_F(AgentJournalTest, AnEncodingAgainFollowsEveryChangeOfAnItem) {
  using change = std::function<void(agentGenerationJournal&)>;
  // The entries are picked to slip past a careless reuse of an item's encoding. The second keeps
  // the length, turning "# plan" into "# qlan"; others change a flag, drop an optional revision,
  // swap two items or repeat one. A new field of an item deserves an entry here.
  const std::pair<const char*, change> changes[] = {
      {"committed", [](agentGenerationJournal& j) { j.Items[1].Committed = true; }},
      {"markdown of the same length", [](agentGenerationJournal& j) { j.Items[0].Projection.Markdown[2] = 'q'; }},
      {"row role", [](agentGenerationJournal& j) { j.Items[1].Row.AccessRole = "viewer"; }},
      {"row read-only", [](agentGenerationJournal& j) { j.Items[1].Row.ReadOnly = true; }},
      {"row revision", [](agentGenerationJournal& j) { j.Items[0].Row.Revision.reset(); }},
      {"projection read-only", [](agentGenerationJournal& j) { j.Items[0].Projection.ReadOnly = true; }},
      {"projection title", [](agentGenerationJournal& j) { j.Items[0].Projection.Title = "Plan"; }},
      {"projection etag", [](agentGenerationJournal& j) { j.Items[1].Projection.ETag = "\"p\""; }},
      {"flavor document", [](agentGenerationJournal& j) { j.Items[1].Flavor.OKFDocument = "okf other"; }},
      {"flavor slug flag", [](agentGenerationJournal& j) { j.Items[0].Flavor.ObsidianSlugPresent = true; }},
      {"target", [](agentGenerationJournal& j) { j.Items[1].Target += ".moved"; }},
      {"order", [](agentGenerationJournal& j) { std::swap(j.Items[0], j.Items[1]); }},
      {"one item fewer", [](agentGenerationJournal& j) { j.Items.pop_back(); }},
      {"one item more", [](agentGenerationJournal& j) { j.Items.push_back(j.Items[0]); }},
      {"no items", [](agentGenerationJournal& j) { j.Items.clear(); }},
  };
  for (const auto& [name, apply] : changes) {
    SCOPED_TRACE(name);
    agentGenerationJournal j = Journal();
    const std::string before = encodeAgentGenerationJournal(j);
    // The second call may reuse what the first one encoded, and must give the same text.
    EXPECT_EQ(encodeAgentGenerationJournal(j), before);
    apply(j);
    const agentGenerationJournal fresh = j;  // a copy encodes from nothing
    const std::string after = encodeAgentGenerationJournal(j);
    EXPECT_NE(after, before);
    // The journal that may reuse earlier encodings and the copy that has none must agree. A
    // difference means that an old encoding outlived the change.
    EXPECT_EQ(after, encodeAgentGenerationJournal(fresh));
    // Decoding is all that is asked here, not validity: a journal with one item repeated would
    // fail validation for its duplicate, yet it must still encode and decode faithfully.
    auto back = decodeAgentGenerationJournal(after);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(encodeAgentGenerationJournal(*back), after);
  }
}

// A save killed before each of its file steps (in the probe): the journal
// on disk is the previous one or the new one, never a torn one, and the
// reservation is as it was or, raised, reapable once its owner is gone.
TEST_F(AgentJournalTest, ASaveKilledAtEachFileStepLeavesAWholeJournal) {
  // The save runs in a child process that stops before its k-th file step, and the parent then
  // inspects what is on disk. Working through k from 1 until the child finishes covers every step
  // without the test having to know how many there are.
  agentGenerationJournal old = Journal();
  ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, old));
  agentGenerationJournal next = old;
  next.StageReady = true;
  // A scope label is not a change that a log record can carry, so this save must replace the
  // journal file and goes through all the steps of a replacement.
  next.ScopeLabel = "Renamed docs";
  Redigest(next);
  ASSERT_FALSE(validateAgentGenerationJournal(binding_, next));
  const std::string oldText = encodeAgentGenerationJournal(old);
  const std::string newText = encodeAgentGenerationJournal(next);
  // The child reads the journal to save from this file, so both processes work from the same
  // bytes.
  ASSERT_FALSE(atomicWriteFile(P("next.json"), newText, 0600));
  auto resPath = agentGenerationAdmissionPath(host_, binding_);
  ASSERT_TRUE(resPath);
  const agentGenerationReservation before{.PrincipalID = "ag_alpha", .Bytes = 1000, .Files = 3, .UpdatedAt = Now()};
  auto journalPath = agentGenerationJournalPath(host_, binding_);
  ASSERT_TRUE(journalPath);

  // Returns the child's exit code, or -1 when a signal ended it. The loop accepts neither -1 nor
  // an unexpected code, so a real crash of the child is not mistaken for a planned stop.
  auto probe = [&](long crashAt) {
    std::vector<std::string> args = {"--home", host_.Home, "--root", P("user/Pellmor Docs Agents"), "--op",
                                     "journal-save", "--profile", "acme.alpha", "--data-file", P("next.json"),
                                     "--crash-at", std::to_string(crashAt)};
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_SYNC_PROBE, args, {}, P("probe.out"), P("probe.err"));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  int kills = 0, sawRaised = 0, sawNew = 0;
  for (long k = 1;; ++k) {
    // Stops the loop if the child never exits with 0; otherwise a fault in the probe would keep it
    // running for ever.
    ASSERT_LT(k, 100) << "the save never completed";
    SCOPED_TRACE(k);
    // Both files are put back before each round, since the last round may have left the new
    // journal, a raised reservation or, after the reaping below, no reservation at all.
    ASSERT_FALSE(atomicWriteFile(*journalPath, oldText, 0600));
    ASSERT_FALSE(writeAgentGenerationReservation(*resPath, before));
    const int code = probe(k);
    // Code 0 means the save completed and 75 that it was stopped at the chosen step. Anything else
    // shows the child's error output.
    ASSERT_TRUE(code == 0 || code == 75) << base::ReadFile(P("probe.err")).value_or("");
    auto loaded = loadAgentGenerationJournal(host_, binding_);
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().Message());
    const std::string onDisk = encodeAgentGenerationJournal(**loaded);
    // Either whole text will do, because the stop may fall before or after the rename. That the
    // load above succeeded already rules out a file cut short.
    EXPECT_TRUE(onDisk == oldText || onDisk == newText);
    sawNew += onDisk == newText;
    auto r = readAgentGenerationReservation(*resPath);
    ASSERT_TRUE(r) << r.error().Message();
    if (code == 0) {
      EXPECT_EQ(onDisk, newText);
      EXPECT_EQ(r->Bytes, before.Bytes);
      EXPECT_EQ(r->Files, before.Files);
      break;
    }
    ++kills;
    // A stop between raising and restoring leaves the charge behind. It must then be exactly one
    // journal and one file more, not a partly written figure.
    if (r->Bytes != before.Bytes || r->Files != before.Files) {
      ++sawRaised;
      EXPECT_EQ(r->Bytes, before.Bytes + static_cast<int64_t>(newText.size()));
      EXPECT_EQ(r->Files, before.Files + 1);
      // Nobody holds its lease: once stale it is reaped.
      const auto later = r->UpdatedAt + kAgentReservationStaleAfter + std::chrono::seconds(1);
      // The clock is moved one second past the stale limit for this block only; at the limit
      // itself the answer would depend on how the comparison is written.
      base::ScopedOverride<std::chrono::system_clock::time_point()> clock(Now, [later] { return later; });
      auto reaped = reapStaleAgentGenerationReservation(*resPath, *r);
      ASSERT_TRUE(reaped) << reaped.error().Message();
      EXPECT_TRUE(*reaped);
      // Reaping deletes the reservation file, and the next round writes it afresh.
      EXPECT_FALSE(base::Lstat(*resPath));
    }
  }
  EXPECT_GE(kills, 6);  // raise, journal and restore: each a file, a rename and a directory flush
  // These counts show that the stops really fell in the windows of interest. Without them the test
  // could pass while every stop came before the first change.
  EXPECT_GT(sawRaised, 0);
  EXPECT_GT(sawNew, 0);  // killed while restoring, after the journal was in place
}

// The checkpoint of one committed staged write: the projection and its
// placement metadata are recorded, the database's log is folded into it,
// and the controls are current again.
TEST_F(AgentJournalTest, AnItemCheckpointRecordsTheWriteAndFoldsTheLog) {
  // Walks through one staged write in the order the commit uses: intent, file, metadata, row,
  // checkpoint, then the cursor cleared. It also shows the refusal when the checkpoint comes
  // before the metadata.
  agentGenerationJournal j = Journal();
  const std::string stage = j.StageBundle;
  pellmorbus::Paths stagePaths = StateOf(stage);
  ASSERT_FALSE(base::MkdirAll(fp::Join(stage, "state/sync"), 0700));
  ASSERT_FALSE(base::MkdirAll(fp::Join(stage, "docs"), 0700));
  // Taken while the stage is still empty and the database does not exist yet, so what is recorded
  // later comes from the item's own checkpoint.
  ASSERT_FALSE(checkpointAgentGenerationBaseline(base::Background(), j));
  auto st = openSyncState(base::Background(), stagePaths);
  ASSERT_TRUE(st) << st.error().Message();
  // SQLite keeps committed changes in this write-ahead log until a checkpoint moves them into the
  // main database file.
  const std::string wal = fp::Join(stage, "state/sync/library.sqlite-wal");

  // The write: its intent, then the file, its metadata and a row.
  ASSERT_NO_FATAL_FAILURE(ItemUnderWay(j, "vi_plan"));
  Redigest(j);
  ASSERT_FALSE(validateAgentGenerationJournal(binding_, j));
  const std::string target = fp::Join(stage, "docs/plan.md");
  ASSERT_FALSE(atomicWriteFile(target, "# plan\n", 0644));
  placementMeta meta{.VisibleInstanceID = "vi_plan", .Slug = "plan", .Section = "direct-docs",
                     .AccessRole = "editor", .Path = target, .CanonicalPath = target, .Revision = 2};
  // Missing metadata is refused, and nothing is recorded.
  EXPECT_EQ(checkpointAgentGenerationItem(base::Background(), **st, j, stagePaths, j.Items[0]).Message(),
            "staged committed placement metadata is missing");
  // A refused checkpoint must leave no entry behind, since an entry for an item that is not
  // committed makes the journal invalid.
  EXPECT_TRUE(j.Integrity.Items.empty());
  ASSERT_FALSE(writePlacementMetadata(meta, stagePaths));
  ASSERT_FALSE((*st)->upsertPlacement(base::Background(), meta));
  auto walBefore = base::Lstat(wal);
  ASSERT_TRUE(walBefore);
  // The log has to hold something at this point, or its size of 0 after the checkpoint would prove
  // nothing.
  ASSERT_GT(walBefore->size, 0);

  // The flag comes before the checkpoint that records the item's entry, because validation accepts
  // the two only as a pair.
  j.Items[0].Committed = true;
  ASSERT_FALSE(checkpointAgentGenerationItem(base::Background(), **st, j, stagePaths, j.Items[0]));
  ASSERT_TRUE(j.Integrity.Items.contains("vi_plan"));
  const auto& rec = j.Integrity.Items.at("vi_plan");
  EXPECT_EQ(rec.Target.Path, "docs/plan.md");
  // The text "# plan" and its newline are 7 bytes, and the hash below is taken over those same
  // bytes.
  EXPECT_EQ(rec.Target.Size, 7);
  EXPECT_EQ(rec.Target.SHA256, base::SHA256Hex("# plan\n"));
  EXPECT_EQ(rec.Metadata.Path, "state/" + *fp::Rel(stagePaths.Home, placementMetadataPath("vi_plan", stagePaths)));
  // The file is still there but empty, so the main database holds all rows and its checkpoint
  // alone describes them. An empty log gets no record of its own.
  EXPECT_EQ(base::Lstat(wal)->size, 0);  // folded into the database
  EXPECT_FALSE(j.Integrity.Controls.contains("state/sync/library.sqlite-wal"));
  EXPECT_FALSE(validateAgentGenerationIntegrityFile(base::Background(), stage,
                                                    j.Integrity.Controls.at("state/sync/library.sqlite")));
  EXPECT_FALSE(j.ControlsDirty);
  // The checkpoint has already cleared the dirty flag. Cursor and intent have to go as well before
  // the journal is valid again, and the digest is recomputed last.
  j.InProgress.clear();
  j.MutationIntent.reset();
  Redigest(j);
  EXPECT_FALSE(validateAgentGenerationJournal(binding_, j));
  EXPECT_FALSE(validateAgentGenerationIntegrityFile(base::Background(), stage, rec.Target));
  // The record describes the bytes as they were at the checkpoint; a later write to the same file
  // must make the comparison fail.
  ASSERT_FALSE(atomicWriteFile(target, "# plan\nchanged\n", 0644));
  EXPECT_EQ(validateAgentGenerationIntegrityFile(base::Background(), stage, rec.Target).Message(),
            "staged file docs/plan.md does not match its integrity checkpoint");
  EXPECT_FALSE((*st)->Close());
}

// Looks at which files of a stage are recorded and how often they are read. Documents go to the
// baseline and control files to the controls, while an empty write-ahead log and the shared-memory
// file are left out.
TEST_F(AgentJournalTest, CheckpointsRecordWhatTheStageHolds) {
  agentGenerationJournal j = Journal();
  const std::string stage = j.StageBundle;
  // Creates the parent directory first, so a test file may be placed anywhere in the stage. A
  // relative path is enough because the stage is added here.
  auto put = [&](const std::string& rel, const std::string& data) {
    ASSERT_FALSE(base::MkdirAll(fp::Dir(fp::Join(stage, rel)), 0700));
    ASSERT_FALSE(atomicWriteFile(fp::Join(stage, rel), data, 0600));
  };
  put("docs/plan.md", "# plan\n");
  put("state/sync/library.sqlite", "db");
  put("state/sync/library.sqlite-wal", "");
  put("state/sync/library.sqlite-shm", "shm");
  put("state/sync/config.json", "{}");
  ASSERT_FALSE(checkpointAgentGenerationBaseline(base::Background(), j));
  EXPECT_TRUE(j.Integrity.Baseline.contains("docs/plan.md"));
  EXPECT_TRUE(j.Integrity.Controls.contains("state/sync/library.sqlite"));
  EXPECT_FALSE(j.Integrity.Controls.contains("state/sync/library.sqlite-wal"));  // empty
  EXPECT_FALSE(j.Integrity.Controls.contains("state/sync/library.sqlite-shm"));
  EXPECT_FALSE(j.Integrity.Controls.contains("docs/.pellmor-sync-root.json"));  // no marker: fine
  EXPECT_FALSE(validateAgentGenerationJournal(binding_, j));
  // The log now has content and the root marker exists. Both were without a record before, so
  // these are the two changes the next checkpoint has to find.
  put("state/sync/library.sqlite-wal", "frames");
  put("docs/.pellmor-sync-root.json", "{}");

  // The incremental checkpoint reads only what changed.
  int reads = 0;
  // Counts the reads and passes each one on to the real function, so the checkpoint's results stay
  // true while its cost becomes visible.
  base::ScopedOverride<base::Result<agentGenerationIntegrityFile>(const base::Context&, const std::string&,
                                                                  const std::string&)>
      counting(readAgentGenerationIntegrityFile,
               [&](const base::Context& ctx, const std::string& s, const std::string& p) {
                 ++reads;
                 return agentGenerationIntegrityFileAt(ctx, s, p);
               });
  ASSERT_FALSE(checkpointAgentGenerationControlsIncremental(base::Background(), j));
  // The database and config.json are unchanged and keep their records without being read again.
  EXPECT_EQ(reads, 2);  // the WAL with content and the new marker
  EXPECT_TRUE(j.Integrity.Controls.contains("state/sync/library.sqlite-wal"));
  EXPECT_TRUE(j.Integrity.Controls.contains("docs/.pellmor-sync-root.json"));
  reads = 0;
  ASSERT_FALSE(checkpointAgentGenerationControlsIncremental(base::Background(), j));
  // With nothing changed since, a second pass reads no content at all. Hashing a large stage after
  // every item would make a long generation slow.
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(validateAgentGenerationIntegrityFile(base::Background(), stage, j.Integrity.Controls.at("state/sync/config.json")));
  // The file is checked against the record made before this write, and the difference must be
  // named with the path as seen from the stage.
  put("state/sync/config.json", "{\"changed\":1}");
  EXPECT_EQ(validateAgentGenerationIntegrityFile(base::Background(), stage, j.Integrity.Controls.at("state/sync/config.json"))
                .Message(),
            "staged file state/sync/config.json does not match its integrity checkpoint");
  // A hard link gives one file two names, so a write through either name changes what the other
  // one shows. The checkpoint refuses such a file instead of recording it.
  ASSERT_FALSE(base::Link(fp::Join(stage, "state/sync/config.json"), fp::Join(stage, "state/sync/twin.json")));
  EXPECT_EQ(checkpointAgentGenerationControlsIncremental(base::Background(), j).Message(),
            "incremental generation checkpoint encountered unsafe file");
}

TEST_F(AgentJournalTest, IntentsAndTheirRules) {
  // The test creates nothing under this path; building an intent needs the text of the paths and
  // not the files.
  const std::string stage = P("agents/k/.generation-1");
  pellmorbus::Paths stagePaths = StateOf(stage);
  // The empty second document is skipped, so the list holds one path and the resolved document is
  // that path.
  auto fresh = agentGenerationMutationIntentForVisibleIDs(stage, {"vi_a"}, {fp::Join(stage, "docs/A.md"), ""}, "item",
                                                          stagePaths);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->DocumentPaths, (std::vector<std::string>{"docs/A.md"}));
  EXPECT_EQ(fresh->DocumentPrefixes, (std::vector<std::string>{"docs/.A.md."}));
  EXPECT_EQ(fresh->ResolvedDocument, "docs/A.md");
  for (const char* db : {"state/sync/library.sqlite", "state/sync/library.sqlite-wal", "state/sync/library.sqlite-shm"}) {
    EXPECT_NE(std::find(fresh->StatePaths.begin(), fresh->StatePaths.end(), db), fresh->StatePaths.end()) << db;
  }
  // In sorted order docs/A.md comes before docs/New/A.md, yet the resolved document is
  // docs/New/A.md, the first one given. Taking the first entry of the sorted list instead would
  // name the old place of a moved document.
  auto moved = agentGenerationMutationIntentForVisibleIDs(
      stage, {"vi_a"}, {fp::Join(stage, "docs/New/A.md"), fp::Join(stage, "docs/A.md")}, "item", stagePaths);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->DocumentPaths.size(), 2u);
  EXPECT_EQ(moved->DocumentPrefixes.size(), 2u);
  EXPECT_EQ(moved->ResolvedDocument, "docs/New/A.md");
  EXPECT_EQ(agentGenerationMutationIntentForVisibleIDs(stage, {"vi_a"}, {"/elsewhere/A.md"}, "item", stagePaths)
                .error()
                .Message(),
            "agent generation mutation path escapes stage bundle");

  using Edit = std::function<void(agentGenerationMutationIntent&)>;
  // A case holds the cursor as well as the edit, because the validator judges an intent against
  // the item or absence pass that the journal says is under way.
  struct Case {
    std::string name;
    Edit edit;
    std::string inProgress;
    bool absence;
    std::string want;
  } cases[] = {
      {"valid", [](auto&) {}, "vi_a", false, ""},
      {"item without a cursor", [](auto&) {}, "", false, "agent generation mutation intent has an invalid kind or cursor"},
      {"two ids", [](auto& m) { m.VisibleIDs.push_back("vi_b"); }, "vi_a", false,
       "agent generation item intent does not match its cursor"},
      {"a prefix without its dot", [](auto& m) { m.DocumentPrefixes = {"docs/.A.md"}; }, "vi_a", false,
       "agent generation mutation intent contains an invalid document prefix"},
      {"a path twice before cleaning", [](auto& m) { m.DocumentPaths = {"docs/A.md", "docs/./A.md"}; }, "vi_a", false,
       "agent generation mutation intent contains an unsafe or duplicate path"},
      {"a state path outside state", [](auto& m) { m.StatePaths.push_back("docs/x"); }, "vi_a", false,
       "agent generation mutation intent state path escapes state"},
      {"a document outside docs", [](auto& m) { m.DocumentPaths.push_back("state/x"); }, "vi_a", false,
       "agent generation mutation intent document escapes docs"},
      {"no resolved document", [](auto& m) { m.ResolvedDocument = ""; }, "vi_a", false,
       "agent generation item intent is missing its resolved document"},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so an edit does not carry over into the next one.
    agentGenerationMutationIntent m = *fresh;
    c.edit(m);
    EXPECT_EQ(validateAgentGenerationMutationIntent(stage, c.inProgress, c.absence, m).Message(), c.want) << c.name;
  }
}

// An outcome without an error must pass through quietly, while a 401 must become an error that
// names the lost authority, keeps the write's own message and leaves a marker on disk.
TEST_F(AgentJournalTest, ARefusedStagedWriteBlocksTheRuntime) {
  EXPECT_EQ(agentGenerationWriteResultError(base::Background(), nullptr, nullptr, "plan", 0, "", base::Error(), host_,
                                            binding_)
                .Message(),
            "");
  base::Error err = agentGenerationWriteResultError(base::Background(), nullptr, nullptr, "plan", 401, "",
                                                    base::Error::New("write failed"), host_, binding_);
  ASSERT_TRUE(err);
  // The first cause is examined on its own, so the list must be known to hold something before
  // front is called.
  ASSERT_FALSE(err.Causes().empty());
  // The revoked credential comes first among the causes, where callers can recognise it by value;
  // the text of the failed write is kept further on in the message.
  EXPECT_TRUE(base::Is(err.Causes().front(), agentCredentialRevokedError()));
  EXPECT_NE(err.Message().find("projection authority changed during staged generation writeback"), std::string::npos);
  EXPECT_NE(err.Message().find("write failed"), std::string::npos);
  auto pending = agentRuntimeMarkerExists(binding_.Origin, binding_.PrincipalID, host_, kGenerationAuthorityPendingMarker);
  // The marker outlives this call, which is how the runtime stays blocked after the error has been
  // reported. The first test is for the lookup itself, the second for its answer.
  EXPECT_TRUE(pending && *pending);
}

// Covers both checks on uncheckpointed state: first the one that sees a file's path and content,
// then the one that also consults the stage's database. Each wrong file is repaired or completed
// before the next is added, because the walk reports a single mismatch.
TEST_F(AgentJournalTest, UncheckpointedStateIsAttributedToTheIntent) {
  agentGenerationJournal j = Journal();
  const std::string stage = j.StageBundle;
  pellmorbus::Paths stagePaths = StateOf(stage);
  ASSERT_FALSE(base::MkdirAll(fp::Join(stage, "state/sync"), 0700));
  auto st = openSyncState(base::Background(), stagePaths);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_NO_FATAL_FAILURE(ItemUnderWay(j, "vi_plan"));
  // A reference to the optional, not to its value; the calls below pass the address of the intent
  // inside it, or nullptr where there is none.
  const auto& intent = j.MutationIntent;

  // Files alone.
  EXPECT_EQ(validateAgentGenerationDynamicStateFile(stage, "state/sync/x.json", "{}", nullptr).Message(),
            "stage-ready agent generation contains uncheckpointed state");
  // The content names op_1 but the file is called op_other, and the name has to match the id.
  EXPECT_EQ(validateAgentGenerationDynamicStateFile(stage, "state/sync/ops/op_other.json",
                                                    R"({"id":"op_1","visibleInstanceId":"vi_plan"})", &*intent)
                .Message(),
            "stage-ready agent generation contains an unrelated operation state/sync/ops/op_other.json");
  EXPECT_FALSE(validateAgentGenerationDynamicStateFile(stage, "state/sync/ops/op_1.json",
                                                       R"({"id":"op_1","visibleInstanceId":"vi_plan"})", &*intent));
  EXPECT_EQ(validateAgentGenerationDynamicStateFile(stage, "state/sync/other.json", "{}", &*intent).Message(),
            "stage-ready agent generation contains uncheckpointed state file state/sync/other.json");

  // Rows: an operation of the intent's document with its mirror.
  auto op = beginOp(base::Background(), **st, "write", "vi_plan", "plan", "/x/plan.md", "snap_1");
  ASSERT_TRUE(op) << op.error().Message();
  // beginOp wrote the row and its mirror file together, so the two agree in all nine fields and
  // the file counts as linked.
  EXPECT_FALSE(validateAgentGenerationMutationStateRows(base::Background(), **st, j));
  const std::string mirror = opMirrorPath(**st, op->ID);
  auto text = base::ReadFile(mirror);
  ASSERT_TRUE(text);
  std::string edited = *text;
  // The quotes belong to the search text, so the slug is what changes and not the vi_plan or
  // /x/plan.md that contain the same letters. Both texts are 6 characters with their quotes, and
  // the file stays valid JSON.
  edited.replace(edited.find("\"plan\""), 6, "\"blan\"");
  ASSERT_FALSE(atomicWriteFile(mirror, edited, 0600));
  std::string rel = "state/" + *fp::Rel(stagePaths.Home, mirror);
  EXPECT_EQ(validateAgentGenerationMutationStateRows(base::Background(), **st, j).Message(),
            "stage-ready agent generation operation " + rel + " is not linked to its mutation");
  // The true mirror is put back, or its mismatch would be reported again in place of the recovery
  // cases that follow.
  ASSERT_FALSE(atomicWriteFile(mirror, *text, 0600));

  // An encrypted recovery without its row: linked only by its publication.
  const std::string enc = fp::Join(stage, "state/sync/recovery/rec_1.recovery.enc");
  ASSERT_FALSE(base::MkdirAll(fp::Dir(enc), 0700));
  ASSERT_FALSE(atomicWriteFile(enc, encodeRecoveryEnvelope({.Version = 1, .KeyID = "k", .PrincipalID = "ag_alpha",
                                                            .RecoveryID = "rec_1", .Nonce = "n", .Ciphertext = "c"}),
                               0600));
  // The envelope is well formed and its id matches its name, but neither a row nor a publication
  // ties it to vi_plan yet.
  EXPECT_EQ(validateAgentGenerationMutationStateRows(base::Background(), **st, j).Message(),
            "stage-ready agent generation recovery state/sync/recovery/rec_1.recovery.enc is not linked to its mutation");
  ASSERT_FALSE(atomicWriteFile(fp::Join(stage, "state/sync/recovery/rec_1.pending.json"),
                               encodeRecoveryPublication(recoveryItem{.ID = "rec_1", .VisibleID = "vi_plan",
                                                                      .ArtifactPath = enc}),
                               0600));
  // The publication shares the stem rec_1 with the envelope and names its absolute path, which
  // links both files to the intent without any row in the database.
  EXPECT_FALSE(validateAgentGenerationMutationStateRows(base::Background(), **st, j));
  ASSERT_FALSE(atomicWriteFile(fp::Join(stage, "state/sync/stray.txt"), "x", 0600));
  EXPECT_EQ(validateAgentGenerationMutationStateRows(base::Background(), **st, j).Message(),
            "stage-ready agent generation contains unrelated state state/sync/stray.txt");
  EXPECT_FALSE((*st)->Close());
}

// A generation of n items saved after every item, as the commit saves it:
// the saves append to the log instead of rewriting the journal, a torn or
// trailing record loads as the save before it, and a log left beside a
// newer base is never applied to it.
TEST_F(AgentJournalTest, SavesAppendToTheLogAndAnInterruptedOneLoadsAsTheSaveBefore) {
  // Saves a long generation step by step, then damages the log in several ways and checks which
  // journal comes back. The sizes of the log after the last two saves mark where its final record
  // begins and ends, and the damage is placed by them.
  agentGenerationJournal j = Journal();
  const agentGenerationItem model = j.Items[0];
  j.Items.clear();
  constexpr int kItems = 120;
  for (int i = 0; i < kItems; ++i) {
    // Target, visible id and slug are made distinct for every item, since validation refuses a
    // placement or path that occurs twice.
    agentGenerationItem it = model;
    const std::string slug = "doc-" + std::to_string(i);
    it.Target = fp::Join(binding_.Root, slug + ".md");
    it.Row.VisibleInstanceID = "vi_" + slug;
    it.Row.DocSlug = it.Projection.Slug = slug;
    // The 4096 bytes of filler make the journal large, about 480 KiB over 120 items, so that many
    // small log records fit before the log reaches the size of the journal.
    it.Projection.Markdown = "# " + slug + "\n" + std::string(4096, 'x') + "\n";
    j.Items.push_back(std::move(it));
  }
  j.StageReady = true;
  Redigest(j);
  auto path = agentGenerationJournalPath(host_, binding_);
  ASSERT_TRUE(path);
  const std::string log = fp::Join(fp::Dir(*path), "pending-generation.log");
  int baseWrites = 0;
  base::ScopedOverride<base::Error(int, const std::string&, int, const std::string&, base::RenameMode)> rename(
      RenameAt2, [&](int fd, const std::string& from, int tfd, const std::string& to, base::RenameMode mode) {
        // A whole rewrite of the journal ends in a rename onto this name, so counting those
        // renames tells rewrites from appends.
        if (to.ends_with("pending-generation.json")) ++baseWrites;
        return base::RenameAt2(fd, from, tfd, to, mode);
      });
  ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, j));
  const int64_t baseSize = base::Lstat(*path)->size;
  int64_t logMiddle = 0;  // after the last save of an item under way
  // One item takes two saves, one with the write under way and one with it committed, so the log's
  // last record holds the second half of the last item.
  auto commit = [&](int i) {
    agentGenerationItem& it = j.Items[static_cast<size_t>(i)];
    ItemUnderWay(j, it.Row.VisibleInstanceID);
    Redigest(j);
    ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, j));
    auto st = base::Lstat(log);
    ASSERT_TRUE(st) << "the save appended to the log";
    logMiddle = st->size;
    it.Committed = true;
    const std::string name = "docs/" + it.Row.DocSlug + ".md";
    j.Integrity.Items.set(it.Row.VisibleInstanceID,
                          agentGenerationIntegrityItem{
                              .Target = {.Path = name, .Size = 4100, .ModTimeNano = i, .SHA256 = std::string(64, 'b')},
                              .Metadata = {.Path = "state/sync/metadata/placements/" + it.Row.DocSlug + ".json",
                                           .Size = 300, .ModTimeNano = i, .SHA256 = std::string(64, 'c')}});
    // Size and time move by one with every item, which gives each commit a changed control record
    // as a real write to the database would. The reconstruction of the earlier journal below takes
    // that one step back.
    j.Integrity.Controls.set("state/sync/library.sqlite", {.Path = "state/sync/library.sqlite", .Size = 4096 + i,
                                                           .ModTimeNano = i, .SHA256 = std::string(64, 'e')});
    j.InProgress.clear();
    j.ControlsDirty = false;
    j.MutationIntent.reset();
    Redigest(j);
    ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, j));
  };
  // Stops before the last item, so 119 items and 238 saves have gone by when the count of rewrites
  // is checked. The last commit follows separately and supplies the record to be damaged.
  for (int i = 0; i + 1 < kItems; ++i) ASSERT_NO_FATAL_FAILURE(commit(i));
  EXPECT_EQ(baseWrites, 1) << "the journal was rewritten for saves that changed a few fields";
  ASSERT_NO_FATAL_FAILURE(commit(kItems - 1));
  auto logStat = base::Lstat(log);
  ASSERT_TRUE(logStat);
  const int64_t logAfter = logStat->size;
  // In other words, the log may not grow larger than the journal file it belongs to.
  EXPECT_LE(baseSize + logAfter, 2 * baseSize) << "the files outgrew their compaction bound";
  auto loaded = loadAgentGenerationJournal(host_, binding_);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().Message());
  EXPECT_EQ(encodeAgentGenerationJournal(**loaded), encodeAgentGenerationJournal(j));

  // The last save torn anywhere inside its record, or followed by bytes
  // that are no record: the journal of the save before, or of the last one.
  auto text = base::ReadFile(log);
  ASSERT_TRUE(text);
  // Rebuilds by hand the journal of the save before the last: the last item is not committed, its
  // entry is gone and its write is under way. The database record goes back from size 4215 and
  // time 119 to 4214 and 118, the values of the item before.
  agentGenerationJournal before = j;
  before.Items.back().Committed = false;
  before.Integrity.Items.erase(before.Items.back().Row.VisibleInstanceID);
  agentGenerationIntegrityFile database = before.Integrity.Controls.at("state/sync/library.sqlite");
  database.Size -= 1;
  database.ModTimeNano -= 1;
  before.Integrity.Controls.set("state/sync/library.sqlite", database);
  ItemUnderWay(before, before.Items.back().Row.VisibleInstanceID);
  Redigest(before);
  struct cut {
    const char* name;
    std::string bytes;
    const agentGenerationJournal* want;
  };
  // The last record starts at logMiddle and ends at logAfter, so the offsets fall inside its
  // leading fields, its body and its final bytes. The flipped byte keeps the length, which leaves
  // the content as the only clue. Trailing bytes damage no record, and the full journal is
  // expected.
  const cut cuts[] = {
      {"torn in the length", text->substr(0, static_cast<size_t>(logMiddle + 2)), &before},
      {"torn in the chain value", text->substr(0, static_cast<size_t>(logMiddle + 20)), &before},
      {"torn in the record", text->substr(0, static_cast<size_t>(logAfter - 100)), &before},
      {"one byte short", text->substr(0, static_cast<size_t>(logAfter - 1)), &before},
      {"a flipped byte", text->substr(0, static_cast<size_t>(logAfter - 3)) + "#" + text->substr(logAfter - 2),
       &before},
      {"trailing bytes", *text + std::string(50, '\x07'), &j},
  };
  for (const cut& c : cuts) {
    SCOPED_TRACE(c.name);
    // Every cut is made from the text read at the start, not from the file, since an earlier load
    // may have changed what is on disk.
    ASSERT_FALSE(atomicWriteFile(log, c.bytes, 0600));
    auto got = loadAgentGenerationJournal(host_, binding_);
    ASSERT_TRUE(got && *got) << (got ? "none" : got.error().Message());
    EXPECT_EQ(encodeAgentGenerationJournal(**got), encodeAgentGenerationJournal(*c.want));
  }
  // A save after a torn tail goes where the tail was cut, not after it.
  ASSERT_FALSE(atomicWriteFile(log, text->substr(0, static_cast<size_t>(logAfter - 5)), 0600));
  auto torn = loadAgentGenerationJournal(host_, binding_);
  ASSERT_TRUE(torn && *torn);
  // The journal continues from what the torn log still proves, that is, with the last item under
  // way again and not committed.
  agentGenerationJournal resumed = **torn;
  // A small change that fits a record. If it were written behind the torn bytes, the next load
  // would stop at them and lose it.
  resumed.FanoutCommitted["doc-1"] = true;
  ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, resumed));
  auto again = loadAgentGenerationJournal(host_, binding_);
  ASSERT_TRUE(again && *again) << (again ? "none" : again.error().Message());
  EXPECT_EQ(encodeAgentGenerationJournal(**again), encodeAgentGenerationJournal(resumed));

  // A new base whose old log was left beside it (a crash between the two):
  // the log does not chain to the new base and is not applied.
  const std::string oldLog = base::ReadFile(log).value_or("");
  resumed.ScopeLabel = "Renamed docs";  // not a change a record carries
  ASSERT_FALSE(saveAgentGenerationJournal(host_, binding_, resumed));
  // The first save made one base and this one the second; the 241 saves in between went to the
  // log.
  EXPECT_EQ(baseWrites, 2);
  EXPECT_FALSE(base::Lstat(log)) << "a new base removes the log";
  // Puts back the log that belonged to the former base, as a crash after the new base and before
  // the log's removal would leave it.
  ASSERT_FALSE(atomicWriteFile(log, oldLog, 0600));
  auto fresh = loadAgentGenerationJournal(host_, binding_);
  ASSERT_TRUE(fresh && *fresh) << (fresh ? "none" : fresh.error().Message());
  // The new label is there and nothing from the old log has been added to it.
  EXPECT_EQ(encodeAgentGenerationJournal(**fresh), encodeAgentGenerationJournal(resumed));

  // Removal takes the log too.
  ASSERT_FALSE(removeAgentGenerationJournal(host_, binding_));
  // A log left behind after removal would lie beside the next generation's journal, so both files
  // go together.
  EXPECT_FALSE(base::Lstat(log));
  EXPECT_FALSE(*loadAgentGenerationJournal(host_, binding_));
}

}  // namespace
}  // namespace pellmorsync::detail
