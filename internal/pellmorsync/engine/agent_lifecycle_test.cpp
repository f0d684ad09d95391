/*
 * Drives install, retirement and purge of an agent's binding and checks what each leaves in the
 * registry, the epoch file, the agent's bundle and its state directory. The entry an install
 * returns, or one read back from the registry, is the selection handed to the next call, and its
 * generation largely decides whether that call is accepted. AgentLifecycleTest works inside the
 * test process and provokes failures with a recording stop function, hand-written epoch files or
 * an overridden seam. The crash fixture runs one operation in a probe that dies at step k, repeats
 * it here and compares the resulting tree with that of an undisturbed run.
 */
#include "internal/pellmorsync/engine/agent_lifecycle.h"

#include <fcntl.h>

#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/crash_probe_fixture.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/profile_fixture.h"

namespace pellmorsync {
namespace {

namespace fp = base::filepath;

constexpr int kLifecycleProbeCrashed = 75;

// A stopRuntime that records its calls and fails while fail is set.
struct LifecycleStopRecorder {
  // Holds the binding by value, so a test sees the entry as it was at the moment of the stop,
  // whatever the registry says afterwards.
  struct Call {
    bool purge = false;
    PrincipalBinding binding;
  };
  std::vector<Call> calls;
  base::Error fail;

  // The returned function points back at this recorder, which must outlive it. It reads fail at
  // the time of the call, so a test can clear fail and go on with the same recorder, and it
  // records a call before failing it: a failed stop followed by a good one counts as two.
  AgentRuntimeStopFunc Func() {
    return [this](const base::Context&, bool purge, const PrincipalBinding& b) {
      calls.push_back({purge, b});
      return fail;
    };
  }
};

pellmorbus::testing::FixtureAgent AlphaAgent() { return {.handle = "acme.alpha", .bot_name = "alpha"}; }

pellmorbus::AgentProfileBinding StableBindingOf(std::string id) {
  return {.AgentID = std::move(id),
          .CredentialID = "cred_1",
          .CredentialKind = std::string(pellmorbus::kCredentialKindAgentLocal),
          .DaemonID = "dmn_1"};
}

// No OS keyring (the recovery keys take their private file) and room on
// the disk for every recovery quota.
class LifecycleHermeticSeams {
 protected:
  // As a base class of both fixtures this puts the overrides in place before any SetUp runs and
  // keeps them until the fixture is destroyed. The disk seam reports 2^40 bytes; the int64_t on
  // the left is needed because shifting a 32-bit int by 40 is undefined.
  LifecycleHermeticSeams()
      : store_(KeyringStore, [](const std::string&, const std::string&, const std::string&) {
          return base::Error::New("no keyring");
        }),
        read_(KeyringRead, [](const std::string&, const std::string&) -> base::Result<std::string> {
          return std::unexpected(base::Error::New("no keyring"));
        }),
        disk_(AvailableDiskBytes, [](const std::string&) -> base::Result<int64_t> { return int64_t{1} << 40; }) {}

 private:
  base::ScopedOverride<base::Error(const std::string&, const std::string&, const std::string&)> store_;
  base::ScopedOverride<base::Result<std::string>(const std::string&, const std::string&)> read_;
  base::ScopedOverride<base::Result<int64_t>(const std::string&)> disk_;
};

// What a test reads of the lifecycle's files.
class AgentLifecycleTest : public testing::BindingHomeTest, private LifecycleHermeticSeams {
 protected:
  // Writes the profile only. No binding exists until a test calls Install, so the first install of
  // a test gets generation 1.
  void SetUp() override {
    BindingHomeTest::SetUp();
    auto profile = pellmorbus::testing::WriteFixtureBoundProfile(host_, AlphaAgent(), StableBindingOf("ag_alpha"));
    ASSERT_TRUE(profile) << profile.error().Message();
    alpha_ = *profile;
  }

  // Without a stop function an existing entry is replaced directly and the generation goes up by
  // one (1 to 2). With one, the old entry is first disabled under a generation of its own, so the
  // new entry lands two higher (1 to 3). A failure is reported and yields a default binding, so
  // the test goes on. The streamed text is evaluated only when the check fails, so error() is not
  // called on a success.
  PrincipalBinding Install(const AgentRuntimeStopFunc& stop = nullptr) {
    auto b = UpsertAgentBindingWithLifecycle(base::Background(), stop, host_, alpha_);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? *b : PrincipalBinding{};
  }
  // Passes purge_local as false every time, so a PurgedLocal of true in a result comes from the
  // operation itself and not from this flag.
  base::Result<LogoutResult> Logout(const PrincipalBinding& selection, bool purge, bool preserveRoots = false,
                                    const AgentRuntimeStopFunc& stop = nullptr) {
    return logoutAgentBindingWithLifecycle(base::Background(), false, purge, preserveRoots, stop, host_, selection);
  }
  std::vector<PrincipalBinding> Registry() {
    auto reg = LoadBindingRegistry(host_);
    EXPECT_TRUE(reg) << reg.error().Message();
    return reg ? reg->Bindings : std::vector<PrincipalBinding>{};
  }
  agentBindingEpoch Epoch(std::string_view id = "ag_alpha") {
    auto e = loadAgentBindingEpoch(alpha_.BaseURL, id, host_);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : agentBindingEpoch{};
  }
  std::string EpochPath(std::string_view id = "ag_alpha") {
    auto p = agentBindingEpochPath(alpha_.BaseURL, id, host_);
    EXPECT_TRUE(p);
    return p ? *p : "";
  }
  bool Current(const PrincipalBinding& selection) {
    auto cur = AgentBindingCurrent(host_, selection);
    EXPECT_TRUE(cur) << cur.error().Message();
    return cur && *cur;
  }
  // The marker keeps a missing file apart from an empty one, and lets a before-and-after
  // comparison also prove that a file which was absent is still absent.
  static std::string Bytes(const std::string& path) {
    auto data = base::ReadFile(path);
    return data ? *data : "<missing>";
  }
  std::string RegistryPath() const { return fp::Join(host_.Home, "sync", "bindings.json"); }
  // <agent roots parent>/<root key>: the agent's whole bundle.
  std::string Bundle(const PrincipalBinding& b) const { return fp::Dir(fp::Dir(b.Root)); }
  // One level above the layout's Dir, because a purge is expected to take that whole directory and
  // not just what Dir names.
  std::string StateDir() {
    auto layout = AgentBindingLayout(alpha_.BaseURL, "ag_alpha", host_);
    EXPECT_TRUE(layout);
    return layout ? fp::Dir(layout->Dir) : "";
  }
  // Lstat does not follow links, so a dangling symlink still counts as present. Any error of the
  // call reads as absent.
  static bool Exists(const std::string& path) { return static_cast<bool>(base::Lstat(path)); }

  pellmorbus::AgentProfile alpha_;
};

TEST_F(AgentLifecycleTest, InstallAndReinstallNeverReuseAGeneration) {
  PrincipalBinding first = Install();
  EXPECT_EQ(first.ConfigGeneration, 1);
  EXPECT_TRUE(first.Enabled);
  EXPECT_EQ(first.Profile, "acme.alpha");
  EXPECT_EQ(first.CredentialRef, "agents/acme.alpha.json");
  auto root = DefaultAgentRoot(alpha_.BaseURL, "ag_alpha", host_);
  ASSERT_TRUE(root);
  EXPECT_EQ(first.Root, *root);
  EXPECT_EQ(Epoch(), (agentBindingEpoch{.NextGeneration = 2}));
  EXPECT_EQ(Registry(), std::vector<PrincipalBinding>{first});
  EXPECT_TRUE(Current(first));

  // A re-install with a runtime retires the old entry first.
  LifecycleStopRecorder stop;
  // The old entry had generation 1 and the epoch said 2. Disabling it uses 2, the new entry gets 3
  // and the epoch moves on to 4. The first selection is then stale although its principal is
  // enabled again, because its generation no longer matches.
  PrincipalBinding second = Install(stop.Func());
  EXPECT_EQ(second.ConfigGeneration, 3);
  ASSERT_EQ(stop.calls.size(), 1u);
  EXPECT_FALSE(stop.calls[0].purge);
  // The stop function is given the entry after it was disabled, already at generation 2, not the
  // one the caller had installed. The order matters: by the time the runtime is stopped, the
  // registry no longer offers the binding as live.
  EXPECT_FALSE(stop.calls[0].binding.Enabled);
  EXPECT_EQ(stop.calls[0].binding.ConfigGeneration, 2);
  EXPECT_EQ(Epoch(), (agentBindingEpoch{.NextGeneration = 4}));
  EXPECT_FALSE(Current(first));
  EXPECT_TRUE(Current(second));
  auto pending = AgentBindingTransitionPending(alpha_.BaseURL, "ag_alpha", host_);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
}

TEST_F(AgentLifecycleTest, InstallRefusalsWriteNothing) {
  // The installed entry is what the first two cases collide with, and its registry bytes are the
  // baseline for all of them.
  Install();
  struct Case {
    std::string name;
    std::function<void(pellmorbus::AgentProfile&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the same handle for another principal",
       [](auto& p) { p.AgentID = "ag_beta"; },
       "profile is already bound to a different stable principal"},
      {"the same handle in other letter case",
       [](auto& p) {
         p.AgentID = "ag_beta";
         p.Handle = "Acme.Alpha";
       },
       "profile is already bound to a different stable principal"},
      {"a profile file outside the home",
       [this](auto& p) {
         // The principal changes too because the loop below expects no epoch file for the
         // profile's AgentID, and ag_alpha already has one. The handle changes so that the check
         // for an already bound profile cannot answer first.
         p.AgentID = "ag_beta";
         p.Handle = "acme.beta";
         p.Path = P("elsewhere/acme.beta.json");
       },
       "agent credential reference escapes pellmor home"},
      {"no credential id",
       [](auto& p) {
         p.AgentID = "ag_beta";
         p.CredentialID.clear();
       },
       "agent profile is missing stable binding fields"},
      {"no agent id", [](auto& p) { p.AgentID.clear(); }, "agent profile is missing stable binding fields"},
  };
  const std::string registry = Bytes(RegistryPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellmorbus::AgentProfile profile = alpha_;
    c.change(profile);
    // With a stop function an install may begin with a retirement. Running each case both ways
    // shows that the profile is refused before that: the stop is not called and the registry keeps
    // its bytes.
    for (bool withStop : {false, true}) {
      LifecycleStopRecorder stop;
      auto b = UpsertAgentBindingWithLifecycle(base::Background(), withStop ? stop.Func() : nullptr, host_, profile);
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().Message(), c.message);
      EXPECT_TRUE(stop.calls.empty());
    }
    EXPECT_EQ(Bytes(RegistryPath()), registry);
    // The case that clears the agent id has no principal whose epoch file could be looked up.
    if (!profile.AgentID.empty()) {
      EXPECT_FALSE(Exists(EpochPath(profile.AgentID)));
    }
  }
}

TEST_F(AgentLifecycleTest, ACorruptEpochStopsEveryOperation) {
  PrincipalBinding b = Install();
  for (std::string bad : {"{", "[]", R"({"version":2,"next_generation":3})", R"({"version":1,"next_generation":0})",
                          R"({"version":1,"next_generation":2,"retire_pending":"yes"})"}) {
    SCOPED_TRACE(bad);
    // Overwrites the good epoch in place. One install serves all the texts, since a refused
    // operation must leave the registry entry as it was.
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(EpochPath(), bad, 0600));
    const std::string registry = Bytes(RegistryPath());
    // The braced list is evaluated from left to right, so all four operations have run before the
    // first message is checked. The reads are refused as well: they must not answer from default
    // flags when the real ones cannot be read.
    for (base::Error err : {ErrorOf(UpsertAgentBindingWithLifecycle(base::Background(), nullptr, host_, alpha_)),
                            ErrorOf(Logout(b, true)), ErrorOf(AgentBindingCurrent(host_, b)),
                            ErrorOf(AgentBindingTransitionPending(b.Origin, b.PrincipalID, host_))}) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "agent binding epoch is corrupt");
    }
    EXPECT_EQ(Bytes(RegistryPath()), registry);
    // The unreadable file is not replaced by a default either. That would put the counter back to
    // 1 and lose the record of which generations were already used.
    EXPECT_EQ(Bytes(EpochPath()), bad);
  }
}

// The epoch's bytes: every member, in order, false flags included; a read
// takes each member back, ignores unknown ones and leaves missing flags false.
TEST_F(AgentLifecycleTest, TheEpochFileBytesAndTheirRead) {
  // The flags are a mix of true and false, so two members swapped in writing or reading would show
  // up in the comparison.
  const agentBindingEpoch e{.Version = 1, .NextGeneration = 4, .PurgePending = true, .RefreshPending = true};
  ASSERT_FALSE(saveAgentBindingEpoch(alpha_.BaseURL, "ag_alpha", e, host_));
  EXPECT_EQ(Bytes(EpochPath()),
            "{\n  \"version\": 1,\n  \"next_generation\": 4,\n  \"purge_pending\": true,\n  \"retire_pending\": false,\n"
            "  \"runtime_created\": false,\n  \"refresh_pending\": true\n}\n");
  EXPECT_EQ(Epoch(), e);

  // A null flag reads as false and the unknown member is skipped, while next_generation and the
  // one flag that is set come through.
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(
      EpochPath(), R"({"version":1,"next_generation":9,"runtime_created":true,"purge_pending":null,"extra":[1]})", 0600));
  EXPECT_EQ(Epoch(), (agentBindingEpoch{.Version = 1, .NextGeneration = 9, .RuntimeCreated = true}));
  // A missing next_generation falls back to 1, but a missing version has no fallback, as the first
  // text of the list below shows.
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(EpochPath(), R"({"version":1})", 0600));
  EXPECT_EQ(Epoch(), agentBindingEpoch{});
  // 4294967297 is 2^32 + 1, which cut down to 32 bits would become 1 and pass as a valid version,
  // so the range has to be checked before narrowing. The fraction 1.5 must be refused, not
  // rounded.
  for (std::string bad : {R"({"next_generation":2})", R"({"version":4294967297,"next_generation":2})",
                          R"({"version":1,"next_generation":1.5})"}) {
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(EpochPath(), bad, 0600));
    auto got = loadAgentBindingEpoch(alpha_.BaseURL, "ag_alpha", host_);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "agent binding epoch is corrupt") << bad;
  }
}

TEST_F(AgentLifecycleTest, APurgeKeepsTheEpochAndTheNextInstallContinuesFromIt) {
  PrincipalBinding b = Install();
  ASSERT_FALSE(base::MkdirAll(b.Root, 0700));
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(fp::Join(b.Root, "Notes.md"), "mine\n", 0600));
  LifecycleStopRecorder stop;
  auto r = Logout(b, true, false, stop.Func());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Removed);
  EXPECT_FALSE(r->ServerRevoked);
  EXPECT_TRUE(r->PurgedLocal);
  EXPECT_EQ(r->RecoveriesPreserved, 0);
  ASSERT_EQ(stop.calls.size(), 1u);
  EXPECT_TRUE(stop.calls[0].purge);
  EXPECT_TRUE(Registry().empty());
  // With the entry gone the epoch is the only record of used generations. The install took 1 and
  // left the counter at 2, and the purge moves it to 3 and clears its pending mark. The next
  // install therefore gets 3 instead of starting over at 1, so a selection from before the purge
  // cannot match the new entry.
  EXPECT_EQ(Epoch(), (agentBindingEpoch{.NextGeneration = 3}));
  EXPECT_FALSE(Exists(Bundle(b)));
  EXPECT_FALSE(Exists(StateDir()));
  EXPECT_EQ(Install().ConfigGeneration, 3);
}

TEST_F(AgentLifecycleTest, LogoutRefusesAStaleSelectionAndWritesNothing) {
  PrincipalBinding old = Install();
  // No stop function here, so the entry stays enabled throughout and goes straight from generation
  // 1 to 2. That alone makes the first selection stale.
  PrincipalBinding reinstalled = Install();
  ASSERT_EQ(reinstalled.ConfigGeneration, 2);
  const std::string registry = Bytes(RegistryPath());
  const std::string epoch = Bytes(EpochPath());
  for (bool purge : {false, true}) {
    auto r = Logout(old, purge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "agent binding changed before transition");
  }
  // This copy is stale as well, being of generation 1, so the message also shows that the kind is
  // checked ahead of the generation.
  PrincipalBinding human = old;
  human.Kind = "human";
  EXPECT_EQ(ErrorOf(Logout(human, true)).Message(), "agent logout requires an agent binding");
  // Here the generation is the live one and only the root differs. A purge deletes by root, so a
  // selection pointing elsewhere has to be refused even when everything else matches.
  PrincipalBinding moved = reinstalled;
  moved.Root = P("user/elsewhere/current/docs");
  EXPECT_TRUE(ErrorOf(Logout(moved, true)));
  EXPECT_EQ(Bytes(RegistryPath()), registry);
  // Equal epoch bytes mean that no pending mark was written before the refusal. A mark left behind
  // would make the live binding read as not current, which the last check would catch.
  EXPECT_EQ(Bytes(EpochPath()), epoch);
  EXPECT_TRUE(Current(reinstalled));
}

TEST_F(AgentLifecycleTest, ARetirementPurgesTheAgentsProjectionsAndKeepsItsChanges) {
  PrincipalBinding b = Install();
  // These are the agent's own paths, not the host's. The state, metadata and base bodies written
  // below must go under them, where the retirement looks for the agent's projections.
  auto agent = AgentBindingPaths(b.Origin, b.PrincipalID, host_);
  ASSERT_TRUE(agent);
  ASSERT_FALSE(base::MkdirAll(b.Root, 0755));
  // MkdirAll leaves the mode of an existing directory alone and is subject to the umask, so the
  // mode is set explicitly.
  ASSERT_FALSE(base::Chmod(b.Root, 0755));
  {
    auto st = detail::openSyncState(base::Background(), *agent);
    ASSERT_TRUE(st) << st.error().Message();
    // Two documents as the agent's engine wrote them; one changed since.
    for (const char* vid : {"vi_plan", "vi_notes"}) {
      const std::string body = std::string(vid) + "\n";
      detail::snapshotRow row{.VisibleInstanceID = vid, .Section = "my-files", .Kind = "document", .Name = vid,
                              .DocSlug = vid};
      detail::projectionResponse proj{.Slug = vid, .Markdown = body, .Revision = 1,
                                      .ContentHash = base::SHA256Hex(body)};
      const std::string file = detail::renderProjectionFileWithAccess(b.Origin, detail::flavorRender{}, true, proj, row);
      const std::string path = fp::Join(b.Root, std::string(vid) + ".md");
      ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(path, file, 0644));
      // Two kinds of hash are recorded: ContentHash and BodyContentHash cover the body alone,
      // RenderedProjectionHash the whole text of the file as rendered. The file on disk has to
      // match the record exactly to count as unchanged, so the same string is written and hashed.
      // The placement then goes into the metadata file and the state database, and the body into
      // the base store.
      detail::placementMeta p{.VisibleInstanceID = vid, .Slug = vid, .Section = "my-files", .AccessRole = "owner",
                              .Path = path, .CanonicalPath = path, .ContentHash = base::SHA256Hex(body),
                              .BodyContentHash = base::SHA256Hex(body), .RenderedProjectionHash = base::SHA256Hex(file),
                              .ProjectionFormatVersion = 1};
      ASSERT_FALSE(detail::writePlacementMetadata(p, *agent));
      ASSERT_FALSE((*st)->upsertPlacement(base::Background(), p));
      ASSERT_FALSE(detail::writeBaseBody(vid, body, *agent));
    }
    // Closed before the logout, which works on the same state.
    ASSERT_FALSE((*st)->Close());
  }
  // Replaces the whole rendered file, so vi_notes no longer matches its recorded hashes while
  // vi_plan still does.
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(fp::Join(b.Root, "vi_notes.md"), "my own notes\n", 0644));
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(fp::Join(detail::syncDir(*agent), "last-sync-at"), "x\n", 0600));
  auto r = Logout(b, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->PurgedLocal);
  // Only the unchanged vi_plan is deleted. The edited vi_notes stays where it is and is also
  // preserved as a recovery, so a retirement does not cost the user an edit.
  EXPECT_EQ(r->ProjectionsRemoved, 1);
  EXPECT_GE(r->RecoveriesPreserved, 1);
  EXPECT_FALSE(Exists(fp::Join(b.Root, "vi_plan.md")));
  EXPECT_EQ(Bytes(fp::Join(b.Root, "vi_notes.md")), "my own notes\n");
  EXPECT_FALSE(Exists(fp::Join(detail::syncDir(*agent), "last-sync-at")));
}

TEST_F(AgentLifecycleTest, RetireThenPurgeWithTheSelectionOfEitherSide) {
  struct Case {
    std::string name;
    bool reinstallBetween;
    bool selectionAfterRetire;
  };
  for (const Case& c : std::vector<Case>{{"selection read before the retire", false, false},
                                         {"selection read after the retire", false, true},
                                         {"a re-install in between", true, false}}) {
    SCOPED_TRACE(c.name);
    // Removes the registry and the epochs together, so every case starts again at generation 1.
    // Removing the registry alone would let the numbers run on from the previous case.
    ASSERT_FALSE(base::RemoveAll(fp::Join(host_.Home, "sync")));
    PrincipalBinding b = Install();
    auto retired = Logout(b, false);
    ASSERT_TRUE(retired) << retired.error().Message();
    EXPECT_TRUE(retired->PurgedLocal);
    ASSERT_EQ(Registry().size(), 1u);
    PrincipalBinding after = Registry()[0];
    EXPECT_FALSE(after.Enabled);
    EXPECT_EQ(after.ConfigGeneration, 2);
    EXPECT_EQ(Epoch(), (agentBindingEpoch{.NextGeneration = 3}));
    EXPECT_FALSE(Current(b));
    EXPECT_FALSE(Current(after));
    if (c.reinstallBetween) {
      EXPECT_EQ(Install().ConfigGeneration, 3);
    }
    // Selection b has generation 1 and was enabled, while the entry is now disabled at 2. The
    // purge still accepts b, because the entry is the outcome of b's own retirement. After a
    // re-install the entry is live at 3 and belongs to a newer installation, which an old
    // selection must not purge.
    auto purged = Logout(c.selectionAfterRetire ? after : b, true);
    if (c.reinstallBetween) {
      ASSERT_FALSE(purged);
      EXPECT_EQ(purged.error().Message(), "agent binding changed before transition");
      EXPECT_EQ(Registry().size(), 1u);
      continue;
    }
    ASSERT_TRUE(purged) << purged.error().Message();
    EXPECT_TRUE(Registry().empty());
    // At least two above the selection's generation.
    EXPECT_EQ(Epoch(), (agentBindingEpoch{.NextGeneration = c.selectionAfterRetire ? 4 : 3}));
  }
}

// The disabled entry as the registry holds it (what `sync logout` selects
// for a retired agent) retires again and stays; an enabled selection of
// before the retirement stays stale, and so does the disabled one once the
// agent is installed again.
TEST_F(AgentLifecycleTest, ARetiredBindingRetiresAgainWithItsOwnSelection) {
  PrincipalBinding b = Install();
  ASSERT_TRUE(Logout(b, false));
  PrincipalBinding after = Registry()[0];
  ASSERT_FALSE(after.Enabled);
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(fp::Join(after.Root, "Notes.md"), "mine\n", 0600));
  LifecycleStopRecorder stop;
  auto again = Logout(after, false, false, stop.Func());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Removed);
  EXPECT_TRUE(again->PurgedLocal);
  ASSERT_EQ(stop.calls.size(), 1u);
  EXPECT_FALSE(stop.calls[0].purge);
  // The entry was disabled already, so it is kept as it is, generation 2 included. Only the epoch
  // advances, from 3 to 4, two above the selection's generation.
  EXPECT_EQ(Registry(), std::vector<PrincipalBinding>{after});
  EXPECT_EQ(Epoch(), (agentBindingEpoch{.NextGeneration = 4}));

  const std::string registry = Bytes(RegistryPath());
  const std::string epoch = Bytes(EpochPath());
  // A finished retirement does not accept the older enabled selection for another retirement,
  // although a purge would take it, as the test before this one shows.
  EXPECT_EQ(ErrorOf(Logout(b, false)).Message(), "agent binding changed before transition");
  EXPECT_EQ(Bytes(RegistryPath()), registry);
  EXPECT_EQ(Bytes(EpochPath()), epoch);
  // The install takes the epoch's 4 and not 3, one above the entry it replaces: the larger of the
  // two numbers wins.
  EXPECT_EQ(Install().ConfigGeneration, 4);
  EXPECT_EQ(ErrorOf(Logout(after, false)).Message(), "agent binding changed before transition");
  EXPECT_EQ(Registry().size(), 1u);
  EXPECT_TRUE(Registry()[0].Enabled);
}

TEST_F(AgentLifecycleTest, AnInterruptedLogoutCompletesWhenRepeated) {
  for (bool newerSelection : {false, true}) {
    SCOPED_TRACE(newerSelection ? "with the selection read after the disable" : "with the same selection");
    ASSERT_FALSE(base::RemoveAll(fp::Join(host_.Home, "sync")));
    PrincipalBinding b = Install();
    LifecycleStopRecorder stop;
    // The stop fails after the epoch was marked and the entry disabled, so the call ends with both
    // written and the retirement unfinished.
    stop.fail = base::Error::New("container still running");
    auto r = Logout(b, false, false, stop.Func());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "container still running");
    EXPECT_EQ(Epoch(), (agentBindingEpoch{.NextGeneration = 3, .RetirePending = true}));
    auto pending = AgentBindingTransitionPending(b.Origin, b.PrincipalID, host_);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(*pending);
    EXPECT_FALSE(Current(b));
    PrincipalBinding disabled = Registry()[0];
    EXPECT_FALSE(disabled.Enabled);

    stop.fail = base::Error();
    // While the mark is set, both selections are accepted: b of generation 1 and the disabled
    // entry of generation 2. Once the retirement has finished, b would be refused.
    r = Logout(newerSelection ? disabled : b, false, false, stop.Func());
    ASSERT_TRUE(r) << r.error().Message();
    // The repeated call stops the runtime again, so a stop function has to cope with being called
    // more than once for the same retirement.
    EXPECT_EQ(stop.calls.size(), 2u);
    // The repeat finishes the old retirement and does not begin a new one: the counter stays at 3
    // for the generation 2 selection too, where a fresh retirement would have raised it to 4.
    EXPECT_EQ(Epoch(), (agentBindingEpoch{.NextGeneration = 3}));
    EXPECT_EQ(Registry(), std::vector<PrincipalBinding>{disabled});
  }
}

TEST_F(AgentLifecycleTest, APurgeThatPreservesRootsKeepsOnlyTheDocuments) {
  PrincipalBinding b = Install();
  const std::string bundle = Bundle(b);
  // Two documents that must survive, one of them in a subdirectory, and three files around them
  // that must go: one beside docs in a directory, one beside docs directly, and one outside
  // current.
  for (const std::string& file : {fp::Join(b.Root, "Plan.md"), fp::Join(b.Root, "team/Notes.md"),
                                  fp::Join(bundle, "current/state/leftover"), fp::Join(bundle, ".generation-2/x.md"),
                                  fp::Join(bundle, "current/manifest.json")}) {
    ASSERT_FALSE(base::MkdirAll(fp::Dir(file), 0700));
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(file, "x\n", 0600));
  }
  auto r = Logout(b, true, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->PurgedLocal);
  auto top = base::ReadDir(bundle);
  ASSERT_TRUE(top);
  // Listing the directories and counting the entries also catches leftovers the test did not
  // plant, which checks for particular names would miss.
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, "current");
  auto current = base::ReadDir(fp::Join(bundle, "current"));
  ASSERT_TRUE(current);
  ASSERT_EQ(current->size(), 1u);
  EXPECT_EQ((*current)[0].name, "docs");
  EXPECT_EQ(Bytes(fp::Join(b.Root, "Plan.md")), "x\n");
  EXPECT_EQ(Bytes(fp::Join(b.Root, "team/Notes.md")), "x\n");
  EXPECT_FALSE(Exists(StateDir()));
  EXPECT_TRUE(Registry().empty());

  PrincipalBinding odd = b;
  // The directory to be emptied is derived by going up from the root, so a root that does not end
  // in current/docs could point the deletion at the wrong place. It is refused instead.
  odd.Root = fp::Join(bundle, "current/documents");
  EXPECT_EQ(detail::removeAgentBundleStatePreservingProjectionRoot(odd).Message(),
            "agent projection root has an unexpected layout");
}

TEST_F(AgentLifecycleTest, AFailingStopDuringInstallIsRetriedByTheNextInstall) {
  Install();
  LifecycleStopRecorder stop;
  stop.fail = base::Error::New("proxy did not stop");
  auto b = UpsertAgentBindingWithLifecycle(base::Background(), stop.Func(), host_, alpha_);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "proxy did not stop");
  ASSERT_EQ(Registry().size(), 1u);
  EXPECT_FALSE(Registry()[0].Enabled);
  EXPECT_EQ(Registry()[0].ConfigGeneration, 2);
  EXPECT_EQ(Epoch(), (agentBindingEpoch{.NextGeneration = 3, .RetirePending = true}));

  stop.fail = base::Error();
  b = UpsertAgentBindingWithLifecycle(base::Background(), stop.Func(), host_, alpha_);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(stop.calls.size(), 2u);
  // The second install finds the entry already disabled at 2 and does not disable it again, so the
  // new entry gets 3, just as if the first stop had worked.
  EXPECT_EQ(stop.calls[1].binding.ConfigGeneration, 2);
  EXPECT_EQ(b->ConfigGeneration, 3);
  EXPECT_EQ(Epoch(), (agentBindingEpoch{.NextGeneration = 4}));

  // A retirement whose entry has gone since: the next install stops the
  // runtime of a stand-in entry and finishes the pending purge first.
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(EpochPath(), R"({"version":1,"next_generation":9,"retire_pending":true,"purge_pending":true})",
                               0600));
  ASSERT_FALSE(SaveBindingRegistry(1, {}, host_));
  // Gives the pending purge something to remove, so that its absence at the end proves the purge
  // ran.
  ASSERT_FALSE(base::MkdirAll(fp::Join(StateDir(), "sync"), 0700));
  stop.calls.clear();
  b = UpsertAgentBindingWithLifecycle(base::Background(), stop.Func(), host_, alpha_);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(stop.calls.size(), 1u);
  // Both marks are set and the purge decides: the stop is asked to purge. With no registry entry
  // the binding carries generation 0, but its root is the one the new entry gets, so the stop can
  // still tell which agent is meant. The new entry then takes the 9 from the epoch, which moves to
  // 10.
  EXPECT_TRUE(stop.calls[0].purge);
  EXPECT_EQ(stop.calls[0].binding.ConfigGeneration, 0);
  EXPECT_EQ(stop.calls[0].binding.Root, b->Root);
  EXPECT_EQ(b->ConfigGeneration, 9);
  EXPECT_FALSE(Exists(StateDir()));
  EXPECT_EQ(Epoch(), (agentBindingEpoch{.NextGeneration = 10}));
}

TEST_F(AgentLifecycleTest, ARetirementWriteThatFailsPutsBothFilesBack) {
  Install();
  const std::string registry = Bytes(RegistryPath());
  const std::string epoch = Bytes(EpochPath());
  // The registry save validates the roots through the agent roots parent:
  // refuse it once the retirement mark is in the epoch.
  const std::string epochPath = EpochPath();
  base::ScopedOverride refuse(AgentRootsParent, [this, epochPath](const pellmorbus::Paths&) -> base::Result<std::string> {
    // The text must match the file's formatting down to the space after the colon, or the override
    // would never refuse. Calls made before the mark is written get the normal parent, so the
    // install comes as far as saving the disabled entry.
    if (Bytes(epochPath).find("\"retire_pending\": true") != std::string::npos) {
      return std::unexpected(base::Error::New("agent roots parent is gone"));
    }
    return P("user/Pellmor Docs Agents");
  });
  LifecycleStopRecorder stop;
  auto b = UpsertAgentBindingWithLifecycle(base::Background(), stop.Func(), host_, alpha_);
  ASSERT_FALSE(b);
  // The save's own error, with nothing about the rollback.
  EXPECT_EQ(b.error().Message(), "agent binding root does not match its stable principal");
  // The registry is saved before the runtime is stopped, so a failed save leaves the runtime
  // running. The mark already in the epoch has to be taken back with it, or the entry, still
  // enabled, would be reported as in transition.
  EXPECT_TRUE(stop.calls.empty());
  EXPECT_EQ(Bytes(RegistryPath()), registry);
  EXPECT_EQ(Bytes(EpochPath()), epoch);
}

TEST_F(AgentLifecycleTest, TheLeaseIsTheAgentEnginesSyncLock) {
  auto agent = AgentBindingPaths(alpha_.BaseURL, "ag_alpha", host_);
  ASSERT_TRUE(agent);
  auto release = AcquireAgentBindingLease(base::Background(), alpha_.BaseURL, "ag_alpha", host_);
  ASSERT_TRUE(release) << release.error().Message();
  // A descriptor of its own, so the try-lock competes with the lease as another holder of the file
  // would.
  auto fd = base::Open(fp::Join(detail::syncLockBase(*agent), "sync", "lock"), O_RDWR | O_CLOEXEC);
  ASSERT_TRUE(fd);
  auto taken = detail::tryLockSyncFile(fd->get());
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  ASSERT_FALSE((*release)());
  taken = detail::tryLockSyncFile(fd->get());
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  // The agent's bot name is not accepted in place of its principal id.
  EXPECT_FALSE(AcquireAgentBindingLease(base::Background(), alpha_.BaseURL, "alpha", host_));
}

// Upsert, retire and purge killed at every durable step of the engine and
// then run again end in the state of an uninterrupted run.
class AgentLifecycleCrashTest : public testing::SyncStateTest, private LifecycleHermeticSeams {
 protected:
  void SetUp() override {
    SyncStateTest::SetUp();
    MoveToMemoryFs();
    // Must name the same directory that Reset deletes and Snapshot walks, or runs would leak into
    // one another and the bundle would drop out of the comparison.
    parent_.emplace(AgentRootsParent, [this](const pellmorbus::Paths&) -> base::Result<std::string> {
      return P("user/Pellmor Docs Agents");
    });
    host_ = Paths();
  }

  // Puts every run on the same footing: entry at generation 1, epoch at 2, one document in the
  // root. The lock directory is deleted too because it holds the epoch, whose counter would
  // otherwise keep rising. A failed ASSERT in here leaves only this function, not the test that
  // called it.
  void Reset() {
    for (const char* rel : {"user/.pellmor-io/sync/bindings.json", "user/.pellmor-io/sync/principal-locks",
                            "user/.pellmor-io/sync/principals", "user/Pellmor Docs Agents"}) {
      ASSERT_FALSE(base::RemoveAll(P(rel)));
    }
    auto profile = pellmorbus::testing::WriteFixtureBoundProfile(host_, AlphaAgent(), StableBindingOf("ag_alpha"));
    ASSERT_TRUE(profile) << profile.error().Message();
    alpha_ = *profile;
    auto b = UpsertAgentBindingWithLifecycle(base::Background(), nullptr, host_, alpha_);
    ASSERT_TRUE(b) << b.error().Message();
    selection_ = *b;
    ASSERT_FALSE(base::MkdirAll(b->Root, 0700));
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(fp::Join(b->Root, "Notes.md"), "mine\n", 0600));
  }

  // Every directory and file of the lifecycle, with the JSON files' bytes
  // (the databases' write-ahead files come and go with each open).
  std::map<std::string, std::string> Snapshot(bool ignoreGenerations) {
    std::map<std::string, std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
      auto entries = base::ReadDir(P(rel));
      // A directory that is absent adds nothing. Below the walked roots it still differs from an
      // empty one, which is listed by its parent with a trailing slash; for the three roots
      // themselves the two look alike.
      if (!entries) return;
      for (const auto& e : *entries) {
        const std::string child = rel + "/" + e.name;
        if (e.name.ends_with("-wal") || e.name.ends_with("-shm")) continue;
        if (e.IsDir()) {
          out[child + "/"] = "";
          walk(child);
        } else if (e.name.ends_with(".json")) {
          out[child] = Get(child);
        } else {
          // Files other than JSON are compared by presence only, so a document with changed
          // content would not be noticed here.
          out[child] = "";
        }
      }
    };
    walk("user/Pellmor Docs Agents");
    walk("user/.pellmor-io/sync/principal-locks");
    walk("user/.pellmor-io/sync/principals");
    out["bindings.json"] = Get("user/.pellmor-io/sync/bindings.json");
    if (ignoreGenerations) {
      // A re-install always moves to a new generation, so a repeated one
      // ends one or more generations on: keep the shape, check the numbers.
      auto reg = LoadBindingRegistry(host_);
      auto epoch = loadAgentBindingEpoch(alpha_.BaseURL, "ag_alpha", host_);
      EXPECT_TRUE(reg && epoch);
      if (reg && epoch) {
        EXPECT_EQ(reg->Bindings.size(), 1u);
        for (auto& b : reg->Bindings) {
          // Holds after every finished install: the epoch names the generation right after the
          // live entry's. The lower bound is 3 because Reset installs 1, the retirement takes 2
          // and the re-install 3. If the probe dies once all that is done, the repeat uses 4 and
          // 5.
          EXPECT_EQ(b.ConfigGeneration + 1, epoch->NextGeneration);
          EXPECT_GE(b.ConfigGeneration, 3);
          b.ConfigGeneration = 0;
        }
        out["bindings.json"] = detail::encodeBindingRegistry(reg->Version, reg->Bindings);
        for (auto& [name, content] : out) {
          // Reduces the epoch to whether a transition is still pending, as its counter differs
          // between runs. An unfinished operation still shows as 1 against 0.
          if (name.ends_with("/epoch.json")) content = std::to_string(epoch->RetirePending || epoch->PurgePending);
        }
      }
    }
    return out;
  }

  // With crashAt 0 the option is left out and the operation runs to its end. A result of 0 means
  // it completed. The output files lie outside the directories that Snapshot walks.
  int Probe(const std::string& op, long crashAt) {
    std::vector<std::string> args = {"--home", HomeDir(), "--op", op, "--profile", "acme.alpha"};
    if (crashAt > 0) args.insert(args.end(), {"--crash-at", std::to_string(crashAt)});
    return pellmorsync::testing::RunCrashProbe(args, kLifecycleProbeCrashed, P("probe.out"), P("probe.err"));
  }

  // Uses the selection from Reset on purpose of the comparison: like a caller who simply tries
  // again, it does not read the registry anew. The stop always succeeds, so an error comes from
  // the lifecycle itself.
  base::Error Repeat(const std::string& op) {
    AgentRuntimeStopFunc stop = [](const base::Context&, bool, const PrincipalBinding&) { return base::Error(); };
    if (op == "upsert") return ErrorOf(UpsertAgentBindingWithLifecycle(base::Background(), stop, host_, alpha_));
    return ErrorOf(logoutAgentBindingWithLifecycle(base::Background(), false, op == "purge-binding", false, stop,
                                                   host_, selection_));
  }

  pellmorbus::Paths host_;
  pellmorbus::AgentProfile alpha_;
  PrincipalBinding selection_;
  std::optional<base::ScopedOverride<base::Result<std::string>(const pellmorbus::Paths&)>> parent_;
};

// One operation a case: each crashes its probe at every step in turn.
class AgentLifecycleCrashPointTest : public AgentLifecycleCrashTest,
                                     public ::testing::WithParamInterface<std::string> {};

TEST_P(AgentLifecycleCrashPointTest, EveryCrashPointEndsInTheUninterruptedState) {
  {
    const std::string op = GetParam();
    const bool upsert = op == "upsert";
    Reset();
    // The reference state also comes from the probe, so both sides of the comparison went through
    // the same program.
    ASSERT_EQ(Probe(op, 0), 0);
    const auto want = Snapshot(upsert);
    bool completed = false;
    // The number of steps is not fixed anywhere: k grows until a run completes before reaching its
    // crash point. The limit of 300 only keeps a probe that never succeeds from looping for ever.
    for (long k = 1; !completed; ++k) {
      SCOPED_TRACE("crash at step " + std::to_string(k));
      ASSERT_LT(k, 300) << "the operation never completed";
      Reset();
      completed = Probe(op, k) == 0;
      if (!completed) {
        base::Error err = Repeat(op);
        // A crash after the last durable step leaves nothing to finish: a
        // retirement then finds its selection gone stale, a purge its entry
        // gone.
        if (err && err.Message() != "agent binding changed before transition" &&
            err.Message() != "agent binding no longer exists") {
          ADD_FAILURE() << err.Message();
        }
      }
      // Checked even when the repeat returned one of the two tolerated errors, so such an error
      // cannot hide an operation left half done.
      EXPECT_EQ(Snapshot(upsert), want);
      auto reg = LoadBindingRegistry(host_);
      EXPECT_TRUE(reg) << reg.error().Message();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, AgentLifecycleCrashPointTest,
                         ::testing::Values("upsert", "logout", "purge-binding"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           // Test names in gtest may hold only letters, digits and underscores, so
                           // purge-binding becomes purgebinding.
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace pellmorsync
