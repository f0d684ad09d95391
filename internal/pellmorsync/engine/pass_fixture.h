// A home configured for library sync against the fake service, with the
// sync root in the test's tree and the engine's warnings captured, plus the
// helpers the pass, refresh and push tests share.
#pragma once

#include <sys/wait.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_request_count.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/program.h"

namespace pellmorsync::detail {

// The exit code of a probe that stopped at its --crash-at step.
inline constexpr int kProbeCrashed = 75;

inline const std::string kPassKey = "pmls_pass_key";

// A home signed in to a library of the fake service, its sync root in the
// test's tree: what the pass tests and the live loop's tests share.
class LibraryHomeTest : public pellmorsync::testing::SyncStateTest {
 protected:
  // The fake service with the library of key (agt_1, key_1, "My library");
  // the state database the test held open is closed first.
  void StartLibrary(const std::string& key) {
    CloseState();
    svc_ = pellmorbus::testing::FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    key_ = key;
    Lib().AddKey(key_, "agt_1", "key_1", "My library");
  }
  void CloseState() {
    if (st_) (void)st_->Close();
    st_.reset();
  }
  // The home's configuration and credentials: the service's library with
  // write sync of My Files, the root user/Pellmor Docs; cfg holds the test's
  // own settings.
  void WriteLibraryConfig(Config cfg) {
    root_ = P("user/Pellmor Docs");
    cfg.Version = 1;
    cfg.BaseURL = svc_->BaseURL();
    cfg.Root = root_;
    cfg.Scope = std::string(kScopeWriteMyFiles);
    cfg.ScopeLabel = "My library";
    ASSERT_FALSE(writeConfig(Paths(), cfg));
    ASSERT_FALSE(writeCredentials(Paths(), Credentials{.Version = 1, .APIKey = key_}));
  }
  pellmorbus::testing::FakeLibrary& Lib() { return svc_->Library(); }
  // Requests for one document's projection.
  int DocRequests(const std::string& slug) {
    return static_cast<int>(pellmorbus::testing::CountRequests(*svc_, "/docs/" + slug));
  }

  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
  std::string root_;
  std::string key_;
};

// A home configured for library sync against the fake service, the sync
// root in the test's tree; stderr warnings are captured.
class PassTest : public LibraryHomeTest {
 protected:
  void SetUp() override {
    SyncStateTest::SetUp();
    StartLibrary(kPassKey);
    if (HasFatalFailure()) return;
    Configure();
    stderr_.emplace(pellmorsync::WriteStderr, [this](std::string_view text) {
      std::lock_guard lock(mu_);
      warnings_ += text;
    });
  }
  // The tree on a memory file system (for large libraries).
  void UseMemoryFs() {
    st_ = State();
    MoveToMemoryFs();
    CloseState();
    Configure();
  }
  void Configure() { WriteLibraryConfig(Config{.PushEnabled = true}); }

  // A document with one row; revisions are its history.
  void AddDoc(const std::string& slug, std::vector<std::string> history, const std::string& section = "my-files",
              const std::string& lineage = "", std::optional<std::string> parent = std::nullopt) {
    bool mine = section == "my-files";
    Lib().PutDocument({.Slug = slug,
                       .Title = slug,
                       .History = std::move(history),
                       .Lineage = lineage,
                       .Role = mine ? "owner" : "viewer",
                       .ReadOnly = !mine});
    Lib().PutRow({.VisibleInstanceID = "vi_" + slug, .Section = section, .Name = slug, .Parent = parent,
                  .DocSlug = slug});
  }

  base::Result<OnceResult> RunOnce() { return Once(base::Background(), Options()); }
  OnceResult MustOnce() {
    auto res = RunOnce();
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : OnceResult{};
  }

  std::unique_ptr<syncState> State() {
    auto st = openSyncState(base::Background(), Paths());
    EXPECT_TRUE(st) << st.error().Message();
    return st ? std::move(*st) : nullptr;
  }
  std::vector<placementMeta> Placements() {
    auto st = State();
    auto all = st->listPlacements(base::Background());
    EXPECT_TRUE(all);
    (void)st->Close();
    return all ? *all : std::vector<placementMeta>{};
  }
  std::optional<placementMeta> PlacementOf(const std::string& vid) {
    for (auto& p : Placements()) {
      if (p.VisibleInstanceID == vid) return p;
    }
    return std::nullopt;
  }
  std::multimap<std::string, std::string> Recoveries() {
    std::multimap<std::string, std::string> out;
    auto st = State();
    auto rows = st->listRecoveries(base::Background(), false);
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      auto bytes = readRecoveryArtifact(st->paths, r);
      out.emplace(r.Reason, bytes ? *bytes : "<unreadable>");
    }
    (void)st->Close();
    return out;
  }
  // Exactly one recovery of this reason is kept, and it holds content.
  void ExpectOneRecovery(const std::string& reason, const std::string& content) {
    auto kept = Recoveries();
    ASSERT_EQ(kept.count(reason), 1u);
    EXPECT_EQ(kept.find(reason)->second, content);
  }
  int64_t SnapshotRuns(bool completeOnly) {
    auto st = State();
    auto row = st->db.Query(completeOnly ? "SELECT COUNT(*) FROM snapshot_runs WHERE complete = 1"
                                         : "SELECT COUNT(*) FROM snapshot_runs");
    EXPECT_TRUE(row && *row->Step());
    int64_t n = row->Int64(0);
    (void)st->Close();
    return n;
  }
  // Every file below dir (relative names), recursively.
  std::set<std::string> Files(const std::string& dir) {
    std::set<std::string> out;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& d,
                                                                         const std::string& rel) {
      auto entries = base::ReadDir(d);
      if (!entries) return;
      for (const auto& e : *entries) {
        std::string r = rel.empty() ? e.name : rel + "/" + e.name;
        if (e.IsDir()) {
          walk(base::filepath::Join(d, e.name), r);
        } else {
          out.insert(r);
        }
      }
    };
    walk(dir, "");
    return out;
  }
  // The files below the root other than the root's own (marker, README and
  // the local agent docs).
  std::set<std::string> Projections() {
    std::set<std::string> out;
    for (const std::string& f : Files(root_)) {
      if (f != ".pellmor-sync-root.json" && f != "README.md" && !f.starts_with("_Pellmor Docs/")) out.insert(f);
    }
    return out;
  }
  // The projection JSON the service would send for slug, changed by edit.
  pellmorbus::testing::FakeHTTPResponse ProjectionAnswer(const std::string& slug, const std::function<void(nlohmann::json&)>& edit) {
    auto d = Lib().Document(slug);
    EXPECT_TRUE(d);
    nlohmann::json j{{"slug", slug},
                     {"title", slug},
                     {"markdown", d->History.back()},
                     {"revision", d->Revision()},
                     {"access_role", d->Role},
                     {"access_source", "owner"},
                     {"read_only", d->ReadOnly},
                     {"content_hash", pellmorbus::testing::FakeLibrary::HashOf(d->History.back())},
                     {"cache_lineage", d->Lineage},
                     {"etag", "\"scripted\""}};
    edit(j);
    return pellmorbus::testing::FakeHTTPResponse{200, {}, j.dump()};
  }
  // Each placement's file is the rendering the placement recorded, of the
  // service's current Markdown, with the mode of its eligibility.
  void ExpectMirrored() {
    for (const placementMeta& p : Placements()) {
      SCOPED_TRACE(p.Path);
      auto data = base::ReadFile(p.Path);
      ASSERT_TRUE(data);
      EXPECT_EQ(base::SHA256Hex(*data), p.RenderedProjectionHash);
      auto doc = Lib().Document(p.Slug);
      ASSERT_TRUE(doc);
      EXPECT_EQ(parseProjectionFile(*data).body, doc->History.back());
      auto st = base::Lstat(p.Path);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->Perm(), p.Section == "my-files" ? 0644u : 0444u);
    }
  }
  // A whole snapshot of one my-files document listed copies times, and an
  // unsupported Team Wiki.
  static std::string OneDocSnapshot(const std::string& slug, const std::string& markdown, int copies) {
    nlohmann::json row{{"visibleInstanceId", "vi_" + slug}, {"section", "my-files"}, {"kind", "document"},
                       {"name", slug},  {"docSlug", slug},       {"accessRole", "owner"},
                       {"revision", 1}, {"contentHash", pellmorbus::testing::FakeLibrary::HashOf(markdown)}};
    nlohmann::json snapshot{
        {"snapshotId", "snap_scripted"},
        {"scopeLabel", "My library"},
        {"coveredSections",
         {{{"id", "my-files"}, {"label", "My Files"}, {"covered", true}, {"authoritative", true}, {"count", copies}}}},
        {"unsupportedSections",
         {{{"id", "team-wiki"}, {"label", "Team Wiki"}, {"covered", false}, {"authoritative", false},
           {"reason", "not enabled"}}}},
        {"snapshotComplete", true},
        {"rows", nlohmann::json::array()},
        {"pageInfo", {{"nextCursor", nullptr}, {"partial", false}}}};
    for (int i = 0; i < copies; ++i) snapshot["rows"].push_back(row);
    return snapshot.dump();
  }
  // The crash probe on this home (its output in name.out and name.err).
  pid_t Spawn(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> all = {"--home", HomeDir()};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_SYNC_PROBE, all, {}, P(name + ".out"), P(name + ".err"));
    EXPECT_GT(pid, 0);
    return pid;
  }
  int Exit(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
  }
  std::string Warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  std::mutex mu_;
  std::string warnings_;
  std::optional<base::ScopedOverride<void(std::string_view)>> stderr_;
};

}  // namespace pellmorsync::detail
