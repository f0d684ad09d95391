/*
 * Runs the agent recovery store against a temporary host home and checks its keyring, envelopes,
 * quotas, expiry and crash recovery by what ends up on disk and in the rows. The fixture replaces
 * the OS keyring, the free-space reading and the reservation reading with values the tests set, so
 * limits can be met to the byte. Most tests take agent paths, open the state, preserve some
 * content and then compare rows, envelope, sidecar and keyring file. Opening the state also
 * reconciles the store, so a test damages files first and opens afterwards to see them repaired or
 * refused. Two tests start a separate probe program, for crashes at a chosen step and for
 * preserving from several processes.
 */
#include "internal/pellmorsync/engine/recovery_crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/dir.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/guard_promotion.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/projection_writer.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/program.h"
#include "internal/testing/result.h"

namespace pellmorsync::detail {
namespace {

namespace fp = base::filepath;
using json = nlohmann::json;

const std::string kAgentOrigin = "https://docs.example";
// Exit status of the probe when it stopped at its --crash-at step. The crash test takes 0 as a
// full run and any status other than these two as a failure.
constexpr int kProbeStoppedAtStep = 75;

// The overrides are the last members, so they are destroyed first and no seam is left calling into
// a keyring map or counter that is already gone.
class RecoveryCryptoTest : public testing::BindingHomeTest {
 protected:
  void SetUp() override {
    BindingHomeTest::SetUp();
    // Secrets are filed under service, a space and account, the same text the lookup below builds.
    // A failing store makes key generation fall back to a key kept in keys.json.
    store_.emplace(KeyringStore, [this](const std::string& service, const std::string& account,
                                        const std::string& secret) -> base::Error {
      std::lock_guard lock(mu_);
      if (!keyringUp_) return base::Error::New("no keyring");
      keyring_[service + " " + account] = secret;
      return base::Error();
    });
    read_.emplace(KeyringRead, [this](const std::string& service,
                                      const std::string& account) -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      auto it = keyring_.find(service + " " + account);
      // A keyring that is down and an account it does not hold give the same error, so callers see
      // one kind of failure.
      if (!keyringUp_ || it == keyring_.end()) return std::unexpected(base::Error::New("no keyring"));
      return it->second;
    });
    // The value is read at each call, so a test can change available_ between two operations on
    // the same open state.
    disk_.emplace(AvailableDiskBytes, [this](const std::string&) -> base::Result<int64_t> { return available_.load(); });
    reservations_.emplace(agentGenerationReservationsForRecovery,
                          [this](const std::string&, const std::string&, const std::string&,
                                 const std::string&) -> base::Result<agentRecoveryReservations> { return reserved_; });
  }

  // Gives the paths of one agent under this host home. A failure is recorded with EXPECT and empty
  // paths are returned, because gtest's ASSERT macros need a function that returns void.
  pellmorbus::Paths Agent(std::string_view id) {
    auto p = AgentBindingPaths(kAgentOrigin, id, host_);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : pellmorbus::Paths{};
  }
  // Opens the state and with it runs the reconciliation of an agent's store. Returns null after a
  // recorded failure, so tests assert the pointer before they use it.
  std::unique_ptr<syncState> Open(const pellmorbus::Paths& p) {
    auto st = openSyncState(base::Background(), p);
    EXPECT_TRUE(st) << st.error().Message();
    return st ? std::move(*st) : nullptr;
  }
  // The message with which opening is refused, or "" when it works. A state that does open is
  // closed again at once, so the check leaves nothing open.
  static std::string OpenError(const pellmorbus::Paths& p) {
    auto st = openSyncState(base::Background(), p);
    if (st) (void)(*st)->Close();
    return st ? "" : st.error().Message();
  }
  // Preserves content through the general entry point, which takes the encrypted branch for agent
  // paths. Only content and visible id vary, since slug, path and reason do not matter to these
  // tests.
  base::Error Preserve(syncState& st, const pellmorbus::Paths& p, const std::string& content,
                       const std::string& visible = "vi_1") {
    return preserveRecovery(base::Background(), st, visible, "plan", "/root/Plan.md",
                            kReasonLocalDirtyBeforeOverwrite, content, p);
  }
  static std::vector<recoveryItem> Rows(syncState& st) {
    auto rows = st.listRecoveries(base::Background(), true);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<recoveryItem>{};
  }
  static std::string Store(const pellmorbus::Paths& p) { return fp::Join(p.Home, "sync", "recovery"); }
  // A directory that is missing or unreadable gives an empty list, the same as an empty one.
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    if (auto entries = base::ReadDir(dir)) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  // A file that cannot be read gives "<missing>", which is not JSON, so Keys() then returns a null
  // document instead of failing.
  static std::string Read(const std::string& path) {
    auto data = base::ReadFile(path);
    return data ? *data : "<missing>";
  }
  // Makes the parent directories and replaces the whole content. The mode is set by fchmod, since
  // the mode given to open is cut by the umask and ignored for a file that exists.
  static void Write(const std::string& path, std::string_view data, mode_t mode = 0600) {
    ASSERT_FALSE(base::MkdirAll(fp::Dir(path), 0700));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    EXPECT_FALSE(base::WriteAll(fd, data));
    EXPECT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
  }
  std::string KeysPath() const { return recoveryKeyringPath(host_.Home); }
  json Keys() const {
    auto doc = base::ParseJSON(Read(KeysPath()));
    return doc ? *doc : json();
  }

  // Held inside the two keyring seams, which threads may enter at once. Test bodies touch
  // keyringUp_ and keyring_ without it, at points where no other thread runs.
  std::mutex mu_;
  // Starts false, so a test gets file-fallback keys unless it turns the keyring on.
  bool keyringUp_ = false;
  std::map<std::string, std::string> keyring_;
  // 64 GiB, far above the reserves of 512 MiB and 1 GiB, so free space decides a case only where a
  // test lowers it. Atomic because preserving threads read it.
  std::atomic<int64_t> available_{int64_t{64} << 30};
  // What other principals hold. RecoveryBytes and RecoveryFiles count against the host quota,
  // while Bytes counts against free space. Set only while a single thread runs.
  agentRecoveryReservations reserved_;
  // Optional because each override is installed in SetUp, once the base fixture is ready, and can
  // be taken off before the test ends, as one test does with reservations_.
  std::optional<base::ScopedOverride<base::Error(const std::string&, const std::string&, const std::string&)>> store_;
  std::optional<base::ScopedOverride<base::Result<std::string>(const std::string&, const std::string&)>> read_;
  std::optional<base::ScopedOverride<base::Result<int64_t>(const std::string&)>> disk_;
  std::optional<base::ScopedOverride<base::Result<agentRecoveryReservations>(
      const std::string&, const std::string&, const std::string&, const std::string&)>>
      reservations_;
};

// Makes two keyrings in turn, the first with the OS keyring down and the second with it up, and
// checks where the key text ends up in each case.
TEST_F(RecoveryCryptoTest, KeysLiveInTheOSKeyringOrElseInAPrivateFile) {
  // No keyring answers: the first recovery makes a file-fallback key.
  pellmorbus::Paths alpha = Agent("ag_alpha");
  auto st = Open(alpha);
  ASSERT_TRUE(st);
  ASSERT_FALSE(Preserve(*st, alpha, "agent edit\n"));
  auto rows = Rows(*st);
  ASSERT_EQ(rows.size(), 1u);
  // A copy, because the same row is opened again after the keyring has been replaced.
  const recoveryItem r = rows[0];
  EXPECT_EQ(r.ArtifactPath, fp::Join(Store(alpha), r.ID + ".recovery.enc"));
  EXPECT_EQ(*readRecoveryArtifact(alpha, r), "agent edit\n");
  // The envelope must not carry the plaintext. That the file is there and whole is shown by the
  // successful read just before.
  EXPECT_EQ(Read(r.ArtifactPath).find("agent edit"), std::string::npos);
  EXPECT_NE(Read(recoverySidecarPath(r.ArtifactPath)).find("\"id\": \"" + r.ID + "\""), std::string::npos);
  EXPECT_EQ(Names(Store(alpha)).size(), 2u) << "envelope and sidecar, no publication journal left";

  json keys = Keys();
  EXPECT_EQ(keys["version"], 1);
  const std::string id = keys["current_id"];
  // "rk_" and 16 hex digits make 3 + 16 = 19 characters.
  EXPECT_TRUE(id.starts_with("rk_") && id.size() == 19) << id;
  EXPECT_EQ(keys["keys"][id]["storage"], "file-fallback");
  // An AES-256 key has 32 bytes. Base64 turns the first 30 into 40 characters and the last 2 into
  // 3, which is 43 without padding.
  EXPECT_EQ(keys["keys"][id]["key"].get<std::string>().size(), 43u);
  EXPECT_FALSE(keys["keys"][id].contains("account"));
  // The file holds the key text itself in this mode, so it must be closed to group and others, and
  // the loader refuses it otherwise.
  EXPECT_EQ(base::Lstat(KeysPath())->Perm(), 0600u);
  EXPECT_EQ(base::Lstat(fp::Dir(KeysPath()))->Perm(), 0700u);

  // A new keyring while the OS keyring answers: only the account is kept.
  ASSERT_FALSE(base::Unlink(KeysPath()));
  // Turned on only after the first keyring file is gone. The storage of a key is chosen when it is
  // generated, so an existing file-fallback key would have gone on being used.
  keyringUp_ = true;
  pellmorbus::Paths beta = Agent("ag_beta");
  auto stBeta = Open(beta);
  ASSERT_TRUE(stBeta);
  ASSERT_FALSE(Preserve(*stBeta, beta, "beta edit\n"));
  keys = Keys();
  const std::string id2 = keys["current_id"];
  EXPECT_NE(id2, id);
  EXPECT_EQ(keys["keys"][id2]["storage"], "os-keyring");
  EXPECT_EQ(keys["keys"][id2]["key"], "");
  // The account carries a hash of the host home, so two homes that share one OS keyring do not
  // meet in the same entry. The key id after the colon tells the keys of one home apart.
  const std::string account = "host-" + base::SHA256Hex(host_.Home).substr(0, 24) + ":" + id2;
  EXPECT_EQ(keys["keys"][id2]["account"], account);
  // Checked before the lookup by index below, which would otherwise insert an empty secret under a
  // wrong account.
  ASSERT_EQ(keyring_.count(std::string(kRecoveryKeyringService) + " " + account), 1u);
  const std::string secret = keyring_[std::string(kRecoveryKeyringService) + " " + account];
  EXPECT_EQ(secret.size(), 43u);
  // With the key in the OS keyring, keys.json must hold the account but no trace of the key text.
  EXPECT_EQ(Read(KeysPath()).find(secret), std::string::npos);
  const recoveryItem rb = Rows(*stBeta)[0];
  EXPECT_EQ(*readRecoveryArtifact(beta, rb), "beta edit\n");
  // The first key went with the old file.
  EXPECT_FAILS_WITH(readRecoveryArtifact(alpha, r), "recovery key is unavailable");

  // The key of beta exists only in the OS keyring, so with that down there is nothing to fall back
  // to and its envelope stays closed.
  keyringUp_ = false;
  EXPECT_FAILS_WITH(readRecoveryArtifact(beta, rb), "recovery OS keyring is unavailable");
}

// Changes one thing at a time in a working keyring file and checks that opening an old envelope
// and sealing new data are refused with the same message.
TEST_F(RecoveryCryptoTest, KeyringFileProblemsAreRefused) {
  pellmorbus::Paths alpha = Agent("ag_alpha");
  auto st = Open(alpha);
  ASSERT_TRUE(st);
  ASSERT_FALSE(Preserve(*st, alpha, "edit\n"));
  const recoveryItem r = Rows(*st)[0];
  // The working text. Each case parses it anew, so a change made by one case does not reach the
  // next.
  const std::string good = Read(KeysPath());
  const std::string id = Keys()["current_id"];
  const std::string key = alpha.SyncPrincipalID;

  struct Case {
    std::string name;
    std::function<void(json&)> change;  // of the keyring document
    mode_t mode;
    std::string opening, sealing;       // "" = works
  };
  // "AAAA" decodes to 3 bytes where 32 are needed. Switching the storage to "os-keyring" alone
  // leaves a record with no account to look up. The last case works because an empty storage is
  // read as file-fallback, which is what this key is.
  const std::vector<Case> cases = {
      {"group-readable", [](json&) {}, 0640, "recovery keyring is not private", "recovery keyring is not private"},
      {"version 2", [](json& k) { k["version"] = 2; }, 0600, "recovery keyring is corrupt",
       "recovery keyring is corrupt"},
      {"no keys", [](json& k) { k["keys"] = json::object(); }, 0600, "recovery keyring is corrupt",
       "recovery keyring is corrupt"},
      {"current key missing", [](json& k) { k["current_id"] = "rk_0000000000000000"; }, 0600,
       "recovery keyring current key is missing", "recovery keyring current key is missing"},
      {"unknown storage", [&](json& k) { k["keys"][id]["storage"] = "vault"; }, 0600,
       "recovery key storage is unsupported", "recovery key storage is unsupported"},
      {"short key", [&](json& k) { k["keys"][id]["key"] = "AAAA"; }, 0600, "recovery key is corrupt",
       "recovery key is corrupt"},
      {"keyring key without account", [&](json& k) { k["keys"][id]["storage"] = "os-keyring"; }, 0600,
       "recovery keyring account is missing", "recovery keyring account is missing"},
      {"storage left out", [&](json& k) { k["keys"][id].erase("storage"); }, 0600, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = *base::ParseJSON(good);
    c.change(doc);
    Write(KeysPath(), doc.dump(2) + "\n");
    // Set after the write, which leaves 0600, so that the first case differs from a good keyring
    // in its mode alone.
    ASSERT_FALSE(base::Chmod(KeysPath(), c.mode));
    auto opened = readRecoveryArtifact(alpha, r);
    EXPECT_EQ(opened ? "" : opened.error().Message(), c.opening);
    // Called without the host lock that its name asks for, as nothing else uses this home during
    // the test. It must not refuse only when opening: data sealed under a keyring in this state
    // could not be opened again.
    auto sealed = sealRecoveryArtifactLocked(host_.Home, key, "rid", "data");
    EXPECT_EQ(sealed ? "" : sealed.error().Message(), c.sealing);
  }
  // A missing keyring is unavailable for opening; sealing makes a new one.
  ASSERT_FALSE(base::Unlink(KeysPath()));
  EXPECT_FAILS_WITH(readRecoveryArtifact(alpha, r), "recovery keyring is unavailable");
  EXPECT_TRUE(sealRecoveryArtifactLocked(host_.Home, key, "rid", "data"));
  // A new keyring does not bring the old key back. Envelopes sealed under the former id stay
  // closed, which is why opening must report the missing file instead of making a new one.
  EXPECT_NE(Keys()["current_id"], id);
}

TEST_F(RecoveryCryptoTest, AnEnvelopeOpensOnlyForItsPrincipalAndID) {
  pellmorbus::Paths alpha = Agent("ag_alpha"), beta = Agent("ag_beta");
  {
    // The first states live in this block only, so alpha is closed and opened again before its
    // envelope is examined.
    auto st = Open(alpha);
    ASSERT_TRUE(st);
    ASSERT_FALSE(Preserve(*st, alpha, "secret edit\n"));
    ASSERT_TRUE(Open(beta));
  }
  auto st = Open(alpha);
  const recoveryItem r = Rows(*st)[0];
  const std::string envelope = Read(r.ArtifactPath);
  auto decryptError = [&](std::string_view id, std::string_view env, const pellmorbus::Paths& p) {
    auto plain = decryptRecoveryEnvelope(id, env, p);
    return plain ? "" : plain.error().Message();
  };
  // One message covers another id, another principal and text that is no envelope at all, since
  // the header does not match in any of them.
  const std::string foreign = "recovery envelope is corrupt or belongs to another principal";
  EXPECT_EQ(decryptError(r.ID, envelope, alpha), "");
  EXPECT_EQ(decryptError(r.ID + "x", envelope, alpha), foreign);
  EXPECT_EQ(decryptError(r.ID, envelope, beta), foreign);
  EXPECT_EQ(decryptError(r.ID, envelope, host_), "encrypted recovery is outside a principal binding");
  EXPECT_EQ(decryptError(r.ID, "{", alpha), foreign);
  json doc = *base::ParseJSON(envelope);
  doc["recovery_id"] = r.ID + "x";  // the header follows the rename, the sealed data does not
  // The edited header now agrees with the id asked for, so the header check passes. The id is also
  // in the additional data, where the sealed one still stands, so the GCM tag no longer fits.
  EXPECT_EQ(decryptError(r.ID + "x", doc.dump(), alpha), "decrypt recovery: cipher: message authentication failed");
  doc = *base::ParseJSON(envelope);
  // Decodes to 3 bytes, while GCM's usual nonce has 12. The length has to be checked before the
  // cipher is given the nonce.
  doc["nonce"] = "AAAA";
  EXPECT_EQ(decryptError(r.ID, doc.dump(), alpha), "recovery envelope nonce is corrupt");
  doc = *base::ParseJSON(envelope);
  doc["ciphertext"] = "!!";
  EXPECT_EQ(decryptError(r.ID, doc.dump(), alpha), "recovery envelope ciphertext is corrupt");

  // Copied into another agent's store, or renamed: no open accepts it.
  const std::string copied = fp::Join(Store(beta), fp::Base(r.ArtifactPath));
  Write(copied, envelope);
  // The header still names alpha, so the file is refused in the store of beta. The whole open
  // fails, as the file can be neither indexed nor passed over.
  EXPECT_EQ(OpenError(beta), "unindexed recovery ciphertext " + copied + " is invalid");
  ASSERT_FALSE(base::Unlink(copied));
  // The file name now tells another id than the envelope inside. The original is still there with
  // its row, so only the renamed file is an orphan.
  const std::string renamed = fp::Join(Store(alpha), "sha256-0-renamed.recovery.enc");
  Write(renamed, envelope);
  EXPECT_EQ(OpenError(alpha), "unindexed recovery ciphertext " + renamed + " is invalid");
}

// Stops the probe at step 1, then 2, and so on, and after each stop lets an ordinary open finish
// the work. The store must then hold either nothing or one complete recovery.
TEST_F(RecoveryCryptoTest, ACrashDuringPublicationLeavesNothingOrOneWholeRecovery) {
  const pellmorbus::Paths alpha = Agent("ag_alpha");
  Put("edit.md", "interrupted edit\n");
  bool sawNone = false, sawWhole = false;
  // No upper bound is needed: once k is past the last step the probe runs to its end, exits with 0
  // and the loop breaks. New steps in the publication are therefore covered without a change here.
  for (long k = 1;; ++k) {
    SCOPED_TRACE("crash at step " + std::to_string(k));
    ASSERT_FALSE(base::RemoveAll(alpha.Home));
    // The keyring goes too, so creating it is among the steps at which each round can be stopped.
    ASSERT_FALSE(base::RemoveAll(fp::Dir(KeysPath())));
    std::vector<std::string> args = {"--home", host_.Home,     "--root",      "-",
                                     "--op",   "agent-preserve", "--visible", "vi_1",
                                     "--slug", "ag_alpha",     "--target",    "/root/Plan.md",
                                     "--data-file", P("edit.md"), "--crash-at", std::to_string(k)};
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_SYNC_PROBE, args, {}, P("probe.out"), P("probe.err"));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The probe has to leave by an exit status. Death by a signal is a failure of the probe and
    // not the planned stop.
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == kProbeStoppedAtStep) << Get("probe.err");

    auto st = Open(alpha);
    ASSERT_TRUE(st);
    auto rows = Rows(*st);
    std::vector<std::string> names;
    for (const std::string& n : Names(Store(alpha))) {
      // A stop in the middle of an atomic write can leave its temporary file. That is not part of
      // a recovery, so it is left out of the count.
      if (!n.ends_with(".tmp")) names.push_back(n);
    }
    if (rows.empty()) {
      // names[0] is evaluated only when the expectation fails, and then the list has an entry.
      EXPECT_TRUE(names.empty()) << names[0];
      sawNone = true;
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(*readRecoveryArtifact(alpha, rows[0]), "interrupted edit\n");
      EXPECT_TRUE(base::Lstat(recoverySidecarPath(rows[0].ArtifactPath)));
      // A third name would be a publication journal that reconciliation did not remove.
      EXPECT_EQ(names.size(), 2u) << "envelope and sidecar only";
      EXPECT_EQ(rows[0].VisibleID, "vi_1");
      sawWhole = true;
    }
    if (code == 0) break;
  }
  // The last round runs to the end and gives a whole recovery by itself. sawNone shows that at
  // least one stop came early enough to leave nothing, so both outcomes were really met.
  EXPECT_TRUE(sawNone && sawWhole);

  // An envelope that no journal and no row describe is indexed as found.
  auto st = Open(alpha);
  recoveryItem r = Rows(*st)[0];
  // With the row and the sidecar gone, only the envelope tells of this recovery, and its journal
  // was removed when the publication ended.
  ASSERT_FALSE(st->deleteRecovery(base::Background(), r.ID));
  ASSERT_FALSE(base::Unlink(recoverySidecarPath(r.ArtifactPath)));
  // Closed by hand because the assignment below opens the new state before it destroys the old
  // one.
  ASSERT_FALSE(st->Close());
  st = Open(alpha);
  auto rows = Rows(*st);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, r.ID);
  // The envelope holds no visible id, reason or original path, so these three are filled with
  // fixed texts. The recovery id does survive, and without it the envelope could not be opened.
  EXPECT_EQ(rows[0].VisibleID, "unindexed:" + r.ID);
  EXPECT_EQ(rows[0].Reason, "unindexed_encrypted_recovery");
  EXPECT_EQ(rows[0].OriginalPath, "(unknown; recovered after interrupted publication)");
  EXPECT_EQ(rows[0].Status, "pending");
  EXPECT_TRUE(base::Lstat(recoverySidecarPath(r.ArtifactPath)));
  EXPECT_EQ(*readRecoveryArtifact(alpha, rows[0]), "interrupted edit\n");
}

// Sets up a store just below a limit, then asks for an amount that meets it exactly and for one
// unit more. The first must pass and the second must be refused.
TEST_F(RecoveryCryptoTest, LimitsAreExact) {
  const pellmorbus::Paths alpha = Agent("ag_alpha");
  const std::string parent = P("user/Pellmor Docs Agents");
  // Sparse gives a file of the wanted size, and admission goes by that size, so large stores can
  // be set up for each case.
  auto blob = [&](std::string_view agent, int64_t size) {
    Sparse(fp::Join(Agent(agent).Home, "sync", "recovery", "blob"), size);
  };
  // Empty files in the push journal, to show that they count against the same file limit as
  // recoveries: 4095 there and 1 new make 4096.
  auto files = [&](int n) {
    for (int i = 0; i < n; ++i) Write(fp::Join(alpha.Home, "sync", "push-journal", std::to_string(i)), "");
  };
  // Four agents with 256 MiB each would fill the host's 1 GiB, and the last one is smaller by
  // room. None passes its own quota and alpha has no files, so the host limit alone decides.
  auto hostAlmostFull = [&](int64_t room) {
    for (std::string_view a : {"ag_beta", "ag_gamma", "ag_delta"}) blob(a, 256 * kMiB);
    blob("ag_epsilon", 256 * kMiB - room);
  };
  const std::string quota = "agent recovery quota exceeded; refusing work without deleting unexpired recovery";
  const std::string space = "insufficient free-space reserve for agent recovery";
  const std::string human = "retired descriptor recovery quota exceeded; refusing projection update without "
                            "unlinking guarded inodes";
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool person;
    int64_t bytes, files;
    std::string want;
  };
  // Worked through: 256 MiB - 100 stored and 100 new meet the principal's limit, and 101 pass it.
  // Reserved recovery bytes of 1 GiB - 99 and 100 new pass the host's by one. A store already over
  // its limit is refused even for 0 new bytes, by the usage walk and with a shorter message.
  const std::vector<Case> cases = {
      {"principal bytes at the limit", [&] { blob("ag_alpha", 256 * kMiB - 100); }, false, 100, 1, ""},
      {"one principal byte more", [&] { blob("ag_alpha", 256 * kMiB - 100); }, false, 101, 1, quota},
      {"principal files at the limit", [&] { files(4095); }, false, 0, 1, ""},
      {"one principal file more", [&] { files(4095); }, false, 0, 2, quota},
      {"host bytes at the limit", [&] { hostAlmostFull(100); }, false, 100, 1, ""},
      {"one host byte more", [&] { hostAlmostFull(100); }, false, 101, 1, quota},
      {"reserved recovery bytes at the limit", [&] { reserved_.RecoveryBytes = kGiB - 100; }, false, 100, 1, ""},
      {"one reserved recovery byte more", [&] { reserved_.RecoveryBytes = kGiB - 99; }, false, 100, 1, quota},
      {"reserved recovery files at the limit", [&] { reserved_.RecoveryFiles = 16383; }, false, 0, 1, ""},
      {"one reserved recovery file more", [&] { reserved_.RecoveryFiles = 16383; }, false, 0, 2, quota},
      {"negative files", [] {}, false, 0, -1, quota},
      {"a store already over its quota", [&] { blob("ag_alpha", 256 * kMiB + 1); }, false, 0, 0,
       "agent recovery quota exceeded"},
      {"free space exactly the reserve", [&] { available_ = 512 * kMiB + 100; }, false, 100, 1, ""},
      {"one byte of free space short", [&] { available_ = 512 * kMiB + 99; }, false, 100, 1, space},
      {"reservations double the reserve",
       [&] {
         // Any bytes reserved by others raise the reserve from 512 MiB to 1 GiB and are themselves
         // added: 1 GiB + 7 + 100 new bytes is the least free space that passes, so 1 GiB + 7 + 99
         // is refused.
         reserved_.Bytes = 7;
         available_ = kGiB + 7 + 100;
       },
       false, 100, 1, ""},
      {"one byte short of the doubled reserve",
       [&] {
         reserved_.Bytes = 7;
         available_ = kGiB + 7 + 99;
       },
       false, 100, 1, space},
      {"the person's store", [] {}, true, 0, 0, ""},
      {"the person's guard store at its limit",
       [&] { Sparse(fp::Join(host_.Home, "sync", "recovery", "blob"), 256 * kMiB - 100); }, true, 100, 1, ""},
      {"one byte over the person's guard store",
       [&] { Sparse(fp::Join(host_.Home, "sync", "recovery", "blob"), 256 * kMiB - 100); }, true, 101, 1, human},
      {"the person's negative bytes", [] {}, true, -1, 0, human},
      {"the person's free space short", [&] { available_ = 512 * kMiB + 99; }, true, 100, 1,
       "insufficient free-space reserve for retired descriptor recovery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agents' stores and the person's store lie in different places, so both are cleared
    // before a case lays out its own.
    ASSERT_FALSE(base::RemoveAll(parent));
    ASSERT_FALSE(base::RemoveAll(fp::Join(host_.Home, "sync", "recovery")));
    // Cases change these two as well, and a value left from the case before would decide the next
    // one.
    reserved_ = {};
    available_ = int64_t{64} << 30;
    c.setup();
    base::Error err = c.person ? checkHumanRetiredGuardAdmission(c.bytes, c.files, host_)
                               : checkAgentDirtyAdmissionLocked(c.bytes, c.files, alpha);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
  // The person's paths have no principal key, so the agent admission refuses them even for nothing
  // new.
  EXPECT_EQ(checkAgentDirtyAdmissionLocked(0, 0, host_).Message(), "agent recovery capacity requires a principal binding");
}

TEST_F(RecoveryCryptoTest, AnotherPrincipalsLiveReservationHoldsTheHostShare) {
  // Ends the override, so the reservation file written below is found by the code that other
  // principals really use.
  reservations_.reset();  // the admission store's own answer
  const pellmorbus::Paths alpha = Agent("ag_alpha");
  PrincipalBinding beta{.PrincipalID = "ag_beta", .Kind = "agent", .Origin = kAgentOrigin};
  auto path = agentGenerationAdmissionPath(host_, beta);
  ASSERT_TRUE(path) << path.error().Message();
  // RecoveryBytes takes the whole 1 GiB of the host, so even one new byte is over. Bytes and Files
  // are larger still, but they are not recovery amounts, and with 64 GiB free the refusal is the
  // quota and not the disk.
  agentGenerationReservation held{.PrincipalID = "ag_beta", .Bytes = 2 * kGiB, .Files = 20000,
                                  .RecoveryBytes = kGiB, .RecoveryFiles = 100, .UpdatedAt = Now()};
  ASSERT_FALSE(writeAgentGenerationReservation(*path, held));
  // The lease is held while the file stands, as a working owner would hold it, and is let go only
  // after the file has been removed.
  auto lease = acquireAgentGenerationReservationLease(*path);
  ASSERT_TRUE(lease) << lease.error().Message();

  auto st = Open(alpha);
  ASSERT_TRUE(st);
  base::Error refused = Preserve(*st, alpha, "agent edit");
  EXPECT_EQ(refused.Message(), "agent recovery quota exceeded; refusing work without deleting unexpired recovery");
  // Admission comes before publication, so a refusal leaves no row behind.
  EXPECT_TRUE(Rows(*st).empty());

  // Released as an owner that ends normally: the file goes.
  ASSERT_FALSE(removeAgentGenerationReservationFile(*path));
  ASSERT_FALSE(lease->Close());
  EXPECT_FALSE(Preserve(*st, alpha, "agent edit"));
  EXPECT_EQ(Rows(*st).size(), 1u);
  EXPECT_FALSE(st->Close());
}

// A stopped publication will still add a sidecar at the next reconciliation. Its size must count
// already now, or new work could be admitted into that space.
TEST_F(RecoveryCryptoTest, AnInterruptedPublicationStillCountsTheSidecarItWillWrite) {
  const pellmorbus::Paths alpha = Agent("ag_alpha");
  const std::string store = Store(alpha);
  const std::string id = "sha256-1-20260101T000000Z-00";
  const recoveryItem item{.ID = id,
                          .VisibleID = "vi_1",
                          .OriginalPath = "/root/Plan.md",
                          .ArtifactPath = fp::Join(store, id + ".recovery.enc"),
                          .Reason = "local_dirty_before_overwrite",
                          .Status = "pending",
                          .CreatedAt = *base::ParseRFC3339("2026-01-01T00:00:00Z")};
  const std::string journal = fp::Join(store, id + ".pending.json");
  // Written out by hand and not by encodeRecoveryPublication, so the test also fixes the form of
  // the journal on disk.
  auto publication = [](const recoveryItem& it) {
    return "{\"version\": 1, \"item\": " + marshalJSONFile(it) + "}\n";
  };
  const int64_t sidecar = static_cast<int64_t>(marshalJSONFile(item).size());
  // Keeps the right file name but puts it outside the store. A journal must not make
  // reconciliation work on a path of its choosing, so the directory is checked too.
  recoveryItem elsewhere = item;
  elsewhere.ArtifactPath = P("user/" + id + ".recovery.enc");
  struct Case {
    std::string name;
    std::string journal;
    bool artifact, sidecar;
    int64_t reserved;  // -1: refused
    std::string error;
  };
  // With the journal alone nothing is reserved, as there is no envelope to describe yet. With both
  // files present the walk already counts the sidecar, and reserving it again would count it
  // twice.
  const std::vector<Case> cases = {
      {"journal only", publication(item), false, false, 0, ""},
      {"envelope without sidecar", publication(item), true, false, sidecar, ""},
      {"envelope and sidecar", publication(item), true, true, 0, ""},
      {"artifact outside the store", publication(elsewhere), true, false, -1,
       "unsafe recovery publication journal " + journal},
      {"version 2", "{\"version\": 2, \"item\": {}}", true, false, -1,
       "invalid recovery publication journal " + journal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::RemoveAll(store));
    Write(journal, c.journal);
    // Starts at one file, the journal itself, which counts like the others.
    int64_t files = 1, bytes = static_cast<int64_t>(c.journal.size());
    if (c.artifact) {
      Write(item.ArtifactPath, "envelope");
      // The length of the text "envelope".
      bytes += 8;
      ++files;
    }
    if (c.sidecar) {
      Write(recoverySidecarPath(item.ArtifactPath), marshalJSONFile(item));
      bytes += sidecar;
      ++files;
    }
    auto reserved = pendingRecoverySidecarReservation(store, journal);
    auto usage = agentDirtyUsageUnderLimit(fp::Join(alpha.Home, "sync"), kGiB, 100);
    // A bad journal is refused alike by the reservation, by the usage walk that calls for it and
    // by opening the state. None of them may skip it and count too little.
    if (c.reserved < 0) {
      EXPECT_EQ(reserved ? "" : reserved.error().Message(), c.error);
      EXPECT_EQ(usage ? "" : usage.error().Message(), c.error);
      EXPECT_EQ(OpenError(alpha), c.error);
      continue;
    }
    ASSERT_TRUE(reserved) << reserved.error().Message();
    EXPECT_EQ(*reserved, (recoveryUsage{c.reserved, c.reserved ? 1 : 0}));
    ASSERT_TRUE(usage) << usage.error().Message();
    // For the envelope without a sidecar this is journal + 8 + sidecar bytes and 2 + 1 = 3 files.
    EXPECT_EQ(*usage, (recoveryUsage{bytes + c.reserved, files + (c.reserved ? 1 : 0)}));
    // Without journals counted the walk sees the files alone.
    EXPECT_EQ(*dirtyUsageUnder(store, false, kGiB, 100), (recoveryUsage{bytes, files}));
  }
}

// Host usage is summed over the stores of all agents, so an entry that cannot be counted in the
// store of beta stops alpha as well. Skipping it would understate the usage.
TEST_F(RecoveryCryptoTest, AnUnsafeEntryInOneAgentStoreStopsEveryAgentAdmission) {
  const pellmorbus::Paths alpha = Agent("ag_alpha"), beta = Agent("ag_beta");
  const std::string parent = P("user/Pellmor Docs Agents");
  // Home is a bundle two levels below the agents' common parent's child, so going up twice gives
  // the directory that also holds retired bundles.
  const std::string betaRoot = fp::Dir(fp::Dir(beta.Home));  // <parent>/<key>
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"link in a push journal",
       [&] {
         Write(fp::Join(beta.Home, "sync", "push-journal", "x"), "");
         ASSERT_EQ(::symlink("/etc/passwd", fp::Join(beta.Home, "sync", "push-journal", "l.json").c_str()), 0);
       },
       "recovery store contains a symlink"},
      {"link in a recovery store",
       [&] {
         ASSERT_FALSE(base::MkdirAll(Store(beta), 0700));
         ASSERT_EQ(::symlink(P("user").c_str(), fp::Join(Store(beta), "sub").c_str()), 0);
       },
       "recovery store contains a symlink"},
      {"pipe in a recovery store",
       [&] {
         ASSERT_FALSE(base::MkdirAll(Store(beta), 0700));
         ASSERT_EQ(::mkfifo(fp::Join(Store(beta), "p").c_str(), 0600), 0);
       },
       "recovery store contains a non-regular file"},
      {"agent root that is a link",
       [&] {
         ASSERT_FALSE(base::MkdirAll(parent, 0700));
         // 24 hex digits are the form of a principal key, so this name is taken for an agent root
         // and examined.
         ASSERT_EQ(::symlink(P("user").c_str(), fp::Join(parent, "0123456789abcdef01234567").c_str()), 0);
       },
       "principal recovery parent contains an unsafe entry"},
      {"retired bundle that is a link",
       [&] {
         ASSERT_FALSE(base::MkdirAll(betaRoot, 0700));
         // A name with ".retired-" counts as a bundle too, since what a retired bundle keeps still
         // takes space on the host.
         ASSERT_EQ(::symlink(P("user").c_str(), fp::Join(betaRoot, ".retired-1").c_str()), 0);
       },
       "agent bundle parent contains an unsafe entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::RemoveAll(parent));
    c.make();
    EXPECT_EQ(checkAgentDirtyAdmissionLocked(1, 1, beta).Message(), c.want);
    EXPECT_EQ(checkAgentDirtyAdmissionLocked(1, 1, alpha).Message(), c.want);
  }
  // The link of the last case is still in place, as the clearing is done at the start of a round.
  // Opening alpha works, because it reconciles its own store only, while preserving needs the
  // host's sum.
  auto st = Open(alpha);
  ASSERT_TRUE(st);
  EXPECT_EQ(Preserve(*st, alpha, "edit\n").Message(), cases.back().want);
  EXPECT_TRUE(Rows(*st).empty());
  // Other entries of the parent are no agent roots.
  ASSERT_FALSE(base::RemoveAll(parent));
  ASSERT_FALSE(base::MkdirAll(parent, 0700));
  // Also a link, but "notes" does not have the form of a principal key, so it is not followed or
  // counted.
  ASSERT_EQ(::symlink(P("user").c_str(), fp::Join(parent, "notes").c_str()), 0);
  EXPECT_FALSE(checkAgentDirtyAdmissionLocked(1, 1, alpha));
}

TEST_F(RecoveryCryptoTest, RecoveriesExpireAfterThirtyDaysAtTheNextAdmission) {
  const pellmorbus::Paths alpha = Agent("ag_alpha");
  auto st = Open(alpha);
  ASSERT_TRUE(st);
  // Cut to whole seconds, so no fraction can be lost between the stored time and the comparison
  // and the first row is exactly 30 days old.
  const base::TimePoint now = std::chrono::floor<std::chrono::seconds>(pellmorsync::Now());
  const auto day = std::chrono::hours(24);
  struct Row {
    std::string id, reason, status;
    base::TimePoint created;
    bool kept;
  };
  // A guard's reason is a fixed prefix followed by more text, so expiry has to compare the prefix
  // and not the whole reason.
  const std::string guard = std::string(kRetiredDescriptorGuardReason) + std::string(64, 'a');
  // The limit is inclusive: exactly 30 days expires and one second less is kept. A discarded
  // recovery expires like a pending one. Guard and cleanup rows stay even at 90 days.
  const std::vector<Row> rows = {
      {"exactly-30-days", "local_dirty_before_overwrite", "pending", now - 30 * day, false},
      {"a-second-younger", "local_dirty_before_overwrite", "pending", now - 30 * day + std::chrono::seconds(1), true},
      {"discarded-long-ago", "local_dirty_before_move", "discarded", now - 90 * day, false},
      {"guard", guard, "pending", now - 90 * day, true},
      {"cleanup", "retired_descriptor_cleanup", "pending", now - 90 * day, true},
  };
  for (const Row& r : rows) {
    const std::string artifact = fp::Join(Store(alpha), r.id + ".recovery.enc");
    // The contents are placeholders and not real envelopes. That works because an envelope with a
    // row is no orphan, so the reconciliation that runs first does not try to open it.
    Write(artifact, "x");
    Write(recoverySidecarPath(artifact), "{}\n");
    ASSERT_FALSE(st->insertRecovery(base::Background(), {.ID = r.id,
                                                         .VisibleID = "vi_" + r.id,
                                                         .OriginalPath = "/root/" + r.id,
                                                         .ArtifactPath = artifact,
                                                         .Reason = r.reason,
                                                         .Status = r.status,
                                                         .CreatedAt = r.created}));
  }
  // The function below expects the host lock held and does not take it. The lock is not
  // re-entrant, so it is closed again before anything else could ask for it.
  auto lock = acquireAgentGenerationHostLock(host_);
  ASSERT_TRUE(lock);
  // The clock is passed in, so the age of each row is measured against the same now from which it
  // was made.
  ASSERT_FALSE(maintainAgentRecoveryStoreLocked(base::Background(), *st, 10, 1, now, alpha));
  ASSERT_FALSE(lock->Close());
  std::set<std::string> left;
  for (const recoveryItem& r : Rows(*st)) left.insert(r.ID);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    const std::string artifact = fp::Join(Store(alpha), r.id + ".recovery.enc");
    // Row, envelope and sidecar go or stay together. An envelope left without its row would come
    // back as an orphan at the next open.
    EXPECT_EQ(left.contains(r.id), r.kept);
    EXPECT_EQ(base::Lstat(artifact).has_value(), r.kept);
    EXPECT_EQ(base::Lstat(recoverySidecarPath(artifact)).has_value(), r.kept);
  }
}

TEST_F(RecoveryCryptoTest, AnAgentPushJournalIsEncryptedAndALegacyEntryIsSealedOnRead) {
  const pellmorbus::Paths alpha = Agent("ag_alpha");
  ASSERT_TRUE(Open(alpha));
  snapshotPushJournalEntry e;
  e.Version = 1;
  e.State = "pending";
  e.Origin = kAgentOrigin;
  e.HumanID = "hu_1";
  e.KeyID = "key_9";
  e.ConfigGeneration = 3;
  e.VisibleID = "vi_1";
  e.Slug = "abc";
  e.PushRequest = snapshotPushRequest{.IntendedMarkdown = "private words", .BaseRevision = 7, .BaseMarkdownSHA256 = "h"};
  // Body, hash and idempotency key are all derived from the request, so the entry agrees with
  // itself when it is read back.
  e.RequestBody = encodeSnapshotPushRequest(e.PushRequest);
  e.RequestSHA256 = sha256BytesHex(e.RequestBody);
  e.IdempotencyKey = snapshotPushIdempotencyKey("vi_1", 7, "", "private words");
  e.LocalSHA256 = sha256BytesHex("");
  // Whole seconds, so that the entry still equals itself after its time has gone through text.
  e.CreatedAt = std::chrono::floor<std::chrono::seconds>(pellmorsync::Now());
  const std::string path = snapshotPushJournalPath("vi_1", alpha);

  ASSERT_FALSE(writeSnapshotPushJournal(alpha, e));
  std::string raw = Read(path);
  EXPECT_TRUE(base::ParseJSON(raw)->contains("key_id"));
  EXPECT_EQ(raw.find("private words"), std::string::npos);
  // The record id is derived from the path and takes the place of the recovery id in the seal, so
  // an envelope moved to the path of another entry would not open.
  EXPECT_EQ(*decryptRecoveryEnvelope(snapshotPushJournalRecordID(path), raw, alpha), encodeSnapshotPushJournalEntry(e));
  auto back = readSnapshotPushJournal("vi_1", alpha);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->found);
  EXPECT_EQ(back->entry, e);

  // A plain entry left from before (one without identity) is returned and
  // found sealed afterwards.
  e.Origin = e.HumanID = e.KeyID = "";
  e.ConfigGeneration = 0;
  // Puts plain JSON over the envelope. Reading must hand back the entry and also replace the file,
  // so no plaintext stays on disk after the first use.
  Write(path, encodeSnapshotPushJournalEntry(e));
  back = readSnapshotPushJournal("vi_1", alpha);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->entry, e);
  // Read from disk again, since the call above is expected to have rewritten the file.
  raw = Read(path);
  EXPECT_TRUE(base::ParseJSON(raw)->contains("key_id"));
  EXPECT_EQ(raw.find("private words"), std::string::npos);

  EXPECT_EQ(writeEncryptedAgentDirtyFile(path, "id", "x", host_).Message(),
            "encrypted dirty state requires a principal binding");
  ASSERT_FALSE(base::Unlink(path));
  // A directory in place of the journal file. The write is refused by the kind of the target,
  // before it could be replaced.
  ASSERT_FALSE(base::Mkdir(path, 0700));
  EXPECT_EQ(writeEncryptedAgentDirtyFile(path, "id", "x", alpha).Message(),
            "agent dirty state target is not a regular file");
}

// Follows one agent edit through the ordinary projection writer: revision 1 is written, the agent
// changes the file and revision 2 overwrites it. The edit must end up in an envelope, and the
// replaced file's guard must pass the agent admission.
TEST_F(RecoveryCryptoTest, AnAgentEditOverwrittenByAPassIsKeptEncrypted) {
  const pellmorbus::Paths alpha = Agent("ag_alpha");
  auto st = Open(alpha);
  ASSERT_TRUE(st);
  Mkdir("root", 0755);
  auto lock = acquireSyncLockContext(base::Background(), alpha);
  ASSERT_TRUE(lock) << lock.error().Message();
  syncPass pass{.lock = &*lock,
                .paths = alpha,
                .state = st.get(),
                .cfg = Config{.Version = 1, .BaseURL = kAgentOrigin, .Root = P("root"),
                              .Scope = std::string(kScopeWriteMyFiles)}};
  // Builds everything that belongs to one revision from two values. Content hash, ETag and
  // snapshot id change with them, so the writer sees a consistent newer document.
  auto doc = [&](const std::string& markdown, int64_t revision) {
    projectionWrite w;
    w.allocatedPath = P("root/Ref.md");
    w.row = snapshotRow{.VisibleInstanceID = "vi_ref", .Section = "shared-with-me", .Kind = "document",
                        .Name = "Ref", .DocSlug = "ref", .AccessRole = "viewer", .ReadOnly = true};
    w.projection = projectionResponse{.Slug = "ref", .Title = "Ref", .Markdown = markdown, .Revision = revision,
                                      .AccessRole = "viewer", .ReadOnly = true,
                                      .ContentHash = base::SHA256Hex(markdown), .CacheLineage = "lineage-1",
                                      .ETag = "\"e" + std::to_string(revision) + "\""};
    w.snapshotID = "snap_" + std::to_string(revision);
    return w;
  };
  ASSERT_TRUE(writeProjection(base::Background(), pass, doc("v1\n", 1)));
  // Makes the file writable for the edit below, whatever mode the read-only projection was given.
  ASSERT_FALSE(base::Chmod(P("root/Ref.md"), 0644));
  Write(P("root/Ref.md"), "the agent's own words\n", 0644);
  auto res = writeProjection(base::Background(), pass, doc("v2\n", 2));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->recoveryPreserved);
  auto rows = Rows(*st);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].ArtifactPath.ends_with(".recovery.enc"));
  EXPECT_EQ(*readRecoveryArtifact(alpha, rows[0]), "the agent's own words\n");
  EXPECT_EQ(Read(rows[0].ArtifactPath).find("own words"), std::string::npos);

  // The retired file's guard is promoted through the agent admission.
  available_ = 0;
  auto refused = promoteRetiredProjectionGuardsForVisibleID(base::Background(), *st, P("root"), "vi_ref", false);
  ASSERT_FALSE(refused);
  // Only the start is compared, as the guard promotion adds its own advice after the admission's
  // message.
  EXPECT_TRUE(refused.error().Message().starts_with(
      "insufficient free-space reserve for agent recovery; recovery capacity must be explicitly released"))
      << refused.error().Message();
  available_ = int64_t{64} << 30;
  auto promoted = promoteRetiredProjectionGuardsForVisibleID(base::Background(), *st, P("root"), "vi_ref", false);
  ASSERT_TRUE(promoted) << promoted.error().Message();
  // The refused attempt has left the guard in place, so the same call finds it again and succeeds
  // once there is space.
  EXPECT_EQ(*promoted, 1);
  // The preserved edit and the promoted guard.
  EXPECT_EQ(Rows(*st).size(), 2u);
}

TEST_F(RecoveryCryptoTest, AgentsPreservingAtOnceShareTheHostQuota) {
  // The host has room for a few recoveries only.
  for (std::string_view a : {"ag_beta", "ag_gamma", "ag_delta"}) {
    Sparse(fp::Join(Agent(a).Home, "sync", "recovery", "blob"), 256 * kMiB);
  }
  // Leaves 6000 bytes on the host. The 16 attempts below would fit only at 375 bytes each, and 200
  // bytes of content grow past that once encoded in an envelope and joined by a sidecar. So some
  // are admitted and some are refused.
  Sparse(fp::Join(Agent("ag_epsilon").Home, "sync", "recovery", "blob"), 256 * kMiB - 6000);
  const std::string quota = "agent recovery quota exceeded; refusing work without deleting unexpired recovery";
  std::atomic<int> admitted{0}, refused{0};
  // Errors other than the quota refusal. Any entry here means the agents got in each other's way
  // instead of taking turns at the host lock.
  std::vector<std::string> other;
  std::mutex otherMu;
  // Each thread opens its own agent's state, so the two share only the host's keyring, lock and
  // quota.
  auto run = [&](std::string id) {
    const pellmorbus::Paths p = Agent(id);
    auto st = Open(p);
    if (!st) return;
    for (int i = 0; i < 8; ++i) {
      base::Error err = Preserve(*st, p, std::string(200, 'x'), "vi_" + std::to_string(i));
      if (!err) {
        ++admitted;
      } else if (err.Message() == quota) {
        ++refused;
      } else {
        std::lock_guard l(otherMu);
        other.push_back(err.Message());
      }
    }
    (void)st->Close();
  };
  std::thread a(run, "ag_alpha"), z(run, "ag_zeta");
  // Both threads have ended before other is read without its mutex.
  a.join();
  z.join();
  EXPECT_TRUE(other.empty()) << other[0];
  EXPECT_GT(admitted.load(), 0);
  EXPECT_GT(refused.load(), 0);
  auto usage = hostRecoveryUsage(P("user/Pellmor Docs Agents"));
  ASSERT_TRUE(usage) << usage.error().Message();
  // Without one lock over both admission and writing, two agents could each be admitted to the
  // same last bytes and the sum would pass 1 GiB.
  EXPECT_LE(usage->Bytes, kHostRecoveryByteLimit);

  // Two processes at once, each with its own recoveries, once there is room.
  ASSERT_FALSE(base::Unlink(fp::Join(Agent("ag_epsilon").Home, "sync", "recovery", "blob")));
  Put("edit.md", "from a process\n");
  std::vector<pid_t> pids;
  for (std::string id : {"ag_eta", "ag_theta"}) {
    std::vector<std::string> args = {"--home", host_.Home, "--root", "-", "--op", "agent-preserve",
                                     "--visible", "vi_p", "--slug", id, "--target", "/root/P.md",
                                     "--data-file", P("edit.md"), "--repeat", "4"};
    // Both are started before either is waited for, so they run at the same time and may have to
    // share the making and reading of keys and the host lock.
    pids.push_back(pellmorbus::testing::SpawnProgram(PELLMOR_SYNC_PROBE, args, {}, P(id + ".out"), P(id + ".err")));
  }
  for (pid_t pid : pids) {
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Get("ag_eta.err") << Get("ag_theta.err");
  }
  for (std::string id : {"ag_eta", "ag_theta"}) {
    const pellmorbus::Paths p = Agent(id);
    auto st = Open(p);
    ASSERT_TRUE(st);
    auto rows = Rows(*st);
    // Four repeats with the same visible id and content give four separate rows, so a recovery id
    // does not depend on these two alone.
    EXPECT_EQ(rows.size(), 4u) << id;
    for (const recoveryItem& r : rows) EXPECT_EQ(*readRecoveryArtifact(p, r), "from a process\n");
  }
}

// The default keyring client against a stand-in secret-tool on PATH that
// keeps one secret per account in a directory.
TEST_F(RecoveryCryptoTest, TheDefaultKeyringClientPassesTheSecretOnStandardInput) {
  Mkdir("bin");
  Mkdir("secrets");
  // Logs its arguments, then keeps or prints the secret. It finds the account as the sixth
  // argument of store and the fifth of lookup, so another order in the client would break it. An
  // unknown account exits with 1, and echo adds a line feed after a found secret.
  Write(P("bin/secret-tool"),
        "#!/bin/sh\n"
        "echo \"$@\" >> \"" + P("argv") + "\"\n"
        "case \"$1\" in\n"
        "  store) cat > \"" + P("secrets") + "/$6\" ;;\n"
        "  lookup) cat \"" + P("secrets") + "/$5\" 2>/dev/null && echo || exit 1 ;;\n"
        "esac\n",
        0700);
  const char* path = ::getenv("PATH");
  // The old PATH stays behind the new directory, because the script itself needs cat.
  SetEnv("PATH", P("bin") + ":" + (path ? path : "/usr/bin:/bin"));
  base::Error stored = secretToolStore("svc", "acct", "s3cret-text");
  ASSERT_FALSE(stored) << stored.Message();
  // Exactly the secret, with no line feed added on the way in.
  EXPECT_EQ(Get("secrets/acct"), "s3cret-text");
  // The line feed that the script prints after the secret must have been taken off, or the key
  // text would no longer decode.
  EXPECT_EQ(*secretToolLookup("svc", "acct"), "s3cret-text");
  EXPECT_FALSE(secretToolLookup("svc", "other"));
  // Arguments can be seen by other processes while a program runs, so the secret may travel on
  // standard input only.
  EXPECT_EQ(Get("argv").find("s3cret"), std::string::npos) << Get("argv");

  // A directory without any secret-tool in it. Both calls must report an error, which is what lets
  // key generation fall back to the file.
  SetEnv("PATH", P("secrets"));
  EXPECT_TRUE(secretToolStore("svc", "acct", "x"));
  EXPECT_FALSE(secretToolLookup("svc", "acct"));
}

}  // namespace
}  // namespace pellmorsync::detail
