// A home whose daemon cannot start, as a user meets it: the real program
// (the copy whose systemctl is the test's stand-in user manager, which runs
// the units' daemons as systemd does and starts a daemon that ended again
// after RestartSec=), a user whose home folder path is as long as a real
// one's, and two saved accounts signed in at the fake service on loopback
// (alice, the default home, and bob, whose home must stay as it was). Then
// the same home installed and its store damaged under its daemon, in the
// ways a disk, a restore or a person damages one.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/user_manager_program_fixture.h"
#include "internal/base/exec.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorsupervisor/state.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "pellmor_testing_tools.h"

namespace pellmor::cmd::testing {

using pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::ReadFileOrEmpty;
using pellmorbus::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

inline constexpr std::chrono::seconds kUnstartableWait{15};

class UnstartableDaemonProgramTest : public UserManagerProgramTest {
 protected:
  void SetUp() override {
    UserManagerProgramTest::SetUp();
    if (HasFatalFailure()) return;
    home_ = user_ + "/.pellmor-io";
    socket_ = home_ + "/daemon.sock";
    unit_ = launchdLabelForHome(home_) + ".service";
  }
  // extra: more NAME=value entries every unit starts with.
  void StartManager(std::vector<std::string> extra = {}) {
    UserManagerProgramTest::StartManager(std::move(extra));
    // RestartSec=5 as 0.5 s: the loop of restarts shows within a test.
    manager_->SetRestartScale(0.1);
  }
  // A supervised `bus install` of alice's home whose daemon exits before it
  // is ready: it ends soon after the exit, with the daemon's own error, then
  // what was left of the home (`left`) and the next step to its end.
  void ExpectSupervisedInstallFails(const std::string& left) {
    const auto began = std::chrono::steady_clock::now();
    ProgramOutcome failed = Run({"bus", "install"});
    EXPECT_LT(std::chrono::steady_clock::now() - began, kUnstartableWait) << "waited past the daemon's exit";
    EXPECT_EQ(failed.code, 1) << failed.out;
    EXPECT_THAT(failed.err, HasSubstr("supervised daemon exited before it became healthy (last state: "
                                      "exited_before_ready"));
    EXPECT_THAT(failed.err, HasSubstr("; the daemon's last error: daemon log " + home_ + "/logs/pellmord.jsonl " +
                                      kCause + " (from " + home_ + "/logs/pellmord.err.log); " + left));
  }
  // alice (the default home) and bob (a second account on the same origin,
  // with a home of its own), alice selected.
  void SignInTwoAccounts() {
    ProgramOutcome a = Login(aliceID_);
    ASSERT_EQ(a.code, 0) << a.out << a.err;
    ProgramOutcome b = Login(bobID_);
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    auto list = pellmorbus::ListPrincipals();
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->principals.size(), 2u);
    for (const auto& p : list->principals) {
      if (p.Account == "alice") {
        ASSERT_EQ(p.Home, home_);
        ProgramOutcome sw = Run({"auth", "switch", p.Name});
        ASSERT_EQ(sw.code, 0) << sw.err;
      } else {
        bobHome_ = p.Home;
      }
    }
    ASSERT_FALSE(bobHome_.empty());
    ASSERT_NE(bobHome_, home_);
  }
  // The daemon refuses its start: its structured log is a symbolic link
  // (put in the place of the log a running daemon writes).
  void BreakTheDaemonsLog() {
    ASSERT_FALSE(base::MkdirAll(home_ + "/logs", 0700));
    ASSERT_FALSE(base::RemoveAll(home_ + "/logs/pellmord.jsonl"));
    Put("elsewhere.log", "");
    ASSERT_FALSE(base::Symlink(P("elsewhere.log"), home_ + "/logs/pellmord.jsonl"));
  }
  void MendTheDaemonsLog() { ASSERT_FALSE(base::Unlink(home_ + "/logs/pellmord.jsonl")); }
  std::string UnitPath() { return user_ + "/.config/systemd/user/" + unit_; }
  std::string IsActive() { return std::string(base::TrimSpace(manager_->Systemctl({"--user", "is-active", unit_}).output)); }
  // Nothing runs the daemon and nothing will start it again: no process,
  // no restart pending.
  void ExpectNoLoop() {
    EXPECT_LE(manager_->MainPID(unit_), 0);
    EXPECT_THAT(IsActive(), Not(::testing::AnyOf("active", "activating"))) << "the manager starts the daemon again";
  }
  // The supervisor's state of a home; nothing when it holds none.
  std::optional<pellmorsupervisor::HomeState> SupervisedState(const std::string& home) {
    auto st = pellmorsupervisor::ReadHomeState(pellmorsupervisor::GenerationPath(home));
    if (!st) return std::nullopt;
    return *st;
  }
  // The process id the home's daemon wrote; -1 when none.
  pid_t DaemonPID(const std::string& home) {
    const std::string text(base::TrimSpace(ReadFileOrEmpty(home + "/daemon.pid")));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }
  pellmorbus::CodexListenDrainStatus Drain() {
    auto st = pellmorbus::CodexListenDrainStateAtPath(base::Background(), HomePaths());
    return st ? *st : pellmorbus::CodexListenDrainStatus{};
  }
  const std::string kCause = "must not be a symlink";
  const std::string kDisabledText =
      ". The service was stopped and disabled, so that nothing starts the daemon again, neither now nor at your "
      "next login; its unit ";

  std::string unit_, bobHome_;
};

// How the installed home's store is damaged: its bytes overwritten (a stray
// write, a disk fault), its mode 000 (the test runs as a plain user, whom
// that mode keeps out), every read of it failing with EIO (a failing disk,
// through a preloaded library), or a named pipe in its place.
// Or one page of it overwritten (the messages table's root page, as a bad
// sector does), every other page as it was, which the daemon's start
// could read past.
enum class StoreDamage { kNotADatabase, kClosed, kIOError, kFifo, kBadPage };

struct DamagedStoreCase {
  const char* name;
  StoreDamage damage;
  bool supervised;
  friend void PrintTo(const DamagedStoreCase& c, std::ostream* os) { *os << c.name; }
};

// How long a test watches for a start that must not come: four of the
// manager's scaled RestartSec=5 (the long watch of 15 s is
// bench/damaged_store_bench.cpp).
inline constexpr std::chrono::seconds kNoStartWatch{2};

// What a write, a move or a change of mode changes of a file.
inline std::string FileIdentity(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) return "missing: " + st.error().Message();
  return "inode " + std::to_string(st->ino) + " size " + std::to_string(st->size) + " mode " +
         std::to_string(st->Perm()) + " mtime " + std::to_string(st->mtime.time_since_epoch().count()) + " ctime " +
         std::to_string(st->ctime.time_since_epoch().count());
}

// The command a text quotes between backquotes after lead.
inline std::string QuotedCommandAfter(const std::string& text, const std::string& lead) {
  const size_t at = text.find(lead);
  if (at == std::string::npos) return "";
  const size_t open = text.find('`', at + lead.size());
  const size_t close = open == std::string::npos ? open : text.find('`', open + 1);
  return close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

class DamagedStoreProgramTest : public UnstartableDaemonProgramTest {
 protected:
  // alice's home installed and answering (bob signed in too), then its
  // store damaged under its daemon and the daemon killed: its manager, or
  // the supervisor, starts it again and again, and every start ends at the
  // store.
  void InstallThenDamageTheStore(const DamagedStoreCase& c) {
    supervised_ = c.supervised;
    damage_ = c.damage;
    if (supervised_) SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
    std::vector<std::string> extra;
    if (supervised_) extra.push_back("PELLMOR_IO_DEV_SUPERVISOR_STABILITY_MS=500");
    if (c.damage == StoreDamage::kIOError) {
      // Every program of the test, the daemons too, reads the disk through
      // the library, which fails the store's reads once the disk fails.
      auto real = base::Realpath(user_);
      ASSERT_TRUE(real) << real.error().Message();
      failingDisk_ = P("disk-failing");
      for (const std::string& e : {"LD_PRELOAD=" + std::string(PELLMOR_TEST_EIO_SHIM),
                                   "PELLMOR_TEST_EIO_PATH=" + *real + "/.pellmor-io/bus/history.sqlite",
                                   "PELLMOR_TEST_EIO_WHEN=" + failingDisk_}) {
        extra.push_back(e);
        const size_t eq = e.find('=');
        SetEnv(e.substr(0, eq), e.substr(eq + 1));
      }
    }
    ASSERT_NO_FATAL_FAILURE(InstallTheHome(extra));
    const pid_t ran = DaemonPID(home_);
    ASSERT_GT(ran, 0);
    const int before = DaemonStarts();
    if (c.damage == StoreDamage::kBadPage) {
      // Every page it committed in the file itself, and the -wal empty.
      auto db = base::sqlite::Database::Open(store_, {.create = false});
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_TRUE(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
      ASSERT_FALSE(db->Close());
    }
    // Held while the file is damaged: its connection writes no page back.
    ASSERT_EQ(::kill(ran, SIGSTOP), 0);
    if (c.damage == StoreDamage::kBadPage) {
      const int64_t root = RootPageOf(store_, "messages");
      ASSERT_GT(root, 1);
      auto fd = base::Open(store_, O_WRONLY, 0);
      ASSERT_TRUE(fd) << fd.error().Message();
      const std::string junk(4096, '\x5a');
      ASSERT_EQ(::pwrite(fd->get(), junk.data(), junk.size(), static_cast<off_t>((root - 1) * 4096)), 4096);
      cause_ = "sqlite quick_check: database disk image is malformed (" + FirstComplaintOf(store_) + ")";
    } else if (c.damage == StoreDamage::kClosed) {
      ASSERT_EQ(::chmod(store_.c_str(), 0), 0);
      cause_ = "permission denied";
    } else if (c.damage == StoreDamage::kIOError) {
      // Without the daemon's -wal, which the store's look would read first.
      for (const char* suffix : {"-wal", "-shm"}) {
        ASSERT_FALSE(base::RemoveAll(store_ + suffix));
      }
      Put("disk-failing", "");
      cause_ = "sqlite open: disk I/O error";
    } else if (c.damage == StoreDamage::kFifo) {
      ASSERT_FALSE(base::Unlink(store_));
      ASSERT_EQ(::mkfifo(store_.c_str(), 0600), 0);
      cause_ = "it is a named pipe, not a regular file";
    } else {
      std::string junk(8192, '\0');
      uint32_t x = 2463534242u;
      for (char& b : junk) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<char>(x);
      }
      auto fd = base::Open(store_, O_WRONLY | O_TRUNC, 0);
      ASSERT_TRUE(fd) << fd.error().Message();
      ASSERT_FALSE(base::WriteAll(fd->get(), junk));
      cause_ = "sqlite step: file is not a database";
    }
    ASSERT_EQ(::kill(ran, SIGKILL), 0);
    if (supervised_) {
      ASSERT_TRUE(WaitUntil([&] {
        auto st = SupervisedState(home_);
        return st && st->FailureCount > before && st->LastOutcome.starts_with("exited_before_ready");
      }, kUnstartableWait)) << "the supervisor did not start the daemon again";
    } else {
      ASSERT_TRUE(manager_->WaitStarts(unit_, before + 3, kUnstartableWait)) << "no restart loop";
    }
    ASSERT_FALSE(daemonSocketLive(HomePaths()));
    cause_ = "the Pellmor store " + store_ + " cannot be opened: " + cause_;
    identity_ = FileIdentity(store_);
    if (damage_ != StoreDamage::kFifo) bytes_ = ReadFileOrEmpty(store_);
  }
  // The root page of a table, read from a copy of the store's file.
  int64_t RootPageOf(const std::string& path, const std::string& table) {
    auto db = CopyOf(path);
    if (!db) return -1;
    auto st = db->Query("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
    if (!st || !st->Step().value_or(false)) return -1;
    return st->Int64(0);
  }
  // SQLite's first complaint of a check of every page, on one line, as the
  // store's look words it.
  std::string FirstComplaintOf(const std::string& path) {
    auto db = CopyOf(path);
    if (!db) return "";
    auto st = db->Query("PRAGMA quick_check(1)");
    if (!st || !st->Step().value_or(false)) return "";
    std::string said = st->Text(0);
    for (char& c : said) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return said.size() > 240 ? said.substr(0, 240) + "..." : said;
  }
  std::optional<base::sqlite::Database> CopyOf(const std::string& path) {
    const std::string copy = P("copy-" + std::to_string(++copies_) + ".sqlite");
    if (base::WriteNewFileAndRename(copy + ".tmp", copy, ReadFileOrEmpty(path), 0600)) return std::nullopt;
    auto db = base::sqlite::Database::Open(copy, {.create = false});
    if (!db) return std::nullopt;
    return std::move(*db);
  }

  // The user manager started (its units with extra in their environment),
  // both accounts signed in, and alice's home installed with its daemon
  // answering; store_ is its store.
  void InstallTheHome(std::vector<std::string> extra = {}) {
    StartManager(std::move(extra));
    ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
    ProgramOutcome installed = Run({"bus", "install"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }, kUnstartableWait));
    store_ = HomePaths().History;
  }
  // The failing disk reads again (it was replaced, say), before the mend
  // is typed: the new store the mend makes room for is read from it.
  void MendTheDisk() {
    if (failingDisk_.empty()) return;
    ASSERT_FALSE(base::Unlink(failingDisk_));
  }
  // The daemon's starts so far: the manager's count of the unit's, or the
  // supervisor's count of its daemon's failures (every start fails).
  int DaemonStarts() {
    if (!supervised_) return manager_->Starts(unit_);
    auto st = SupervisedState(home_);
    return st ? static_cast<int>(st->FailureCount) : 0;
  }
  // Whether the daemon is started again within bound (checked on the
  // manager's start record, or on the supervisor's state file).
  bool StartedWithin(std::chrono::milliseconds bound) {
    const int now = DaemonStarts();
    if (!supervised_) return manager_->WaitStarts(unit_, now + 1, bound);
    return WaitUntil([&] { return DaemonStarts() > now; }, bound);
  }
  // The daemon runs no more, and the next start of whatever starts it (a
  // login, the supervisor's own start) starts it neither: the unit is
  // disabled, or the supervisor keeps the home stopped.
  void ExpectStoppedForGood() {
    if (supervised_) {
      auto st = SupervisedState(home_);
      ASSERT_TRUE(st) << "the supervisor dropped the home";
      EXPECT_EQ(st->Desired, "stopped") << st->LastOutcome;
    } else {
      ExpectNoLoop();
      EXPECT_FALSE(manager_->Enabled(unit_)) << "the next login starts it again";
    }
  }
  void ExpectStoreAsItWas() {
    EXPECT_EQ(FileIdentity(store_), identity_) << "the store was written, moved or its mode changed";
    if (damage_ == StoreDamage::kFifo) return;  // reading a pipe waits for a writer
    EXPECT_TRUE(ReadFileOrEmpty(store_) == bytes_) << "the store's bytes changed";
  }
  // Types the command quoted after lead in text in /bin/sh, as printed.
  void Type(const std::string& text, const std::string& lead) {
    const std::string line = QuotedCommandAfter(text, lead);
    ASSERT_FALSE(line.empty()) << "no command after \"" << lead << "\" in " << text;
    base::Command sh;
    sh.argv = {"/bin/sh", "-c", line};
    base::CommandResult r = base::RunCommand(base::Background(), sh);
    ASSERT_FALSE(r.err) << line << ": " << r.err.Message() << r.stderr_data;
  }

  bool supervised_ = false;
  StoreDamage damage_ = StoreDamage::kNotADatabase;
  std::string store_, cause_, identity_, bytes_, failingDisk_;
  int copies_ = 0;
};

}  // namespace pellmor::cmd::testing
