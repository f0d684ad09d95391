/*
 * Tests the configuration layer from both ends: what the encoders, writers and switches put on
 * disk, and what ReadStatus, the readers and the eligibility rules make of files planted there.
 * Every fixture test works on files under the fixture's own directory, planted as raw text or
 * through the engine's writers, then compares decoded fields, exact bytes, modes or listings. A
 * base::Error is true when it holds an error, so ASSERT_FALSE(writeConfig(...)) means the write
 * succeeded, while a base::Result is true on success. Tests that open library.sqlite or override
 * the host name end that inside an inner block before going on.
 */
#include "internal/pellmorsync/engine/config.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/seams.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/home/sync_config.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {
namespace {

using namespace detail;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so pass only literals that are valid RFC 3339.
base::TimePoint At(std::string_view text) { return *base::ParseRFC3339(text); }

// config.json as a login writes it, typed by hand.
constexpr std::string_view kConfigGolden = R"J({
  "version": 1,
  "base_url": "https://docs.example",
  "root": "/home/u/Pellmor Docs",
  "scope": "library-sync:write:my-files",
  "scope_label": "My Files (read and write)",
  "human_id": "hu_123",
  "key_id": "key_9",
  "config_generation": 3,
  "configured_at": "2026-01-02T03:04:05.5Z",
  "background_sync": true,
  "manual_only": false,
  "live_sync_enabled": true,
  "push_enabled": true,
  "links_flavor": "plain"
}
)J";

// The same values as kConfigGolden, field by field; change the two together. PrincipalKind and
// FrontmatterFlavor stay empty here, which is why their keys are absent from the text.
Config GoldenConfig() {
  return Config{.Version = 1,
                .BaseURL = "https://docs.example",
                .Root = "/home/u/Pellmor Docs",
                .Scope = "library-sync:write:my-files",
                .ScopeLabel = "My Files (read and write)",
                .HumanID = "hu_123",
                .KeyID = "key_9",
                .ConfigGeneration = 3,
                .ConfiguredAt = At("2026-01-02T03:04:05.5Z"),
                .BackgroundSync = true,
                .ManualOnly = false,
                .LiveSyncEnabled = true,
                .PushEnabled = true,
                .LinksFlavor = "plain"};
}

// Adds a raw config writer to the engine fixture. SyncRel gives a name relative to the fixture's
// directory, which Put, Get, Exists and Perm take as it is; calls straight into base need P around
// it for the absolute path.
class ConfigTest : public testing::EngineTest {
 protected:
  // Plants the text without encodeConfig, so a test can store what the writer would not produce,
  // such as version 2 or an object with most keys left out.
  void WriteConfig(std::string_view text) {
    MkdirAll(SyncRel());
    Put(SyncRel("config.json"), text);
  }
};

TEST_F(ConfigTest, FilesMatchTheirGoldenForm) {
  // A byte comparison, so key order, the two-space indent and the final newline are all part of
  // the form. Half a second must come out as ".5Z", without trailing zeros.
  EXPECT_EQ(encodeConfig(GoldenConfig()), kConfigGolden);
  auto decoded = decodeConfig(kConfigGolden);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // Config's defaulted operator== compares every field, so a key the decoder forgets shows up here
  // as long as its golden value differs from the default.
  EXPECT_EQ(*decoded, GoldenConfig());

  // An agent principal's configuration without the optional keys.
  Config agent{.Version = 1, .PrincipalKind = "agent", .BaseURL = "https://docs.example", .Root = "/r",
               .Scope = "library-sync:read:team-wiki", .ScopeLabel = "Team wiki",
               .ConfigGeneration = 1, .ConfiguredAt = At("2026-01-02T03:04:05Z"), .ManualOnly = true,
               .FrontmatterFlavor = "okf"};
  // Shows which empty values vanish: human_id, key_id, push_enabled and links_flavor are left out,
  // while background_sync and live_sync_enabled are written even when false. A whole second has no
  // fraction at all.
  EXPECT_EQ(encodeConfig(agent), R"J({
  "version": 1,
  "principal_kind": "agent",
  "base_url": "https://docs.example",
  "root": "/r",
  "scope": "library-sync:read:team-wiki",
  "scope_label": "Team wiki",
  "config_generation": 1,
  "configured_at": "2026-01-02T03:04:05Z",
  "background_sync": false,
  "manual_only": true,
  "live_sync_enabled": false,
  "frontmatter_flavor": "okf"
}
)J");

  // Nine fractional digits must survive in full; a clock type coarser than nanoseconds would lose
  // the tail "789".
  Credentials credentials{.Version = 1, .APIKey = "pmls_secret", .CreatedAt = At("2026-01-02T03:04:05.123456789Z")};
  EXPECT_EQ(encodeCredentials(credentials), R"J({
  "version": 1,
  "api_key": "pmls_secret",
  "created_at": "2026-01-02T03:04:05.123456789Z"
}
)J");

  placementMeta placement{.VisibleInstanceID = "vi_1", .Slug = "abc", .Section = "my-files",
                          .AccessRole = "owner", .ReadOnly = true, .Path = "/r/My Files/Plan.md",
                          .CanonicalPath = "/r/My Files/Plan.md", .ContentHash = "h1",
                          .BodyContentHash = "b1", .ProjectionFormatVersion = 1, .LinksFlavor = "obsidian",
                          .Revision = 7, .LastSeenSnapshot = "snap_1", .UpdatedAt = At("2026-01-02T03:04:05Z")};
  // Placement files use camelCase keys, unlike the snake_case of config.json and credentials.json.
  // FrontmatterFlavor is not set and has no key in the text.
  EXPECT_EQ(encodePlacementMeta(placement), R"J({
  "visibleInstanceId": "vi_1",
  "slug": "abc",
  "section": "my-files",
  "accessRole": "owner",
  "readOnly": true,
  "path": "/r/My Files/Plan.md",
  "canonicalPath": "/r/My Files/Plan.md",
  "contentHash": "h1",
  "bodyContentHash": "b1",
  "projectionFormatVersion": 1,
  "linksFlavor": "obsidian",
  "revision": 7,
  "lastSeenSnapshot": "snap_1",
  "updatedAt": "2026-01-02T03:04:05Z"
}
)J");
  auto back = decodePlacementMeta(encodePlacementMeta(placement));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, placement);
}

TEST_F(ConfigTest, TheHomePackageReadsWhatTheEngineWrites) {
  // The home package decodes config.json with its own code, so a key renamed in the engine alone
  // would pass the golden test's round trip but break this reader.
  auto identity = pellmorbus::detail::decodeSyncConfigIdentity(encodeConfig(GoldenConfig()));
  ASSERT_TRUE(identity) << identity.error().Message();
  EXPECT_EQ(identity->BaseURL, "https://docs.example");
  EXPECT_EQ(identity->HumanID, "hu_123");

  // A push-eligible configuration and plain placements give agents a
  // read-write projection of the root.
  Config config = GoldenConfig();
  // The golden root is a fixed path outside the fixture; this one lies in the fixture's directory,
  // as does the placement's path below.
  config.Root = P("root");
  pellmorbus::Paths paths = Paths();
  ASSERT_FALSE(writeConfig(paths, config));
  ASSERT_FALSE(writePlacementMetadata(placementMeta{.VisibleInstanceID = "vi", .Slug = "s", .Path = P("root/a.md")},
                                      paths));
  // Needs both files written above: the configuration with its write scope and push switch on, and
  // the placement with plain links.
  auto env = pellmorbus::detail::localSyncRuntimeEnvAtWithExportRoot(syncDir(paths), "", "");
  EXPECT_THAT(env, ::testing::Contains("PELLMOR_IO_LOCAL_SYNC_MODE=read-write-projection"));
  // The plain placement "vi" is still there, so this shows that a single obsidian placement is
  // enough to turn the answer for the whole directory to false.
  placementMeta obsidian{.VisibleInstanceID = "vo", .Slug = "o", .LinksFlavor = "obsidian"};
  ASSERT_FALSE(writePlacementMetadata(obsidian, paths));
  EXPECT_FALSE(pellmorbus::detail::localSyncPlacementsUseCanonicalLinksAt(syncDir(paths)));
}

TEST_F(ConfigTest, StatusWithoutConfiguration) {
  auto status = ReadStatus(Options());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_FALSE(status->Configured);
  EXPECT_TRUE(status->ManualOnly);
  EXPECT_EQ(status->SyncCapabilityVersion, 10);
  EXPECT_EQ(status->Documents, 0);
  EXPECT_EQ(status->Conflicts, 0);
  EXPECT_EQ(status->Home, HomeDir());
  // Asking for the status must leave no trace: the report counts 0 documents without creating a
  // database.
  EXPECT_FALSE(Exists(SyncRel("library.sqlite")));
  // Empty texts and lists, and a config generation of 0, have no key, while zero counts and false
  // switches are always printed. The text ends at the brace with no newline, unlike the
  // configuration files.
  EXPECT_EQ(StatusJSON(*status), base::Sprintf(R"J({
  "configured": false,
  "backgroundSync": false,
  "manualOnly": true,
  "home": "%s",
  "documents": 0,
  "conflicts": 0,
  "syncCapabilityVersion": 10,
  "liveSyncEnabled": false,
  "pushEnabled": false,
  "writeScope": false,
  "pushEligible": false,
  "reloadRequired": false
})J",
                                                HomeDir()));

  auto root = ReadConfiguredRoot(Options());
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->Configured);
  EXPECT_EQ(root->Root, "");
}

TEST_F(ConfigTest, StatusOfAConfiguredPrincipal) {
  WriteConfig(kConfigGolden);
  // The file ends in a newline but the status is expected without it, so the reader has to trim.
  Put(SyncRel("last-sync-at"), "2026-01-02T03:04:05Z\n");
  Put(SyncRel("unsupported-sections.json"), R"(["team-wiki:legacy","x"])");
  pellmorbus::Paths paths = Paths();
  {
    // The block ends the use of the database before ReadStatus looks at it. Close is called by
    // hand so that its error is checked too.
    auto state = openSyncState(base::Background(), paths);
    ASSERT_TRUE(state) << state.error().Message();
    for (std::string id : {"a", "b"}) {
      ASSERT_FALSE((*state)->upsertPlacement(base::Background(), placementMeta{.VisibleInstanceID = id}));
    }
    // One item is pending and one resolved; the status must report 1 conflict, so resolved items
    // do not count.
    ASSERT_FALSE((*state)->insertRecovery(base::Background(), recoveryItem{.ID = "r1", .Status = "pending"}));
    ASSERT_FALSE((*state)->insertRecovery(base::Background(), recoveryItem{.ID = "r2", .Status = "resolved"}));
    ASSERT_FALSE((*state)->Close());
  }
  auto status = ReadStatus(Options());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->Configured);
  EXPECT_TRUE(status->BackgroundSync);
  EXPECT_FALSE(status->ManualOnly);
  EXPECT_EQ(status->Root, "/home/u/Pellmor Docs");
  EXPECT_EQ(status->BaseURL, "https://docs.example");
  EXPECT_EQ(status->Scope, "library-sync:write:my-files");
  EXPECT_EQ(status->ScopeLabel, "My Files (read and write)");
  EXPECT_EQ(status->LastSyncAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(status->Documents, 2);
  EXPECT_EQ(status->Conflicts, 1);
  EXPECT_THAT(status->Unsupported, ElementsAre("team-wiki:legacy", "x"));
  EXPECT_EQ(status->SyncCapabilityVersion, 10);
  EXPECT_EQ(status->ConfigGeneration, 3);
  EXPECT_TRUE(status->LiveSyncEnabled);
  EXPECT_TRUE(status->PushEnabled);
  EXPECT_TRUE(status->WriteScope);
  EXPECT_TRUE(status->PushEligible);  // my-files needs no v2 gate
  EXPECT_FALSE(status->ReloadRequired);
  // The golden text has no frontmatter_flavor, yet the status says "plain": an empty flavor is
  // reported by the name of its default.
  EXPECT_EQ(status->FrontmatterFlavor, "plain");
  EXPECT_EQ(status->LinksFlavor, "plain");

  auto root = ReadConfiguredRoot(Options());
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->Configured);
  EXPECT_EQ(root->Root, "/home/u/Pellmor Docs");
}

TEST_F(ConfigTest, StatusCountsFilesWhenTheDatabaseCannotBeOpened) {
  WriteConfig(kConfigGolden);
  MkdirAll(SyncRel("library.sqlite"));  // a directory where the database belongs
  // Only plain files with the right ending count. Of the four entries in placements, the directory
  // dir.json and notes.txt drop out, leaving 2 documents. In recovery, b.md.sidecar contains ".md"
  // but does not end in it, leaving 1 conflict.
  MkdirAll(SyncRel("metadata/placements/dir.json"));
  MkdirAll(SyncRel("recovery"));
  Put(SyncRel("metadata/placements/sha256-1.json"), "{}");
  Put(SyncRel("metadata/placements/sha256-2.json"), "{}");
  Put(SyncRel("metadata/placements/notes.txt"), "");
  Put(SyncRel("recovery/a.md"), "");
  Put(SyncRel("recovery/b.md.sidecar"), "");
  auto status = ReadStatus(Options());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Documents, 2);
  EXPECT_EQ(status->Conflicts, 1);
}

TEST_F(ConfigTest, ANewerConfigurationIsRefusedAndLeftAlone) {
  const std::string newer = R"J({"version": 2, "base_url": "https://docs.example", "background_sync": true})J";
  WriteConfig(newer);
  const std::string message = "sync config was written by a newer pellmor binary";
  auto status = ReadStatus(Options());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), message);
  EXPECT_FALSE(ReadConfiguredRoot(Options()));
  // The three switches share one signature, so one loop covers them. Each has to fail at the read,
  // before it raises the generation or writes.
  for (auto* sw : {&SetBackgroundSync, &SetLiveSync, &SetPushEnabled}) {
    base::Error err = (*sw)(base::Background(), false, Options());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), message);
  }
  // Compares the bytes, not the decoded fields. Config has no place for keys it does not know, so
  // a rewrite by this binary could drop what a newer one stored.
  EXPECT_EQ(Get(SyncRel("config.json")), newer);
}

TEST_F(ConfigTest, SwitchesRaiseTheGenerationAndNeedAConfiguration) {
  // Nothing is configured yet. A switch must report the missing file as not-exist and not create a
  // configuration of its own.
  base::Error missing = SetLiveSync(base::Background(), true, Options());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist));

  WriteConfig(R"J({"version": 1, "config_generation": 4, "background_sync": false, "manual_only": false})J");
  // The value is already false, yet the call still counts as a change: the generation goes from 4
  // to 5, and manual_only is set to the negation of background_sync, from false to true.
  ASSERT_FALSE(SetBackgroundSync(base::Background(), false, Options()));
  auto config = readConfig(Paths());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->ConfigGeneration, 5);
  EXPECT_FALSE(config->BackgroundSync);
  EXPECT_TRUE(config->ManualOnly);
  EXPECT_EQ(Perm(SyncRel("config.json")), 0600u);

  // Two writers at once both land: each takes the lock around its
  // read-modify-write.
  std::thread a([&] { EXPECT_FALSE(SetLiveSync(base::Background(), true, Options())); });
  std::thread b([&] { EXPECT_FALSE(SetPushEnabled(base::Background(), true, Options())); });
  a.join();
  b.join();
  config = readConfig(Paths());
  ASSERT_TRUE(config);
  // 5 plus one for each writer. Had both read generation 5 before either wrote, the file would end
  // at 6 with one of the two switches lost.
  EXPECT_EQ(config->ConfigGeneration, 7);
  EXPECT_TRUE(config->LiveSyncEnabled);
  EXPECT_TRUE(config->PushEnabled);
}

TEST_F(ConfigTest, CredentialsNeedAKey) {
  pellmorbus::Paths paths = Paths();
  auto missing = readCredentials(paths);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  MkdirAll(SyncRel());
  // The unknown key "extra" is no error; the refusal below is about the empty api_key, which is
  // treated like an absent one.
  Put(SyncRel("credentials.json"), R"J({"version": 1, "api_key": "", "extra": 1})J");
  auto empty = readCredentials(paths);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "sync credentials are missing api_key");
  // Writes over the unusable file planted above, so the mode checked at the end is that of a
  // replaced file, not of a first write.
  ASSERT_FALSE(writeCredentials(paths, Credentials{.Version = 1, .APIKey = "k"}));
  auto read = readCredentials(paths);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->APIKey, "k");
  EXPECT_EQ(Perm(SyncRel("credentials.json")), 0600u);
}

TEST_F(ConfigTest, PushEligibility) {
  Config my_files{.Scope = "library-sync:write:my-files", .PushEnabled = true};
  Config write{.BaseURL = "https://docs.example", .Scope = "library-sync:write", .PushEnabled = true};
  Config obsidian = my_files;
  // Capitals and blanks around the flavor must not hide it: the "obsidian links" case expects a
  // refusal where the same configuration with plain links is eligible.
  obsidian.LinksFlavor = " Obsidian ";
  Config okf = my_files;
  okf.FrontmatterFlavor = "okf";
  Config off = my_files;
  off.PushEnabled = false;
  Config read{.Scope = "library-sync:read:team-wiki", .PushEnabled = true};

  struct Case {
    const char* name;
    // A reference to one of the locals above, so those must outlive the table and stay unchanged
    // while the loop runs.
    const Config& config;
    bool v2;
    std::string section;
    std::optional<std::string> role;
    bool read_only;
    bool want;
  };
  // The my-files scope looks at the section and needs neither role nor gate. The wider write scope
  // needs the gate on and a role of owner or editor, in either section. The read-only flag stops
  // an editor but not an owner: "read-only editor" is refused and "read-only owner" passes.
  const Case cases[] = {
      {"my-files section", my_files, false, "my-files", std::nullopt, false, true},
      {"my-files elsewhere", my_files, false, "shared-with-me", "owner", false, false},
      {"push off", off, false, "my-files", "owner", false, false},
      {"read scope", read, true, "my-files", "owner", false, false},
      {"write scope, gate off", write, false, "shared-with-me", "owner", false, false},
      {"write scope, editor with blanks", write, true, "shared-with-me", " editor ", false, true},
      {"write scope, no role", write, true, "my-files", std::nullopt, false, false},
      {"write scope, viewer", write, true, "my-files", "viewer", false, false},
      {"read-only editor", write, true, "shared-with-me", "editor", true, false},
      {"read-only owner", write, true, "shared-with-me", "owner", true, true},
      {"obsidian links", obsidian, false, "my-files", std::nullopt, false, false},
      {"okf frontmatter does not matter", okf, false, "my-files", std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches set the variable, so a value left by the case before, or by the caller's
    // environment, cannot decide the result.
    if (c.v2) {
      SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "1");
    } else {
      SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "0");
    }
    std::optional<std::string_view> role;
    if (c.role) role = *c.role;
    // PlacementPushEligible knows nothing of read_only, and the document check has no absent role,
    // only "". A wanted true therefore needs both to agree, while a wanted false shows only that
    // at least one refuses.
    EXPECT_EQ(PlacementDocumentPushEligible(c.section, c.role.value_or(""), c.read_only, c.config) &&
                  PlacementPushEligible(c.section, role, c.config),
              c.want);
    placementMeta stored{.VisibleInstanceID = "vi", .AccessRole = c.role.value_or(""), .ReadOnly = c.read_only};
    // With nullopt as the role, the stored record has to supply it, along with its read-only flag:
    // " editor " passes from the record just as it did from the argument.
    EXPECT_EQ(existingPlacementPushEligible(c.section, std::nullopt, c.config, stored),
              c.want && (c.role || c.config.Scope == "library-sync:write:my-files"));
  }

  SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "1");
  placementMeta placement{.VisibleInstanceID = "vi", .AccessRole = "viewer"};
  EXPECT_FALSE(existingPlacementPushEligible("my-files", std::nullopt, write, placement));
  EXPECT_TRUE(existingPlacementPushEligible("my-files", "owner", write, placement));  // the override wins
  // The configuration's own flavor is still empty, so the refusal comes from the placement alone,
  // even with the owner override that passed a moment ago.
  placement.LinksFlavor = "obsidian";
  EXPECT_FALSE(existingPlacementPushEligible("my-files", "owner", write, placement));
  // Section, scope and switch would all allow a push here; the empty VisibleInstanceID alone makes
  // the record count as no existing placement.
  placement = placementMeta{.AccessRole = "owner"};  // no visible id
  EXPECT_FALSE(existingPlacementPushEligible("my-files", std::nullopt, my_files, placement));
}

TEST_F(ConfigTest, PlacementMetadataFiles) {
  pellmorbus::Paths paths = Paths();
  const std::string id = "vi_1";
  EXPECT_EQ(placementMetadataPath(id, paths),
            syncDir(paths) + "/metadata/placements/sha256-" + sha256Hex(id) + ".json");
  EXPECT_EQ(legacyPlacementMetadataPath(id, paths), syncDir(paths) + "/metadata/placements/dmlfMQ.json");
  EXPECT_EQ(placementMetadataPaths(id, paths).size(), 2u);
  // With no file of either name the result is an empty record, not an error, so callers tell the
  // two apart by its fields.
  EXPECT_EQ(readPlacementMetadata(id, paths), placementMeta{});

  // A corrupt current file falls back to a valid legacy one.
  placementMeta legacy{.VisibleInstanceID = id, .Slug = "legacy", .Revision = 2};
  MkdirAll(SyncRel("metadata/placements"));
  Put(SyncRel("metadata/placements/dmlfMQ.json"), encodePlacementMeta(legacy));
  Put(SyncRel("metadata/placements/sha256-" + sha256Hex(id) + ".json"), "{not json");
  EXPECT_EQ(readPlacementMetadata(id, paths).Slug, "legacy");

  // Writing the current file removes the legacy one; removal takes both.
  placementMeta current{.VisibleInstanceID = id, .Slug = "current"};
  ASSERT_FALSE(writePlacementMetadata(current, paths));
  EXPECT_FALSE(Exists(SyncRel("metadata/placements/dmlfMQ.json")));
  EXPECT_EQ(readPlacementMetadata(id, paths).Slug, "current");
  EXPECT_EQ(Perm(SyncRel("metadata/placements/sha256-" + sha256Hex(id) + ".json")), 0600u);
  removePlacementMetadata(id, paths);
  EXPECT_EQ(List(SyncRel("metadata/placements")).size(), 0u);
}

TEST_F(ConfigTest, PrivateDirectoriesAreMadeAndTightened) {
  MkdirAll(SyncRel("recovery"));
  // Chmod sets the wide mode outright, whatever the umask did when the directory was made, so the
  // loop below really checks that an existing directory is tightened.
  ASSERT_FALSE(base::Chmod(P(SyncRel("recovery")), 0755));
  ASSERT_FALSE(ensurePrivateDirs(Paths()));
  // The empty name stands for the sync directory itself.
  for (std::string rel : {"", "metadata", "metadata/placements", "recovery", "bodies", "push-journal"}) {
    EXPECT_EQ(Perm(SyncRel(rel)), 0700u) << rel;
  }
  // A file in the way stops the walk there.
  ASSERT_FALSE(base::RemoveAll(P(SyncRel("bodies"))));
  // push-journal is made after bodies, so it has to be gone beforehand: its absence afterwards
  // proves that the walk stopped at the blocked name.
  ASSERT_FALSE(base::RemoveAll(P(SyncRel("push-journal"))));
  Put(SyncRel("bodies"), "");
  EXPECT_TRUE(ensurePrivateDirs(Paths()));
  EXPECT_FALSE(Exists(SyncRel("push-journal")));
}

TEST_F(ConfigTest, IdentifierHelpers) {
  // The first eight hex digits of the SHA-256 of "abc".
  EXPECT_EQ(shortStableSuffix("abc"), "ba7816bf");
  EXPECT_EQ(jsonEscape("a\"<b>&\n"), R"(a\"\u003cb\u003e\u0026\n)");
  {
    // The same host name is used in two ways: the label keeps its capitals and trailing blank,
    // while the device id takes it trimmed and in lower case, with the root cleaned from
    // "/r/../root/" to "/root". Changing either step would give an existing device a new id.
    base::ScopedOverride<base::Result<std::string>()> host(Hostname, [] { return std::string("Laptop.Local "); });
    EXPECT_EQ(defaultDeviceLabel(), "Local sync on Laptop.Local ");
    EXPECT_EQ(librarySyncDeviceID("/r/../root/"), "dev:" + sha256Hex("library-sync-device-v1\nlaptop.local\n/root"));
  }
  {
    // A host name of blanks alone counts as none, so the label falls back to its form without a
    // host.
    base::ScopedOverride<base::Result<std::string>()> host(Hostname, [] { return std::string("  "); });
    EXPECT_EQ(defaultDeviceLabel(), "Local sync device");
  }
  // The root is cleaned before hashing, so "/a/b/" and "/a/b" share one fingerprint.
  EXPECT_EQ(SyncRootFingerprint("/a/b/"), "sha256:" + sha256Hex("/a/b"));

  pellmorbus::Paths paths = Paths();
  // The tilde becomes the fixture's user directory, and "Docs/.." then cancels out, leaving
  // user/Mine.
  auto given = resolveRootForPaths("~/Docs/../Mine", paths);
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(*given, P("user/Mine"));
  // An empty request takes the account's default root name under that same user directory.
  auto fallback = resolveRootForPaths("", paths);
  ASSERT_TRUE(fallback) << fallback.error().Message();
  EXPECT_THAT(*fallback, HasSubstr(P("user/Pellmor Docs")));
}

}  // namespace
}  // namespace pellmorsync
