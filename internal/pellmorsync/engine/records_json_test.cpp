// The exact bytes every engine record writes and what its reader makes of
// good and bad input: written by hand from the files as they stand, so a
// change of a record's JSON code that moves a byte fails here.
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/dir.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/library_types.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/push_recovery.h"
#include "internal/pellmorsync/engine/recovery_actions.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/engine/uninstall_retention.h"

#include <nlohmann/json.hpp>

namespace pellmorsync {
namespace {

using namespace detail;

base::TimePoint GoldenAt(std::string_view text) { return *base::ParseRFC3339(text); }

// The record a reader made, written again, or its error.
template <class T, class Encode>
std::string ReadOutcome(const base::Result<T>& r, Encode encode) {
  // Success and refusal share one string, so a table row needs a single expected column. The
  // reader's message is kept word for word behind the prefix, which makes a change of wording in
  // an error fail a row too.
  if (!r) return "error: " + r.error().Message();
  return encode(*r);
}

// A written file as one line of JSON, for what a reader made of its input.
template <class Encode>
auto OneLine(Encode encode) {
  // The returned lambda outlives this call, so it holds its own copy of the encoder. Its parameter
  // is generic, which lets one helper wrap the encoders of configs, credentials, placements,
  // recovery items and binding registries.
  return [encode](const auto& record) {
    // The ordered parser keeps members as they were written. The expected lines in the read table
    // therefore also pin member order, which a sorting parser would hide.
    auto doc = base::ParseOrderedJSON(encode(record));
    // Compacting drops indentation and the final newline, so a file of several lines becomes
    // {"version":1,"bindings":[]}. Output that does not parse back turns into a word that no row
    // expects, so the row fails with its name and the test does not dereference an empty result.
    return doc ? base::JSONCompact(*doc) : std::string("unparsable");
  };
}

// One row of the write test: the bytes an encoder gave and the bytes expected. The encoders run
// while the table is being built, not in the loop that compares.
struct WriteGolden {
  const char* name;
  std::string written;
  // An owned string, not a view, because several goldens are joined at run time from the shared
  // recovery members and the joined temporary is gone once the table is built.
  std::string golden;
};

// One row of the read test. Unlike the write rows it stores the reader itself and runs it in the
// loop.
struct ReadGolden {
  const char* name;
  // Type erasure lets captureless lambdas and the plain functions for bindings and keyrings sit in
  // one array.
  std::function<std::string(std::string_view)> read;
  // The input and the outcome are views, so they must point at string literals. A string joined in
  // the initializer would be destroyed before the loop reads it.
  std::string_view input;
  std::string_view outcome;
};

// The shared sample for the sidecar, push-unknown sidecar, publication and public list goldens.
// The write test spells out the same values by hand, so a change here needs the same change there.
// The quarter second matters: it is what tells the stored form of the time from the public form,
// which stops at the second.
recoveryItem FullRecoveryItem() {
  return recoveryItem{.ID = "rec_1", .VisibleID = "vi_1", .Slug = "abc", .OriginalPath = "/r/Plan.md",
                      .ArtifactPath = "/s/rec_1.md", .Reason = "push_conflict", .Status = "pending",
                      .CreatedAt = GoldenAt("2026-01-02T03:04:05.25Z")};
}

// Fields are told apart by position alone, so an unset text shows as nothing between two bars. A
// section read from null comes out as {||false|false|0|}.
std::string DescribeSection(const snapshotSection& s) {
  return base::Sprintf("{%s|%s|%v|%v|%d|%s}", s.ID, s.Label, s.Covered, s.Authoritative, s.Count, s.Reason);
}

// The quotes keep a present but empty text, shown as "", apart from an absent one, shown as a
// dash. Without them a reader that turned null into an empty text would go unnoticed.
std::string Opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "-"; }

// Flattens a page into one line in a fixed order: header, covered sections, unsupported sections,
// rows, page info. A page whose lists and page info are null gives "||open next=-": empty ID,
// empty label, not complete, no cursor.
std::string DescribePage(const snapshotPage& p) {
  std::string out = p.SnapshotID + "|" + p.ScopeLabel + "|" + (p.SnapshotComplete ? "complete" : "open");
  // The word before each section names the list it came from, so a reader that put a section into
  // the wrong list would change the text even with the right fields.
  for (const auto& s : p.CoveredSections) out += " covered" + DescribeSection(s);
  for (const auto& s : p.UnsupportedSections) out += " unsupported" + DescribeSection(s);
  for (const auto& r : p.Rows) {
    // Parent, source label and revision are optional and show a dash when absent. In the full page
    // case the folder row has a null revision and prints "-", which keeps it distinct from a real
    // revision 0. The other texts are plain and come out empty.
    out += base::Sprintf(" row{%s|%s|%s|%s|%s|%s|%s|%s|%v|%s|%s|%s|%s}", r.VisibleInstanceID, r.Section, r.Kind,
                         r.Name, Opt(r.ParentVisibleInstance), r.DocSlug, Opt(r.SourceLabel), r.AccessRole,
                         r.ReadOnly, r.Revision ? std::to_string(*r.Revision) : "-", r.ContentHash, r.CacheLineage,
                         r.LastContentModifiedAt);
  }
  // The partial mark is added only when the flag is set, so false and absent look the same here. A
  // cursor is quoted, as in next="c2" partial.
  out += " next=" + Opt(p.PageInfo.NextCursor) + (p.PageInfo.Partial ? " partial" : "");
  return out;
}

// Only the title is optional here; a missing revision reads as 0. The input
// {"title":null,"read_only":true} gives "|-||0|||true||||", where the dash is the title and each
// empty slot is a text left out of the input.
std::string DescribeProjection(const projectionResponse& p) {
  return base::Sprintf("%s|%s|%s|%d|%s|%s|%v|%s|%s|%s|%s", p.Slug, Opt(p.Title), p.Markdown, p.Revision,
                       p.AccessRole, p.AccessSource, p.ReadOnly, p.ContentHash, p.CacheLineage, p.ETag,
                       p.CanonicalURL);
}

// Shows the four fields that identify a recovery. Other members of a sidecar, such as the reason
// in the sample input, leave no trace in the outcome.
std::string DescribeSidecar(const recoverySidecarIdentity& s) {
  return s.ID + "|" + s.VisibleID + "|" + s.ArtifactPath + "|" + Opt(s.IdempotencyKey);
}

// Sets the profile and the daemon ID, the two members a binding leaves out when empty. The
// registry golden puts this binding next to a default one, so the second entry shows exactly those
// two missing and the rest written as zero values.
PrincipalBinding GoldenBinding() {
  return PrincipalBinding{.Version = 1, .PrincipalID = "hu_1", .Kind = "human", .Origin = "https://docs.example",
                          .Root = "/r", .Profile = "acme", .CredentialID = "cr_1", .CredentialKind = "api_key",
                          .CredentialRef = "sync/credentials.json", .DaemonID = "dm_1", .ConfigGeneration = 3,
                          .Enabled = true};
}

// Reads a registry and writes it back as one line, so unknown members such as "x" must vanish and
// the known ones must return in order. A refusal gives its message.
std::string BindingsOutcome(std::string_view text) {
  auto r = decodeBindingRegistry(text);
  if (!r) return "error: " + r.error().Message();
  // The encoder takes the version and the list as two arguments, while the helper passes one
  // record; the lambda bridges the two.
  return OneLine([](const BindingRegistry& reg) { return encodeBindingRegistry(reg.Version, reg.Bindings); })(*r);
}

// The two keys complement each other: k1 has key text and a time but no account, k2 has an account
// but neither key text nor time. The golden then shows that an empty account is left out, while an
// empty key is still written as "" and an unset time as the epoch.
std::string KeyringJSON() {
  recoveryKeyring k;
  k.Version = 1;
  k.CurrentID = "k2";
  // The first index by an ID adds that record to the ring; the later lines fill in the same one.
  k.Keys["k1"].Key = "a2V5";
  k.Keys["k1"].Storage = "file-fallback";
  k.Keys["k1"].CreatedAt = GoldenAt("2026-01-02T03:04:05Z");
  k.Keys["k2"].Storage = "os-keyring";
  k.Keys["k2"].Account = "acct";
  // An ordered document keeps insertion order, so "version" stays ahead of "current_id". The
  // default nlohmann object sorts its keys and would swap them, which changes the bytes.
  nlohmann::ordered_json doc;
  buildRecoveryKeyringJSON(k, doc);
  return base::JSONFile(doc);
}

// Reading takes two steps that fail in different ways: text that is not JSON gives the parser's
// message, while JSON of the wrong shape gives the fixed words "not a keyring", because the
// decoder's failure is reported here without detail.
std::string KeyringOutcome(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return "error: " + doc.error().Message();
  auto k = decodeRecoveryKeyring(*doc);
  if (!k) return "not a keyring";
  std::string out = base::Sprintf("v%d current=%s", k->Version, k->CurrentID);
  // With no keys the loop adds nothing, so {"keys":null} ends as "v0 current=": version 0, an
  // empty current ID and an empty ring, not a refusal.
  for (const auto& [id, r] : k->Keys) {
    // An empty key object is accepted with every text empty and the time at the epoch: "k2":{}
    // prints k2{|||1970-01-01T00:00:00Z}.
    out += base::Sprintf(" %s{%s|%s|%s|%s}", id, r.Key, r.Storage, r.Account, base::FormatRFC3339Nano(r.CreatedAt));
  }
  return out;
}

// Prints the six envelope fields by position, so two texts read into each other's place would
// show. The unknown member "other" in the sample input has no slot here.
std::string DescribeEnvelope(const recoveryEnvelope& e) {
  return base::Sprintf("v%d|%s|%s|%s|%s|%s", e.Version, e.KeyID, e.PrincipalID, e.RecoveryID, e.Nonce,
                       e.Ciphertext);
}

// Members of an object, each line indented by n more spaces.
std::string IndentedMembers(std::string_view members, size_t n) {
  // The first line has no newline before it, so its spaces go in up front; each later line gets
  // them right after its newline. With n = 2, "a\nb" becomes "  a\n  b". Text that ended in a
  // newline would gain stray spaces at the end, so the members are passed without one.
  std::string out(n, ' ');
  for (char c : members) {
    out.push_back(c);
    if (c == '\n') out.append(n, ' ');
  }
  return out;
}

// Adds nothing to the engine fixture; it gives the two tests below a suite name of their own.
class RecordsJSONGoldenTest : public testing::EngineTest {};

// Pairs of a filled and an empty record show which members are optional: those missing from the
// empty golden are left out when unset, the others appear as "", 0, false or the epoch. The
// goldens also pin the ending. Records kept as files end in a newline, while results such as the
// status, the pass result and the recover result stop at the last brace or bracket.
TEST_F(RecordsJSONGoldenTest, EveryRecordWritesItsExactBytes) {
  const auto at = GoldenAt("2026-01-02T03:04:05Z");
  // These calls return an error that is true when something failed. They are assertions because
  // the table below dereferences the files it reads back: a failed write has to end the test here.
  ASSERT_FALSE(base::MkdirAll(P("ops"), 0700));
  // The start is a whole second and the update has half a second, so one mirror shows both forms:
  // 05Z without a fraction and 06.5Z without trailing zeros.
  syncOp op{.ID = "op_0000000a", .Kind = "pull", .State = "pending", .VisibleID = "vi_1", .Slug = "abc",
            .SnapshotID = "snap_1", .StartedAt = at, .UpdatedAt = GoldenAt("2026-01-02T03:04:06.5Z")};
  // The path is not part of the operation. It comes as an argument of its own, yet the golden has
  // it between the slug and the snapshot ID.
  ASSERT_FALSE(writeOpMirror(P("ops/full.json"), op, "/r/Plan.md"));
  // An empty path leaves the member out, as do the unset visible ID, slug and snapshot ID. The two
  // times are still written, as the epoch.
  ASSERT_FALSE(writeOpMirror(P("ops/bare.json"), syncOp{.ID = "op_1", .Kind = "k", .State = "s"}, ""));

  Status status{.Configured = true, .BackgroundSync = true, .ManualOnly = false, .Home = "/h", .Root = "/r",
                .BaseURL = "https://docs.example", .Scope = "library-sync:write:my-files", .ScopeLabel = "My Files",
                .LastSyncAt = "2026-01-02T03:04:05Z", .Documents = 4, .Conflicts = 1,
                .Unsupported = {"team-wiki", "<shared>"}, .SyncCapabilityVersion = 2, .ConfigGeneration = 9,
                .LiveSyncEnabled = true, .PushEnabled = true, .WriteScope = true, .PushEligible = true,
                .ReloadRequired = true, .FrontmatterFlavor = "okf", .LinksFlavor = "obsidian"};
  // The public item is a type of its own that holds the time as text. That is why the default item
  // in the list golden has "createdAt": "", where a default stored item has the epoch.
  RecoveryItem public_item = publicRecoveryItem(FullRecoveryItem());
  // Lands under "pushRequest" in the push-unknown sidecar. Its members use snake case there, while
  // those of the sidecar around it use camel case.
  snapshotPushRequest request{.IntendedMarkdown = "# Plan\n", .BaseRevision = 3, .BaseMarkdownSHA256 = "ab"};

  // The members of the recovery item as a sidecar holds them, and of its
  // public form (the time to the second) inside a list.
  const std::string item_members = R"J(  "id": "rec_1",
  "visibleInstanceId": "vi_1",
  "slug": "abc",
  "originalPath": "/r/Plan.md",
  "artifactPath": "/s/rec_1.md",
  "reason": "push_conflict",
  "status": "pending",
  "createdAt": "2026-01-02T03:04:05.25Z")J";
  // The members already carry two spaces, so two more bring them to depth four. That fits both
  // users of this text: an object inside the recovery list and the "recovery" object inside the
  // uninstall manifest.
  std::string public_members_in_list = IndentedMembers(item_members, 2);
  // Turns 03:04:05.25Z into 03:04:05Z. The searched text must match the fraction in the members
  // above: if it is not found, the position is npos and replace throws std::out_of_range.
  public_members_in_list.replace(public_members_in_list.find(".25Z"), 4, "Z");

  // Each raw string is compared byte for byte, so its indentation and line breaks are data and
  // reindenting the table breaks it. Two neighbouring cases pin a fine difference: a pass result
  // whose section list was never set writes null, while one with an empty list writes []. The
  // status instead leaves the member out when it has no sections. The count of -1 shows that
  // negative numbers are written as they are.
  const WriteGolden cases[] = {
      {"config without anything set", encodeConfig(Config{}), R"J({
  "version": 0,
  "base_url": "",
  "root": "",
  "scope": "",
  "scope_label": "",
  "config_generation": 0,
  "configured_at": "1970-01-01T00:00:00Z",
  "background_sync": false,
  "manual_only": false,
  "live_sync_enabled": false
}
)J"},
      {"credentials without anything set", encodeCredentials(Credentials{}), R"J({
  "version": 0,
  "api_key": "",
  "created_at": "1970-01-01T00:00:00Z"
}
)J"},
      {"placement with every field", encodePlacementMeta(placementMeta{
           .VisibleInstanceID = "vi_1", .Slug = "abc", .Section = "my-files", .AccessRole = "editor",
           .ReadOnly = true, .Path = "/r/Plan.md", .CanonicalPath = "/r/Plan.md", .ContentHash = "h1",
           .CacheLineage = "cl", .BodyContentHash = "b1", .RenderedProjectionHash = "rp",
           .ProjectionFormatVersion = 2, .FrontmatterFlavor = "okf", .LinksFlavor = "obsidian", .ETag = "\"e&1\"",
           .Revision = 7, .LastSeenSnapshot = "snap_1", .UpdatedAt = GoldenAt("2026-01-02T03:04:05.000000001Z")}),
       R"J({
  "visibleInstanceId": "vi_1",
  "slug": "abc",
  "section": "my-files",
  "accessRole": "editor",
  "readOnly": true,
  "path": "/r/Plan.md",
  "canonicalPath": "/r/Plan.md",
  "contentHash": "h1",
  "cacheLineage": "cl",
  "bodyContentHash": "b1",
  "renderedProjectionHash": "rp",
  "projectionFormatVersion": 2,
  "frontmatterFlavor": "okf",
  "linksFlavor": "obsidian",
  "etag": "\"e\u00261\"",
  "revision": 7,
  "lastSeenSnapshot": "snap_1",
  "updatedAt": "2026-01-02T03:04:05.000000001Z"
}
)J"},
      {"placement without anything set", encodePlacementMeta(placementMeta{}), R"J({
  "visibleInstanceId": "",
  "slug": "",
  "path": "",
  "contentHash": "",
  "revision": 0,
  "updatedAt": "1970-01-01T00:00:00Z"
}
)J"},
      {"status with every field", StatusJSON(status), R"J({
  "configured": true,
  "backgroundSync": true,
  "manualOnly": false,
  "home": "/h",
  "root": "/r",
  "baseUrl": "https://docs.example",
  "scope": "library-sync:write:my-files",
  "scopeLabel": "My Files",
  "lastSyncAt": "2026-01-02T03:04:05Z",
  "documents": 4,
  "conflicts": 1,
  "unsupportedSections": [
    "team-wiki",
    "\u003cshared\u003e"
  ],
  "syncCapabilityVersion": 2,
  "configGeneration": 9,
  "liveSyncEnabled": true,
  "pushEnabled": true,
  "writeScope": true,
  "pushEligible": true,
  "reloadRequired": true,
  "frontmatterFlavor": "okf",
  "linksFlavor": "obsidian"
})J"},
      {"status without anything set", StatusJSON(Status{}), R"J({
  "configured": false,
  "backgroundSync": false,
  "manualOnly": false,
  "home": "",
  "documents": 0,
  "conflicts": 0,
  "syncCapabilityVersion": 0,
  "liveSyncEnabled": false,
  "pushEnabled": false,
  "writeScope": false,
  "pushEligible": false,
  "reloadRequired": false
})J"},
      {"pass result without sections", OnceResultJSON(OnceResult{.Root = "/r", .SnapshotID = "snap_1",
                                                                 .DocumentsWritten = 2, .RecoveriesPreserved = -1}),
       R"J({
  "root": "/r",
  "snapshotId": "snap_1",
  "scopeLabel": "",
  "documentsWritten": 2,
  "documentsRemoved": 0,
  "recoveriesPreserved": -1,
  "unsupportedSections": null
})J"},
      {"pass result with sections", OnceResultJSON(OnceResult{.UnsupportedSections = std::vector<std::string>{}}),
       R"J({
  "root": "",
  "snapshotId": "",
  "scopeLabel": "",
  "documentsWritten": 0,
  "documentsRemoved": 0,
  "recoveriesPreserved": 0,
  "unsupportedSections": []
})J"},
      {"recovery scan with a deferral", RecoveryScanResultJSON(RecoveryScanResult{
           .Checked = 5, .ProjectionRefreshes = 1, .SnapshotRefreshes = 2, .RecoveriesPreserved = 3,
           .NotModified = 4, .DirtyDeferred = true}),
       R"J({
  "checked": 5,
  "projectionRefreshes": 1,
  "snapshotRefreshes": 2,
  "recoveriesPreserved": 3,
  "notModified": 4,
  "dirtyDeferred": true
})J"},
      {"operation mirror with every field", *base::ReadFile(P("ops/full.json")), R"J({
  "id": "op_0000000a",
  "kind": "pull",
  "state": "pending",
  "visibleInstanceId": "vi_1",
  "slug": "abc",
  "path": "/r/Plan.md",
  "snapshotId": "snap_1",
  "startedAt": "2026-01-02T03:04:05Z",
  "updatedAt": "2026-01-02T03:04:06.5Z"
}
)J"},
      {"operation mirror without optional fields", *base::ReadFile(P("ops/bare.json")), R"J({
  "id": "op_1",
  "kind": "k",
  "state": "s",
  "startedAt": "1970-01-01T00:00:00Z",
  "updatedAt": "1970-01-01T00:00:00Z"
}
)J"},
      {"recovery sidecar", marshalJSONFile(FullRecoveryItem()), "{\n" + item_members + "\n}\n"},
      {"recovery sidecar without anything set", marshalJSONFile(recoveryItem{}), R"J({
  "id": "",
  "visibleInstanceId": "",
  "originalPath": "",
  "artifactPath": "",
  "reason": "",
  "status": "",
  "createdAt": "1970-01-01T00:00:00Z"
}
)J"},
      {"recovery list", RecoveryItemsJSON({public_item, RecoveryItem{.ID = "rec_2"}}),
       "[\n  {\n" + public_members_in_list + R"J(
  },
  {
    "id": "rec_2",
    "visibleInstanceId": "",
    "originalPath": "",
    "artifactPath": "",
    "reason": "",
    "status": "",
    "createdAt": ""
  }
])J"},
      {"uninstall recovery manifest", uninstallRecoveryManifest("agent", public_item, "a/rec_1.md"),
       "{\n  \"version\": 1,\n  \"source\": \"agent\",\n  \"recovery\": {\n" + public_members_in_list +
           "\n  },\n  \"archived_file\": \"a/rec_1.md\"\n}\n"},
      {"push-unknown recovery sidecar", marshalPushUnknownRecoverySidecar(FullRecoveryItem(), request, "idem_1", "cd"),
       "{\n" + item_members + R"J(,
  "pushRequest": {
    "intended_markdown": "# Plan\n",
    "base_revision": 3,
    "base_markdown_sha256": "ab"
  },
  "idempotencyKey": "idem_1",
  "localSha256": "cd"
}
)J"},
      {"retired guard payload with a disposition",
       encodeRetiredProjectionGuardPayload({.StagePath = "/r/.a", .ExpectedHash = "ab", .DispositionRequired = true}),
       R"J({"stagePath":"/r/.a","expectedHash":"ab","dispositionRequired":true})J"},
      {"retired guard payload without anything set", encodeRetiredProjectionGuardPayload({}),
       R"J({"stagePath":"","expectedHash":""})J"},
      {"recovery envelope", encodeRecoveryEnvelope({.Version = 1, .KeyID = "k1", .PrincipalID = "p1",
                                                    .RecoveryID = "rec_1", .Nonce = "bm9uY2U", .Ciphertext = "Y2lw"}),
       R"J({
  "version": 1,
  "key_id": "k1",
  "principal_id": "p1",
  "recovery_id": "rec_1",
  "nonce": "bm9uY2U",
  "ciphertext": "Y2lw"
}
)J"},
      {"recovery publication", encodeRecoveryPublication(FullRecoveryItem()),
       "{\n  \"version\": 1,\n  \"item\": {\n" + IndentedMembers(item_members, 2) + "\n  }\n}\n"},
      {"recovery keyring", KeyringJSON(), R"J({
  "version": 1,
  "current_id": "k2",
  "keys": {
    "k1": {
      "key": "a2V5",
      "storage": "file-fallback",
      "created_at": "2026-01-02T03:04:05Z"
    },
    "k2": {
      "key": "",
      "storage": "os-keyring",
      "account": "acct",
      "created_at": "1970-01-01T00:00:00Z"
    }
  }
}
)J"},
      {"binding registry", encodeBindingRegistry(2, {GoldenBinding(), PrincipalBinding{}}), R"J({
  "version": 2,
  "bindings": [
    {
      "version": 1,
      "principal_id": "hu_1",
      "kind": "human",
      "origin": "https://docs.example",
      "root": "/r",
      "profile": "acme",
      "credential_id": "cr_1",
      "credential_kind": "api_key",
      "credential_ref": "sync/credentials.json",
      "daemon_id": "dm_1",
      "config_generation": 3,
      "enabled": true
    },
    {
      "version": 0,
      "principal_id": "",
      "kind": "",
      "origin": "",
      "root": "",
      "credential_id": "",
      "credential_kind": "",
      "credential_ref": "",
      "config_generation": 0,
      "enabled": false
    }
  ]
}
)J"},
      {"binding registry without bindings", encodeBindingRegistry(1, {}),
       "{\n  \"version\": 1,\n  \"bindings\": []\n}\n"},
      {"recover result with every field",
       RecoverResultJSON({.ID = "rec_1", .ArtifactPath = "/s/a", .OutputPath = "/o", .Diff = "-a\n+b\n",
                          .Discarded = true}),
       R"J({
  "id": "rec_1",
  "artifactPath": "/s/a",
  "outputPath": "/o",
  "diff": "-a\n+b\n",
  "discarded": true
})J"},
      {"recover result without anything set", RecoverResultJSON({}), R"J({
  "id": ""
})J"},
  };
  // An expectation does not stop the loop, so one run reports every record whose bytes moved, each
  // with its name.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.golden) << c.name;
}

// Feeds each reader accepted and refused input and compares one line of text. The wrappers below
// give the readers a common signature; records with an encoder are mostly shown by writing them
// again, the others through the describing helpers above.
TEST_F(RecordsJSONGoldenTest, EveryReaderTakesAndRefusesWhatItDidBefore) {
  // Writing the config again shows the defaults filled in and the unknown keys gone. For the time,
  // the kind and the content are judged differently: the text "not a time" is accepted and becomes
  // the epoch, while the number 5 is refused.
  auto config = [](std::string_view in) { return ReadOutcome(decodeConfig(in), OneLine(encodeConfig)); };
  // Times with an offset come back in UTC, so 03:04:05+01:00 is written as 02:04:05Z.
  auto credentials = [](std::string_view in) {
    return ReadOutcome(decodeCredentials(in), OneLine(encodeCredentials));
  };
  // The refusals name the JSON kind found, the member and the type wanted. When the whole document
  // has the wrong kind, as with 7, the message names the record type instead of a member.
  auto placement = [](std::string_view in) {
    return ReadOutcome(decodePlacementMeta(in), OneLine(encodePlacementMeta));
  };
  // Null and a wrong kind are treated differently. A null list is an empty list and a null section
  // is a section of defaults, but a number in place of a row is refused, with a message that names
  // the list and not the index.
  auto page = [](std::string_view in) { return ReadOutcome(decodeSnapshotPage(in), DescribePage); };
  // The read-only flag is required, and absent, null and text each get a message of their own.
  // Field kinds are checked before its presence: {"revision":"4"} also lacks the flag, yet the
  // revision is what gets reported.
  auto projection = [](std::string_view in) {
    return ReadOutcome(decodeProjectionResponse(in), DescribeProjection);
  };
  // A null idempotency key counts as absent and prints a dash; a number is refused.
  auto sidecar = [](std::string_view in) { return ReadOutcome(decodeRecoverySidecarIdentity(in), DescribeSidecar); };
  // This encoder already writes a single line, so its output is compared as it is. A false
  // disposition flag is read but not written back, which is why the outcome is shorter than the
  // input. A bare snapshot ID is not JSON and fails at its first letter.
  auto guard = [](std::string_view in) {
    return ReadOutcome(decodeRetiredProjectionGuardPayload(in), encodeRetiredProjectionGuardPayload);
  };
  // Null is accepted and gives an empty outcome, the same as a list without items. Items must be
  // strings, and the message for a wrong one uses the fixed field name "v".
  auto strings = [](std::string_view in) {
    return ReadOutcome(decodeStringList(in), [](const std::vector<std::string>& v) {
      std::string out;
      // The comma goes before an item once there is text in front of it, so "a" and "b" give "a,b"
      // with none at the end.
      for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
      return out;
    });
  };

  // Missing members are no error for this reader: {"nonce":1} has no version, and the nonce is
  // what gets refused.
  auto envelope = [](std::string_view in) { return ReadOutcome(decodeRecoveryEnvelope(in), DescribeEnvelope); };
  // The reader returns only the item inside the publication, so the outcome is that of a sidecar
  // and the outer version does not appear in it. An empty slug disappears on writing, and
  // 04:04:05+01:00 comes back as 03:04:05Z.
  auto publication = [](std::string_view in) {
    return ReadOutcome(decodeRecoveryPublication(in), OneLine(marshalJSONFile));
  };

  // Several rows hold two faults to pin the order of the checks. A config with version 2 and a
  // numeric root is refused for the version, so a newer file gets that message before its fields
  // are judged. With both links_flavor and root wrong, root is named although it comes second in
  // the input: the reader's order counts, not the text's. Whole floats pass as integers, 1.0 as 1
  // and 2e0 as 2, while 1.5 is refused. The binding registry answers each bad input with the same
  // message.
  const ReadGolden cases[] = {
      {"envelope", envelope, R"({"version":1,"key_id":"k","principal_id":"p","recovery_id":"r","nonce":"n",
        "ciphertext":"c","other":1})", "v1|k|p|r|n|c"},
      {"envelope: a list", envelope, "[]", "error: recovery envelope is not an object"},
      {"envelope: a bad version", envelope, R"({"version":"1"})",
       "error: json: cannot unmarshal string into field version of type int64"},
      {"envelope: a bad nonce", envelope, R"({"nonce":1})",
       "error: json: cannot unmarshal number into field nonce of type string"},
      {"publication", publication,
       R"({"version":1,"item":{"id":"rec_1","slug":"","createdAt":"2026-01-02T04:04:05+01:00"}})",
       R"J({"id":"rec_1","visibleInstanceId":"","originalPath":"","artifactPath":"","reason":"",)J"
       R"J("status":"","createdAt":"2026-01-02T03:04:05Z"})J"},
      {"publication: no time", publication, R"({"version":1,"item":{"createdAt":null}})",
       R"J({"id":"","visibleInstanceId":"","originalPath":"","artifactPath":"","reason":"",)J"
       R"J("status":"","createdAt":"1970-01-01T00:00:00Z"})J"},
      {"publication: a bad time", publication, R"({"version":1,"item":{"createdAt":"yesterday"}})",
       "error: parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as \"2006\""},
      {"publication: a bad item field", publication, R"({"version":1,"item":{"status":1,"createdAt":"x"}})",
       "error: json: cannot unmarshal number into field status of type string"},
      {"publication: another version", publication, R"({"version":2,"item":{}})",
       "error: unsupported publication version 2"},
      {"publication: no item", publication, R"({"version":1})", "error: publication has no item"},
      {"publication: an item not an object", publication, R"({"version":1,"item":null})",
       "error: recovery item is not an object"},
      {"publication: a list", publication, "[]", "error: publication is not an object"},
      {"bindings", BindingsOutcome, R"({"version":1,"bindings":[{"version":1,"principal_id":"hu_1","kind":"human",
        "origin":"https://docs.example","root":"/r","profile":"acme","credential_id":"cr_1","credential_kind":"api_key",
        "credential_ref":"sync/credentials.json","daemon_id":"dm_1","config_generation":3,"enabled":true,"x":1}]})",
       R"J({"version":1,"bindings":[{"version":1,"principal_id":"hu_1","kind":"human",)J"
       R"J("origin":"https://docs.example","root":"/r","profile":"acme","credential_id":"cr_1",)J"
       R"J("credential_kind":"api_key","credential_ref":"sync/credentials.json","daemon_id":"dm_1",)J"
       R"J("config_generation":3,"enabled":true}]})J"},
      {"bindings: null list", BindingsOutcome, R"({"bindings":null})", R"J({"version":0,"bindings":[]})J"},
      {"bindings: a list", BindingsOutcome, "[]", "error: invalid binding registry json"},
      {"bindings: not JSON", BindingsOutcome, "{", "error: invalid binding registry json"},
      {"bindings: a bad version", BindingsOutcome, R"({"version":"1"})", "error: invalid binding registry json"},
      {"bindings: not a list", BindingsOutcome, R"({"bindings":{}})", "error: invalid binding registry json"},
      {"bindings: an item not an object", BindingsOutcome, R"({"bindings":[null]})",
       "error: invalid binding registry json"},
      {"bindings: a bad flag", BindingsOutcome, R"({"bindings":[{"enabled":"yes"}]})",
       "error: invalid binding registry json"},
      {"keyring", KeyringOutcome, R"({"version":1,"current_id":"k1","keys":{"k1":{"key":"a","storage":"s",
        "account":"c","created_at":"2026-01-02T03:04:05Z"},"k2":{}}})",
       "v1 current=k1 k1{a|s|c|2026-01-02T03:04:05Z} k2{|||1970-01-01T00:00:00Z}"},
      {"keyring without keys", KeyringOutcome, R"({"keys":null})", "v0 current="},
      {"keyring: a bad version", KeyringOutcome, R"({"version":"1"})", "not a keyring"},
      {"keyring: keys not an object", KeyringOutcome, R"({"keys":[]})", "not a keyring"},
      {"keyring: a key not an object", KeyringOutcome, R"({"keys":{"k1":"a"}})", "not a keyring"},
      {"keyring: a bad key text", KeyringOutcome, R"({"keys":{"k1":{"account":1}}})", "not a keyring"},
      {"keyring: a bad time", KeyringOutcome, R"({"keys":{"k1":{"created_at":"soon"}}})", "not a keyring"},
      {"keyring: a list", KeyringOutcome, "[]", "not a keyring"},
      {"config: null is every field absent", config, "null",
       R"J({"version":0,"base_url":"","root":"","scope":"","scope_label":"","config_generation":0,)J"
       R"J("configured_at":"1970-01-01T00:00:00Z","background_sync":false,"manual_only":false,)J"
       R"J("live_sync_enabled":false})J"},
      {"config: nulls and an unknown key", config,
       R"({"version":1,"root":null,"push_enabled":true,"configured_at":"not a time","extra":[1]})",
       R"J({"version":1,"base_url":"","root":"","scope":"","scope_label":"","config_generation":0,)J"
       R"J("configured_at":"1970-01-01T00:00:00Z","background_sync":false,"manual_only":false,)J"
       R"J("live_sync_enabled":false,"push_enabled":true})J"},
      {"config: a whole float version", config, R"({"version":1.0,"config_generation":2e0})",
       R"J({"version":1,"base_url":"","root":"","scope":"","scope_label":"","config_generation":2,)J"
       R"J("configured_at":"1970-01-01T00:00:00Z","background_sync":false,"manual_only":false,)J"
       R"J("live_sync_enabled":false})J"},
      {"config: an array", config, "[1]", "error: json: cannot unmarshal array into sync.Config"},
      {"config: not JSON", config, "{", "error: unexpected end of JSON input"},
      {"config: a newer version before a bad field", config, R"({"version":2,"root":5})",
       "error: sync config was written by a newer pellmor binary"},
      {"config: a text version", config, R"({"version":"1"})",
       "error: json: cannot unmarshal string into field version of type int64"},
      {"config: a fraction", config, R"({"config_generation":1.5})",
       "error: json: cannot unmarshal number 1.5 into field config_generation of type int64"},
      {"config: the first bad field is named", config, R"({"links_flavor":1,"root":true})",
       "error: json: cannot unmarshal bool into field root of type string"},
      {"config: a bad time kind", config, R"({"configured_at":5})",
       "error: json: cannot unmarshal number into field configured_at of type string"},
      {"config: a bad flag", config, R"({"push_enabled":"yes"})",
       "error: json: cannot unmarshal string into field push_enabled of type bool"},
      {"credentials", credentials, R"({"version":1,"api_key":"k","created_at":"2026-01-02T03:04:05+01:00"})",
       R"J({"version":1,"api_key":"k","created_at":"2026-01-02T02:04:05Z"})J"},
      {"credentials: a bad key", credentials, R"({"api_key":["k"]})",
       "error: json: cannot unmarshal array into field api_key of type string"},
      {"credentials: a string", credentials, R"("k")", "error: json: cannot unmarshal string into sync.Credentials"},
      {"placement: a bad flag", placement, R"({"readOnly":"yes"})",
       "error: json: cannot unmarshal string into field readOnly of type bool"},
      {"placement: a bad format version", placement, R"({"projectionFormatVersion":"2"})",
       "error: json: cannot unmarshal string into field projectionFormatVersion of type int64"},
      {"placement: a number", placement, "7", "error: json: cannot unmarshal number into sync.placementMeta"},
      {"page with every field", page, R"({
        "snapshotId":"snap_1","scopeLabel":"My Files","snapshotComplete":true,
        "coveredSections":[{"id":"my-files","label":"My Files","covered":true,"authoritative":true,"count":2}],
        "unsupportedSections":[null,{"id":"team-wiki","reason":"later"}],
        "rows":[{"visibleInstanceId":"vi_1","section":"my-files","kind":"document","name":"Plan",
                 "parentVisibleInstanceId":"vi_0","docSlug":"abc","sourceLabel":"Ann","accessRole":"owner",
                 "readOnly":true,"revision":3,"contentHash":"h","cacheLineage":"cl",
                 "lastContentModifiedAt":"2026-01-02T03:04:05Z"},
                {"visibleInstanceId":"vi_0","kind":"folder","parentVisibleInstanceId":null,"revision":null}],
        "pageInfo":{"nextCursor":"c2","partial":true}})",
       "snap_1|My Files|complete covered{my-files|My Files|true|true|2|} unsupported{||false|false|0|} "
       "unsupported{team-wiki||false|false|0|later} row{vi_1|my-files|document|Plan|\"vi_0\"|abc|\"Ann\"|owner|true|3|"
       "h|cl|2026-01-02T03:04:05Z} row{vi_0||folder||-||-||false|-|||} next=\"c2\" partial"},
      {"page: null lists and page info", page, R"({"rows":null,"coveredSections":null,"pageInfo":null})",
       "||open next=-"},
      {"page: rows not a list", page, R"({"rows":{}})",
       "error: json: cannot unmarshal object into field rows of type []snapshotRow"},
      {"page: a row not an object", page, R"({"rows":[1]})",
       "error: json: cannot unmarshal number into field rows of type []snapshotRow"},
      {"page: a bad section count", page, R"({"coveredSections":[{"count":"2"}]})",
       "error: json: cannot unmarshal string into field count of type int64"},
      {"page: a bad row revision", page, R"({"rows":[{"revision":1.5}]})",
       "error: json: cannot unmarshal number 1.5 into field revision of type int64"},
      {"page: a bad parent", page, R"({"rows":[{"parentVisibleInstanceId":1}]})",
       "error: json: cannot unmarshal number into field parentVisibleInstanceId of type string"},
      {"page: page info not an object", page, R"({"pageInfo":[]})",
       "error: json: cannot unmarshal array into field pageInfo of type pageInfo"},
      {"page: an array", page, "[]", "error: json: cannot unmarshal array into snapshotPage"},
      {"projection with every field", projection, R"({"slug":"abc","title":"Plan","markdown":"# Plan\n",
        "revision":4,"access_role":"owner","access_source":"direct","read_only":false,"content_hash":"h",
        "cache_lineage":"cl","etag":"e","canonical_url":"https://docs.example/d/abc"})",
       "abc|\"Plan\"|# Plan\n|4|owner|direct|false|h|cl|e|https://docs.example/d/abc"},
      {"projection: no title", projection, R"({"title":null,"read_only":true})", "|-||0|||true||||"},
      {"projection: no read-only flag", projection, R"({"slug":"abc"})",
       "error: projection response missing required read_only"},
      {"projection: a null read-only flag", projection, R"({"read_only":null})",
       "error: projection response has invalid read_only"},
      {"projection: a text read-only flag", projection, R"({"read_only":"no"})",
       "error: json: cannot unmarshal string into field read_only of type bool"},
      {"projection: a bad revision before the flag check", projection, R"({"revision":"4"})",
       "error: json: cannot unmarshal string into field revision of type int64"},
      {"sidecar identity", sidecar, R"({"id":"rec_1","visibleInstanceId":"vi_1","artifactPath":"/s/a",
        "idempotencyKey":"idem_1","reason":"ignored"})", "rec_1|vi_1|/s/a|\"idem_1\""},
      {"sidecar identity without a key", sidecar, R"({"idempotencyKey":null})", "|||-"},
      {"sidecar identity: a bad key", sidecar, R"({"idempotencyKey":5})",
       "error: json: cannot unmarshal number into field idempotencyKey of type string"},
      {"sidecar identity: a list", sidecar, "[]", "error: json: cannot unmarshal array into recoverySidecar"},
      {"guard payload", guard, R"({"stagePath":"/r/.a","expectedHash":"ab","dispositionRequired":false})",
       R"J({"stagePath":"/r/.a","expectedHash":"ab"})J"},
      {"guard payload: a snapshot id", guard, "snap_1", "error: invalid character 's' looking for beginning of value"},
      {"guard payload: a bad flag", guard, R"({"dispositionRequired":1})",
       "error: json: cannot unmarshal number into field dispositionRequired of type bool"},
      {"string list", strings, R"(["a","b"])", "a,b"},
      {"string list: null", strings, "null", ""},
      {"string list: a number in it", strings, R"(["a",1])",
       "error: json: cannot unmarshal number into field v of type string"},
  };
  // The reader runs here, one row at a time, and a mismatch does not keep later rows from running.
  // The name tells which input failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.outcome) << c.name;
}

}  // namespace
}  // namespace pellmorsync
