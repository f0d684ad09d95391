#include "internal/pellmorbus/pairing/ephemeral_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {
namespace {

constexpr char kBase[] = "https://pellmor.example";
constexpr char kEphemeralSession[] = "sess:1/raw";

// A fixed wall clock the test moves by hand.
// (Read from the lock's refresher thread too.)
class FakeClock {
 public:
  explicit FakeClock(base::TimePoint start) : now_(start), over_(base::Now, [this] { return now_.load(); }) {}
  void Advance(std::chrono::seconds d) { now_ = now_.load() + d; }
  void Set(base::TimePoint t) { now_ = t; }
  base::TimePoint now() const { return now_.load(); }

 private:
  std::atomic<base::TimePoint> now_;
  base::ScopedOverride<std::chrono::system_clock::time_point()> over_;
};

ephemeralCred Cred(std::string handle, std::string session = kEphemeralSession, std::string cls = "ephemeral") {
  return ephemeralCred{.Handle = std::move(handle), .AgentSecret = "as_secret-1", .IdentityClass = std::move(cls),
                       .BaseURL = kBase, .Session = std::move(session)};
}

// A pid that no process has: a child that has exited and been collected.
pid_t DeadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status;
  ::waitpid(pid, &status, 0);
  return pid;
}

class EphemeralStoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = P("home/ephemeral");
    legacy_ = P("home/ethereal");
    rewake_ = P("home/rewake");
    bind_ = rewake_ + "/bind-" + ephemeralSanitizeKey(kEphemeralSession);
    for (const auto& d : {store_, legacy_, rewake_}) ASSERT_FALSE(ephemeralHardenDir(d));
  }
  void Write(const std::string& dir, const ephemeralCred& c) {
    ASSERT_FALSE(ephemeralWriteCred(dir + "/" + c.Handle + ".json", c));
  }
  std::optional<ephemeralFound> Reuse(bool legacyUsable = true) {
    return ephemeralTryReuse(store_, legacy_, bind_, kEphemeralSession, kBase, legacyUsable);
  }
  std::string Bound() { return base::ReadFile(bind_).value_or("<none>"); }

  std::string store_, legacy_, rewake_, bind_;
};

TEST_F(EphemeralStoreTest, KeysHandlesAndCodec) {
  EXPECT_EQ(ephemeralSanitizeKey("sess-01.A_b"), "sess-01.A_b");
  std::string hashed = ephemeralSanitizeKey("a:b/c");
  EXPECT_EQ(hashed.size(), 42u);
  EXPECT_EQ(hashed.rfind("h-", 0), 0u);
  EXPECT_EQ(ephemeralSanitizeKey(""), "h-e3b0c44298fc1c149afbf4c8996fb92427ae41e4");
  for (auto [handle, ok] : {std::pair{"alice.helper.e-0123abcd", true}, {"a.e-deadbeef", true},
                            {"a..b.e-0123abcd", false}, {".a.e-0123abcd", false}, {"a.e-0123ABCD", false},
                            {"a.e-0123abc", false}, {"a/b.e-0123abcd", false}}) {
    EXPECT_EQ(ephemeralHandleOK(handle), ok) << handle;
  }
  // The file format the daemon's mint writes, read back whole.
  ephemeralCred c = Cred("a.e-0123abcd");
  c.ExpiresAt = "2030-01-01T00:00:00Z";
  c.Owner = "alice";
  EXPECT_EQ(encodeDaemonEphemeralCred(c),
            R"({"handle":"a.e-0123abcd","agent_secret":"as_secret-1","identity_class":"ephemeral",)"
            R"("expires_at":"2030-01-01T00:00:00Z","base_url":"https://pellmor.example","owner":"alice",)"
            R"("session":"sess:1/raw"})");
  EXPECT_EQ(decodeDaemonEphemeralCred(encodeDaemonEphemeralCred(c)), c);
  EXPECT_EQ(encodeDaemonEphemeralCred({}), R"({"handle":"","agent_secret":""})");
  // Null counts as absent, unknown keys are ignored, any other kind refuses the record.
  EXPECT_EQ(decodeDaemonEphemeralCred(R"({"handle":"h","owner":null,"future":[1],"display_name":"d"})"),
            (daemonEphemeralCred{.Handle = "h", .DisplayName = "d"}));
  EXPECT_FALSE(decodeDaemonEphemeralCred(R"({"handle":7})"));
  EXPECT_FALSE(decodeDaemonEphemeralCred(R"({"handle":"h","session":{}})"));
  EXPECT_FALSE(decodeDaemonEphemeralCred("[]"));
}

TEST_F(EphemeralStoreTest, ReusableOnlyForItsSessionBaseAndLifetime) {
  FakeClock clock(base::ParseRFC3339("2030-01-01T00:00:00Z").value());
  struct Case {
    const char* name;
    std::function<void(ephemeralCred&)> change;
    bool reusable;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"as minted", [](ephemeralCred&) {}, true},
           {"legacy class", [](ephemeralCred& r) { r.IdentityClass = "ethereal"; }, true},
           {"no class", [](ephemeralCred& r) { r.IdentityClass = ""; }, false},
           {"other session", [](ephemeralCred& r) { r.Session = "sess:2"; }, false},
           {"no session", [](ephemeralCred& r) { r.Session = ""; }, false},
           {"base with slash", [](ephemeralCred& r) { r.BaseURL = std::string(kBase) + "//"; }, true},
           {"no base", [](ephemeralCred& r) { r.BaseURL = ""; }, false},
           {"other base", [](ephemeralCred& r) { r.BaseURL = "https://Pellmor.example"; }, false},
           {"bad secret", [](ephemeralCred& r) { r.AgentSecret = "xx_secret"; }, false},
           {"expires later", [](ephemeralCred& r) { r.ExpiresAt = "2030-01-01T00:00:01.5Z"; }, true},
           {"expires now", [](ephemeralCred& r) { r.ExpiresAt = "2030-01-01T00:00:00Z"; }, false},
           {"expiry unreadable", [](ephemeralCred& r) { r.ExpiresAt = "soon"; }, true},
       }) {
    ephemeralCred r = Cred("a.e-0123abcd");
    c.change(r);
    EXPECT_EQ(ephemeralReusableCred(r, kEphemeralSession, kBase, ""), c.reusable) << c.name;
  }
  EXPECT_FALSE(ephemeralReusableCred(Cred("a.e-0123abcd"), kEphemeralSession, kBase, "b.e-0123abcd"));
  EXPECT_FALSE(ephemeralReusableCred(Cred("a.e-0123abcd", ""), "", kBase, ""));
}

// The binding first; a binding to another session's identity is passed
// over for the store's first reusable file by name, which the binding then
// names; a legacy record is copied into the store, its file left in place.
TEST_F(EphemeralStoreTest, ReuseSearchOrder) {
  Write(store_, Cred("other.e-00000000", "sess:2"));
  ASSERT_FALSE(ephemeralWriteBinding(bind_, "other.e-00000000"));
  Write(store_, Cred("b.e-0000000b"));
  Write(store_, Cred("a.e-0000000a", kEphemeralSession, "ethereal"));
  auto found = Reuse();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->cred.Handle, "a.e-0000000a");
  EXPECT_EQ(found->cred.IdentityClass, "ephemeral");
  EXPECT_EQ(ephemeralReadCred(found->path)->IdentityClass, "ephemeral");  // upgraded in place
  EXPECT_EQ(Bound(), "a.e-0000000a");
  EXPECT_EQ(Reuse()->cred.Handle, "a.e-0000000a");  // now by the binding

  ASSERT_FALSE(base::Unlink(store_ + "/a.e-0000000a.json"));
  ASSERT_FALSE(base::Unlink(store_ + "/b.e-0000000b.json"));
  Write(legacy_, Cred("c.e-0000000c", kEphemeralSession, "ethereal"));
  EXPECT_FALSE(Reuse(false));
  found = Reuse();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, store_ + "/c.e-0000000c.json");
  EXPECT_EQ(ephemeralReadCred(found->path)->IdentityClass, "ephemeral");
  EXPECT_EQ(ephemeralReadCred(legacy_ + "/c.e-0000000c.json")->IdentityClass, "ethereal");
  EXPECT_EQ(Bound(), "c.e-0000000c");
}

// An expiry within a week is pushed to 30 days out in the file; the run that
// refreshed hands back the record as it was.
TEST_F(EphemeralStoreTest, NearExpiryIsRefreshedInTheFileOnly) {
  FakeClock clock(base::ParseRFC3339("2030-01-01T00:00:00.25Z").value());
  ephemeralCred soon = Cred("a.e-0000000a");
  soon.ExpiresAt = "2030-01-07T00:00:00Z";
  ephemeralCred later = Cred("b.e-0000000b", "sess:other");
  later.ExpiresAt = "2030-01-09T00:00:00Z";
  Write(store_, soon);
  Write(store_, later);
  auto found = Reuse();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->cred.ExpiresAt, "2030-01-07T00:00:00Z");
  EXPECT_EQ(ephemeralReadCred(found->path)->ExpiresAt, "2030-01-31T00:00:00.250Z");
  ephemeralRefreshExpiry(store_ + "/b.e-0000000b.json", later);
  EXPECT_EQ(ephemeralReadCred(store_ + "/b.e-0000000b.json")->ExpiresAt, "2030-01-09T00:00:00Z");
}

TEST_F(EphemeralStoreTest, HardeningRefusesUnsafeDirectoriesAndPurgesExposedOnes) {
  std::string open = P("home/open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  for (const char* name : {"bind-x", "planted.json", ".ensure-x.lock", "keep.txt"}) {
    ASSERT_FALSE(WritePrivateFileAtomic(open + "/" + name, "x", 0600));
  }
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_FALSE(ephemeralHardenDir(open));
  EXPECT_EQ(Perm("home/open"), 0700u);
  EXPECT_EQ(List("home/open"), (std::vector<std::string>{".ensure-x.lock", "keep.txt"}));

  ASSERT_EQ(::symlink(open.c_str(), P("home/link").c_str()), 0);
  EXPECT_NE(ephemeralHardenDir(P("home/link")).Message().find("is a symlink; refusing to store secrets there"),
            std::string::npos);
  EXPECT_FALSE(ephemeralHardenExistingDir(P("home/absent")));
  EXPECT_FALSE(Exists("home/absent"));
  {
    base::ScopedOverride other(Geteuid, [] { return static_cast<uid_t>(::geteuid() + 1); });
    EXPECT_NE(ephemeralHardenDir(open).Message().find("is owned by another user"), std::string::npos);
  }
  ASSERT_FALSE(ephemeralVerifyWritable(open));
  EXPECT_EQ(List("home/open").size(), 2u);  // the probe is gone
}

// The Claude binding names the identity under Claude Code's own id too.
TEST_F(EphemeralStoreTest, ClaudeBinding) {
  SetEnv("CLAUDE_CODE_SESSION_ID", " claude-7 ");
  ephemeralArmClaudeBind(rewake_, "a.e-0000000a");
  EXPECT_EQ(base::ReadFile(rewake_ + "/bind-claude-7").value_or(""), "a.e-0000000a");
  UnsetEnv("CLAUDE_CODE_SESSION_ID");
  ephemeralArmClaudeBind(rewake_, "b.e-0000000b");
  EXPECT_EQ(List("home/rewake"), (std::vector<std::string>{"bind-claude-7"}));
}

class EphemeralLockTest : public EphemeralStoreTest {
 protected:
  std::string Lock() { return rewake_ + "/.ensure-" + ephemeralSanitizeKey(kEphemeralSession) + ".lock"; }
  void PutLock(const std::string& text) { ASSERT_FALSE(WritePrivateFileAtomic(Lock(), text, 0600)); }
  std::string LockText() { return base::ReadFile(Lock()).value_or("<none>"); }
  static std::string Secs(base::TimePoint t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }
};

TEST_F(EphemeralLockTest, StalenessOfALock) {
  FakeClock clock(std::chrono::system_clock::now());
  auto at = [&](int ago) { return Secs(clock.now() - std::chrono::seconds(ago)); };
  std::string me = std::to_string(::getpid());
  struct Case {
    std::string text;
    bool stale;
  };
  for (const Case& c : {Case{std::to_string(DeadPid()) + " " + at(0), true},  // a dead taker, however fresh
                        Case{me + " " + at(91), true},                       // a live one, untouched too long
                        Case{me + " " + at(89), false}, Case{me, false},     // mtime: just written
                        Case{"garbage", false}}) {
    PutLock(c.text);
    EXPECT_EQ(ephemeralLockStale(Lock()), c.stale) << c.text;
  }
  // The file's age is measured from its modification time, which the real
  // clock set (on a busy machine, seconds after the fake clock started).
  auto written = base::Lstat(Lock());
  ASSERT_TRUE(written);
  clock.Set(std::chrono::time_point_cast<base::TimePoint::duration>(written->mtime) + std::chrono::seconds(91));
  EXPECT_TRUE(ephemeralLockStale(Lock())) << "garbage falls back to the file's age";
  ASSERT_FALSE(base::Unlink(Lock()));
  EXPECT_FALSE(ephemeralLockStale(Lock()));
  EXPECT_FALSE(ephemeralPidAlive(0));
  EXPECT_TRUE(ephemeralPidAlive(1));
}

TEST_F(EphemeralLockTest, TakeStealAndRelease) {
  PutLock(std::to_string(DeadPid()) + " " + Secs(std::chrono::system_clock::now()));
  int checks = 0;
  {
    // The lock's text holds the second it was taken: a still clock keeps
    // the comparison below off a second's edge.
    FakeClock still(std::chrono::system_clock::now());
    auto out = ephemeralAcquireLock(Lock(), [&] { return ++checks, std::optional<ephemeralFound>(); });
    ASSERT_TRUE(out.held);
    EXPECT_EQ(checks, 0) << "a dead taker's lock is stolen at once";
    EXPECT_EQ(LockText(), ephemeralLockText());
    // A live holder: the waiter hands out what the holder stored.
    auto waiter = ephemeralAcquireLock(Lock(), [&]() -> std::optional<ephemeralFound> {
      ++checks;
      return ephemeralFound{Cred("a.e-0000000a"), "p"};
    });
    EXPECT_FALSE(waiter.held);
    ASSERT_TRUE(waiter.reused);
    EXPECT_EQ(waiter.reused->cred.Handle, "a.e-0000000a");
  }
  EXPECT_FALSE(base::Lstat(Lock())) << "released with its holder";
  // A live holder that keeps its lock fresh and never stores anything: the
  // wait ends with neither after 90 s (of the clock).
  FakeClock clock(std::chrono::system_clock::now());
  PutLock("1 " + Secs(clock.now()));
  base::ScopedOverride sleep(base::Sleep, [&](std::chrono::nanoseconds) {
    clock.Advance(std::chrono::seconds(1));
    PutLock("1 " + Secs(clock.now()));
  });
  int waits = 0;
  auto timedOut = ephemeralAcquireLock(Lock(), [&] {
    ++waits;
    return std::optional<ephemeralFound>();
  });
  EXPECT_FALSE(timedOut.held);
  EXPECT_FALSE(timedOut.reused);
  EXPECT_GE(waits, 85);
}

// A holder whose mint runs past the stale age keeps its lock: its time is
// rewritten while it holds it, so a waiter goes on waiting and then reuses
// what the holder stored, instead of stealing and minting a second identity.
TEST_F(EphemeralLockTest, AHolderKeepsItsLockFreshPastTheStaleAge) {
  FakeClock clock(std::chrono::system_clock::now());
  auto held = ephemeralAcquireLock(Lock(), nullptr, std::chrono::milliseconds(0));  // refreshed by hand here
  ASSERT_TRUE(held.held);
  for (int i = 0; i < 4; ++i) {  // 120 s of minting, refreshed every 30 s
    clock.Advance(std::chrono::seconds(30));
    ASSERT_TRUE(held.held->Refresh());
  }
  EXPECT_EQ(LockText(), std::to_string(::getpid()) + " " + Secs(clock.now()));
  EXPECT_FALSE(ephemeralLockStale(Lock()));
  Write(store_, Cred("a.e-0000000a"));
  auto waiter = ephemeralAcquireLock(Lock(), [&] { return Reuse(); });
  EXPECT_FALSE(waiter.held);
  ASSERT_TRUE(waiter.reused);
  EXPECT_EQ(waiter.reused->cred.Handle, "a.e-0000000a");
  // Someone else's lock in its place is never overwritten.
  PutLock("1 " + Secs(clock.now()));
  EXPECT_FALSE(held.held->Refresh());
  EXPECT_EQ(LockText(), "1 " + Secs(clock.now()));
}

// The holder's own thread does the rewriting.
TEST_F(EphemeralLockTest, TheRefresherRewritesOnItsOwn) {
  FakeClock clock(std::chrono::system_clock::now());
  auto held = ephemeralAcquireLock(Lock(), nullptr, std::chrono::milliseconds(5));
  ASSERT_TRUE(held.held);
  clock.Advance(std::chrono::seconds(60));
  std::string want = std::to_string(::getpid()) + " " + Secs(clock.now());
  EXPECT_TRUE(WaitUntil([&] { return LockText() == want; })) << LockText();
}

// Two stealers race: between the second one's check and its rename, the
// first has already replaced the stale lock with its own. The second finds
// a fresh lock in the file it moved and links it back.
TEST_F(EphemeralLockTest, TheFirstStealersLockSurvivesASecondStealer) {
  PutLock(std::to_string(DeadPid()) + " 1");
  std::string first = "1 " + Secs(std::chrono::system_clock::now());
  bool raced = false;
  auto real = RenameFile.Swap(nullptr);
  RenameFile.Swap([&](const std::string& from, const std::string& to) {
    if (from == Lock() && !raced) {
      raced = true;
      EXPECT_FALSE(real(Lock(), Lock() + ".first"));  // the first stealer's rename
      EXPECT_FALSE(base::Unlink(Lock() + ".first"));
      EXPECT_FALSE(WritePrivateFileAtomic(Lock(), first, 0600));
    }
    return real(from, to);
  });
  auto out = ephemeralAcquireLock(Lock(), [] { return std::optional<ephemeralFound>(ephemeralFound{}); });
  RenameFile.Swap(real);
  EXPECT_TRUE(raced);
  EXPECT_FALSE(out.held);
  EXPECT_TRUE(out.reused);
  EXPECT_EQ(LockText(), first);
  EXPECT_EQ(List("home/rewake"), (std::vector<std::string>{Lock().substr(rewake_.size() + 1)}));
}

}  // namespace
}  // namespace pellmorbus::testing
