// The files of a home's library sync damaged, run as the real program
// against the fake service on loopback, with a HOME of realistic length and
// a second saved account: a FIFO in place of config.json or
// credentials.json never holds a command or the daemon; a damaged
// library.sqlite or config.json is named with its error and a mend that
// works when typed; sign-in checks before it asks for a device code;
// sign-out and uninstall keep the damaged file and go on.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "cmd/pellmor/service/definitions.h"
#include "internal/base/dir.h"
#include "internal/base/exec.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::ReadFileOrEmpty;
using pellmorbus::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

const std::map<std::string, std::string> kDamagedNoV2{{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}};
// Far longer than any of these commands takes; a command still running
// then waits on a file.
constexpr std::chrono::seconds kDamagedReturnBound{10};

// Bytes that are no JSON and no SQLite file, the same at every run.
std::string DamagedBytes(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (char& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<char>(x | 0x80);
  }
  return out;
}

// The command a text quotes between backquotes after lead.
std::string DamagedMendAfter(const std::string& text, const std::string& lead) {
  const size_t at = text.find(lead);
  if (at == std::string::npos) return "";
  const size_t open = text.find('`', at + lead.size());
  const size_t close = open == std::string::npos ? open : text.find('`', open + 1);
  return close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

class SyncDamagedFilesProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    if (HasFatalFailure()) return;
    auto& lib = svc_->Library();
    key_ = "pmlsk2." + alice_ + ".key_1.damaged-files-secret";
    lib.AddKey(key_, alice_, "key_1", "My library");
    lib.PutDocument({.Slug = "notes", .Title = "Notes", .History = {"# Notes\n"}});
    lib.PutRow({.VisibleInstanceID = "vi_notes", .Section = "team-wiki", .Name = "Notes", .DocSlug = "notes"});
    std::vector<pellmorbus::Principal> accounts = SignInTwoAccountsUnderALongHome();
    ASSERT_EQ(accounts.size(), 2u);
    // alice selected, whose key the library knows; bob beside her.
    for (const pellmorbus::Principal& p : accounts) {
      if (p.AccountID == alice_) {
        alice_home_ = p.Home;
        ProgramOutcome sw = Run({"auth", "switch", p.Name});
        ASSERT_EQ(sw.code, 0) << sw.err;
      } else {
        bob_ = p.Name;
      }
    }
    ASSERT_FALSE(alice_home_.empty());
    ASSERT_FALSE(bob_.empty());
    // The daemon of the selected account is alice's.
    home_ = alice_home_;
    socket_ = home_ + "/daemon.sock";
    ProgramOutcome in = RunWithInput({"sync", "login", "--api-key-stdin", "--root", P("docs")}, key_ + "\n",
                                     kDamagedNoV2);
    ASSERT_EQ(in.code, 0) << in.err;
    ProgramOutcome once = Sync({"once"});
    ASSERT_EQ(once.code, 0) << once.err;
    ASSERT_FALSE(ReadFileOrEmpty(P("docs/Team Wiki/Notes.md")).empty());
    sync_ = alice_home_ + "/sync";
  }
  ProgramOutcome Sync(std::vector<std::string> args) {
    args.insert(args.begin(), "sync");
    return Run(args, Env(kDamagedNoV2));
  }
  // The program, ended with a test failure when it has not returned within
  // kDamagedReturnBound (it waits on a file).
  ProgramOutcome RunBounded(const std::vector<std::string>& args) {
    pid_t pid = Spawn(args, "bounded", Env(kDamagedNoV2));
    EXPECT_GT(pid, 0);
    if (pid <= 0) return {};
    const bool ended = WaitUntil([&] { return pellmorbus::testing::ChildHasExited(pid); }, kDamagedReturnBound);
    if (!ended) {
      ADD_FAILURE() << ::testing::PrintToString(args) << " did not return";
      ::kill(pid, SIGKILL);
    }
    return Wait(pid, "bounded");
  }
  // Sends SIGTERM to the daemon; whether it ended within kDamagedReturnBound (it is
  // killed when it did not).
  bool DaemonEndsOnSigterm() {
    const pid_t pid = daemon_;
    daemon_ = -1;
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    const bool ended = WaitUntil([&] { return pellmorbus::testing::ChildHasExited(pid); }, kDamagedReturnBound);
    if (!ended) ::kill(pid, SIGKILL);
    (void)Wait(pid, "daemon");
    return ended;
  }
  // Types the command quoted after lead in text in /bin/sh, as printed.
  void Type(const std::string& text, const std::string& lead) {
    const std::string line = DamagedMendAfter(text, lead);
    ASSERT_FALSE(line.empty()) << "no command after \"" << lead << "\" in " << text;
    base::Command sh;
    sh.argv = {"/bin/sh", "-c", line};
    base::CommandResult r = base::RunCommand(base::Background(), sh);
    ASSERT_FALSE(r.err) << line << ": " << r.err.Message() << r.stderr_data;
  }
  void Damage(const std::string& file, size_t size) {
    auto fd = base::Open(file, O_WRONLY | O_TRUNC, 0);
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_FALSE(base::WriteAll(fd->get(), DamagedBytes(size)));
  }
  // The state's bytes overwritten, with those of its -wal when one is there
  // (which would otherwise still give SQLite the first page).
  void DamageState(const std::string& state) {
    ASSERT_NO_FATAL_FAILURE(Damage(state, 8192));
    if (base::Lstat(state + "-wal")) {
      ASSERT_NO_FATAL_FAILURE(Damage(state + "-wal", 4096));
    }
  }
  // <XDG_CONFIG_HOME>/systemd/user/<label>.service of alice's home.
  std::string HomeUnit() {
    const std::string dir = base::Getenv("XDG_CONFIG_HOME") + "/systemd/user";
    EXPECT_FALSE(base::MkdirAll(dir, 0700));
    return dir + "/" + launchdLabelForHome(alice_home_) + ".service";
  }
  // The second account is left alone: its own sync status answers.
  void ExpectBobAnswers() {
    ProgramOutcome bob = RunBounded({"--account", bob_, "sync", "status"});
    EXPECT_EQ(bob.code, 0) << bob.err;
    EXPECT_THAT(bob.out, HasSubstr("Library sync is not configured."));
  }

  std::string key_, alice_home_, bob_, sync_;
};

// ---- A FIFO in place of a sync file ----

class SyncFifoProgramTest : public SyncDamagedFilesProgramTest,
                            public ::testing::WithParamInterface<const char*> {};

// Every command that reads the file returns at once and names it, the
// daemon started over it answers and ends on SIGTERM, and the FIFO stays.
TEST_P(SyncFifoProgramTest, NoCommandAndNoDaemonWaitsOnIt) {
  const std::string file = GetParam();
  // The unit this home's service would have: no service is installed, so
  // a reader of it is all that can meet it.
  const bool unit = file == "unit";
  const std::string fifo = unit ? HomeUnit() : sync_ + "/" + file;
  if (!unit) {
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
  }
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // sync status reads no credentials, and needs none; a service unit is
  // no sync file.
  const bool config = file == "config.json";
  const std::string named = fifo + " cannot be used: read " + fifo + ": not a regular file";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"sync", "status"}, {"sync", "once"}, {"sync", "once"}, {"doctor"}, {"doctor", "--fix"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramOutcome o = RunBounded(args);
    if (!unit && (config || args[0] != "sync" || args[1] != "status")) {
      EXPECT_THAT(o.out + o.err, HasSubstr(named));
    }
    if (unit && args[0] == "doctor") {
      EXPECT_THAT(o.out, HasSubstr("the service definition " + fifo + " is not a regular file"));
    }
  }
  ExpectBobAnswers();

  StartDaemon(Env(kDamagedNoV2));
  ProgramOutcome status = RunBounded({"status", "--no-color"});
  if (!unit) {
    EXPECT_THAT(status.out, HasSubstr(fifo + " cannot be used"));
  }
  EXPECT_TRUE(DaemonEndsOnSigterm()) << "the daemon did not end on SIGTERM";

  // The account goes; a config it could not read is named.
  ProgramOutcome removed = RunBounded({"uninstall", "--yes"});
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  if (config) {
    EXPECT_THAT(removed.out, HasSubstr(named));
  }
  EXPECT_FALSE(base::Lstat(alice_home_ + "/bus")) << "the account was not removed";
}

INSTANTIATE_TEST_SUITE_P(Files, SyncFifoProgramTest, ::testing::Values("config.json", "credentials.json", "unit"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

// ---- A damaged library.sqlite ----

// sync status, status and doctor name the state, its error and the mend;
// sync once fails naming the same, twice, and a sign-in after sign-out
// checks it before it asks for a device code; the mend typed as printed,
// the next pass makes a new state and takes the mirror back.
// The state wholly overwritten, or one page of it (the root page of one of
// its tables, as a bad sector does: the header and the schema still read).
class SyncDamagedStateProgramTest : public SyncDamagedFilesProgramTest,
                                    public ::testing::WithParamInterface<const char*> {
 protected:
  void DamageOnePage(const std::string& state) {
    {
      auto db = base::sqlite::Database::Open(state, {.create = false});
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_TRUE(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
      auto st = db->Query("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND rootpage > 1 ORDER BY rootpage");
      ASSERT_TRUE(st && st->Step().value_or(false));
      const int64_t root = st->Int64(0);
      st = std::unexpected(base::Error());
      ASSERT_FALSE(db->Close());
      auto fd = base::Open(state, O_WRONLY, 0);
      ASSERT_TRUE(fd) << fd.error().Message();
      const std::string junk = DamagedBytes(4096);
      ASSERT_EQ(::pwrite(fd->get(), junk.data(), junk.size(), static_cast<off_t>((root - 1) * 4096)), 4096);
    }
    auto header = base::sqlite::Database::Open(state, {.create = false, .read_only = true});
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->Exec("SELECT COUNT(*) FROM sqlite_master")) << "more than one page was damaged";
    ASSERT_FALSE(header->Close());
  }
};

TEST_P(SyncDamagedStateProgramTest, ADamagedStateIsNamedAndItsMendWorks) {
  // Damaged while nothing held it open, then the daemon started over it.
  const std::string state = sync_ + "/library.sqlite";
  if (std::string(GetParam()) == "OnePage") {
    ASSERT_NO_FATAL_FAILURE(DamageOnePage(state));
  } else {
    ASSERT_NO_FATAL_FAILURE(DamageState(state));
  }
  StartDaemon(Env(kDamagedNoV2));
  const std::string bytes = ReadFileOrEmpty(state);
  const std::string named = "the library sync state " + state + " cannot be opened: ";

  ProgramOutcome status = RunBounded({"sync", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("stateError: " + named));
  EXPECT_THAT(RunBounded({"sync", "status", "--json"}).Out().value("stateError", ""), HasSubstr(named));
  EXPECT_THAT(RunBounded({"status", "--no-color"}).out, HasSubstr(named));
  EXPECT_THAT(RunBounded({"doctor"}).out, HasSubstr(named));
  EXPECT_THAT(RunBounded({"bus", "status"}).Out()["sync_problems"][0].get<std::string>(), HasSubstr(named));
  std::string refusal;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ProgramOutcome once = RunBounded({"sync", "once"});
    EXPECT_EQ(once.code, 1);
    EXPECT_THAT(once.err, HasSubstr(named + "sqlite"));
    refusal = once.err;
  }
  EXPECT_TRUE(ReadFileOrEmpty(state) == bytes) << "the state was written";
  ExpectBobAnswers();

  // Signed out, a sign-in names it before it asks for a device code.
  ProgramOutcome out = Sync({"logout", "--yes"});
  ASSERT_EQ(out.code, 0) << out.err;
  const size_t codes = Count("/auth/library-sync/device-codes");
  ProgramOutcome in = RunBounded({"sync", "login"});
  EXPECT_EQ(in.code, 1);
  EXPECT_THAT(in.err, HasSubstr(named));
  EXPECT_EQ(Count("/auth/library-sync/device-codes"), codes) << "a device code was asked for";
  EXPECT_TRUE(ReadFileOrEmpty(state) == bytes) << "the state was written";

  ASSERT_NO_FATAL_FAILURE(Type(refusal, "move it aside, where it stays for a restore"));
  EXPECT_TRUE(ReadFileOrEmpty(state + ".damaged") == bytes) << "the damaged state was not kept";
  ProgramOutcome back = RunWithInput({"sync", "login", "--api-key-stdin", "--root", P("docs")}, key_ + "\n",
                                     kDamagedNoV2);
  ASSERT_EQ(back.code, 0) << back.err;
  ProgramOutcome again = Sync({"once"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(RunBounded({"sync", "status"}).out, Not(HasSubstr("stateError")));
  EXPECT_FALSE(RunBounded({"bus", "status"}).Out().contains("sync_problems"));
}

INSTANTIATE_TEST_SUITE_P(States, SyncDamagedStateProgramTest, ::testing::Values("Overwritten", "OnePage"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// uninstall keeps the damaged state outside the home, names it, and goes
// on to remove the account.
TEST_F(SyncDamagedFilesProgramTest, AnUninstallKeepsADamagedStateAndGoesOn) {
  const std::string state = sync_ + "/library.sqlite";
  ASSERT_NO_FATAL_FAILURE(DamageState(state));
  const std::string bytes = ReadFileOrEmpty(state);
  ProgramOutcome removed = RunBounded({"uninstall", "--yes"});
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  nlohmann::json kept;
  for (const nlohmann::json& a : removed.Out().value("actions", nlohmann::json::array())) {
    if (a.value("name", "") == "retain_recovery_stores") kept = a;
  }
  ASSERT_FALSE(kept.is_null()) << removed.out;
  EXPECT_THAT(kept.value("error", ""), HasSubstr("the library sync state " + state + " cannot be opened: "));
  ASSERT_EQ(kept["paths"].size(), 1u) << kept;
  EXPECT_TRUE(ReadFileOrEmpty(kept["paths"][0].get<std::string>() + "/library.sqlite") == bytes)
      << "the damaged state was not kept";
  EXPECT_FALSE(base::Lstat(alice_home_ + "/bus")) << "the account was not removed";
}

// ---- A damaged config.json ----

// Every sync command names the file, its error and the mend; sign-in checks
// it before it asks for a device code; sign-out signs out and keeps it;
// typed as printed, the mend lets the sign-in through.
TEST_F(SyncDamagedFilesProgramTest, ADamagedConfigIsNamedAndKept) {
  const std::string config = sync_ + "/config.json";
  ASSERT_NO_FATAL_FAILURE(Damage(config, 64));
  const std::string bytes = ReadFileOrEmpty(config);
  const std::string named = "the library sync config " + config + " cannot be used: ";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"sync", "status"}, {"sync", "once"}, {"sync", "enable"}, {"sync", "login"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const size_t codes = Count("/auth/library-sync/device-codes");
    ProgramOutcome o = RunBounded(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr(named));
    EXPECT_EQ(Count("/auth/library-sync/device-codes"), codes) << "a device code was asked for";
  }
  EXPECT_THAT(RunBounded({"doctor"}).out, HasSubstr(named));
  EXPECT_THAT(RunBounded({"bus", "status"}).Out()["sync_problems"][0].get<std::string>(), HasSubstr(named));
  ExpectBobAnswers();

  std::string logout;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ProgramOutcome out = RunBounded({"sync", "logout", "--yes"});
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_THAT(out.err, HasSubstr("pellmor: kept " + config + ", which cannot be used"));
    EXPECT_EQ(out.Out()["kept"][0]["path"], config) << out.out;
    logout = out.err;
  }
  EXPECT_FALSE(base::Lstat(sync_ + "/credentials.json")) << "not signed out";
  EXPECT_TRUE(ReadFileOrEmpty(config) == bytes) << "the config was written";

  ASSERT_NO_FATAL_FAILURE(Type(logout, "move it aside, where it stays for a look, then sign in again: "));
  EXPECT_TRUE(ReadFileOrEmpty(config + ".damaged") == bytes) << "the damaged config was not kept";
  ProgramOutcome back = RunWithInput({"sync", "login", "--api-key-stdin", "--root", P("docs")}, key_ + "\n",
                                     kDamagedNoV2);
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(Sync({"once"}).code, 0);
}

// uninstall plans and removes the account over a damaged config, naming it.
TEST_F(SyncDamagedFilesProgramTest, AnUninstallGoesOnOverADamagedConfig) {
  const std::string config = sync_ + "/config.json";
  ASSERT_NO_FATAL_FAILURE(Damage(config, 64));
  ProgramOutcome plan = RunBounded({"uninstall"});
  EXPECT_THAT(plan.out, HasSubstr("the library sync config " + config + " cannot be used: ")) << plan.err;
  ProgramOutcome removed = RunBounded({"uninstall", "--yes"});
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("the library sync config " + config + " cannot be used: "));
  EXPECT_FALSE(base::Lstat(alice_home_ + "/bus")) << "the account was not removed";
}

// ---- A damaged sync root marker ----

enum class MarkerDamage { kGarbage, kNotAnObject, kFifo, kFolder };

struct MarkerCase {
  const char* name;
  MarkerDamage damage;
  const char* cause;  // what the commands say is wrong with it
};

// The mirror signed in at "~/Pellmor Docs" (a name a shell must quote), its
// documents synced, and its marker damaged.
class SyncRootMarkerProgramTest : public SyncDamagedFilesProgramTest,
                                  public ::testing::WithParamInterface<MarkerCase> {
 protected:
  void SetUp() override {
    SyncDamagedFilesProgramTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Sync({"logout", "--yes"}).code, 0);
    root_ = base::Getenv("HOME") + "/Pellmor Docs";
    ProgramOutcome in =
        RunWithInput({"sync", "login", "--api-key-stdin", "--root", root_}, key_ + "\n", kDamagedNoV2);
    ASSERT_EQ(in.code, 0) << in.err;
    ProgramOutcome once = Sync({"once"});
    ASSERT_EQ(once.code, 0) << once.err;
    marker_ = root_ + "/.pellmor-sync-root.json";
    ASSERT_TRUE(base::Lstat(marker_));
    notes_ = ReadFileOrEmpty(root_ + "/Team Wiki/Notes.md");
    ASSERT_FALSE(notes_.empty());
  }
  void DamageMarker(MarkerDamage d) {
    ASSERT_EQ(::unlink(marker_.c_str()), 0);
    switch (d) {
      case MarkerDamage::kGarbage:
        Put(marker_, DamagedBytes(200));
        break;
      case MarkerDamage::kNotAnObject:
        Put(marker_, "[\"pellmor sync\"]\n");
        break;
      case MarkerDamage::kFifo:
        ASSERT_EQ(::mkfifo(marker_.c_str(), 0600), 0);
        break;
      case MarkerDamage::kFolder:
        ASSERT_EQ(::mkdir(marker_.c_str(), 0700), 0);
        Put(marker_ + "/kept", "what a person put here");
        break;
    }
  }
  static void Put(const std::string& path, const std::string& text) {
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_FALSE(base::WriteAll(fd->get(), text));
  }
  // What the root holds: each entry's path below it and kind.
  std::vector<std::string> Tree(const std::string& dir, const std::string& rel = "") {
    std::vector<std::string> out;
    auto entries = base::ReadDir(dir);
    if (!entries) return out;
    for (const base::DirEntry& e : *entries) {
      const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      out.push_back(path + (e.IsDir() ? "/" : ""));
      if (e.IsDir()) {
        std::vector<std::string> below = Tree(dir + "/" + e.name, path);
        out.insert(out.end(), below.begin(), below.end());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Runs a command as printed: its `pellmor` words through the program.
  ProgramOutcome RunPrinted(const std::string& line) {
    EXPECT_TRUE(line.starts_with("pellmor ")) << line;
    std::vector<std::string> words;
    for (std::string_view w : base::SplitString(std::string_view(line).substr(8), ' ')) {
      std::string word(w);
      if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') word = word.substr(1, word.size() - 2);
      words.push_back(word);
    }
    return RunBounded(words);
  }

  std::string root_, marker_, notes_;
};

// sync once refuses the root, naming the marker, what is wrong with it and
// the mend, each time, and writes nothing into the folder; sync status,
// status, bus status and doctor name the same while the daemon runs; the
// mend typed as printed in /bin/sh keeps the damaged marker beside, and the
// printed retry takes the mirror back, as does the next one, with every
// status clean. Nothing waits on a pipe; the other account is left alone.
TEST_P(SyncRootMarkerProgramTest, TheMarkerIsNamedWithAMendThatWorks) {
  const MarkerCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(DamageMarker(c.damage));
  const std::vector<std::string> before = Tree(root_);
  StartDaemon(Env(kDamagedNoV2));
  const std::string named = "the sync root marker " + marker_ + " cannot be used: " + c.cause;

  std::string refusal;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("sync once " + std::to_string(run));
    ProgramOutcome once = RunBounded({"sync", "once"});
    EXPECT_EQ(once.code, 1) << once.out;
    EXPECT_THAT(once.err, HasSubstr(named));
    EXPECT_THAT(once.err, HasSubstr("no sync pass writes into that folder"));
    refusal = once.err;
    EXPECT_EQ(Tree(root_), before) << "sync once wrote into a root it cannot trust";
  }
  EXPECT_EQ(ReadFileOrEmpty(root_ + "/Team Wiki/Notes.md"), notes_);

  ProgramOutcome status = RunBounded({"sync", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("rootMarkerError: " + named));
  EXPECT_THAT(RunBounded({"sync", "status", "--json"}).Out().value("rootMarkerError", ""), HasSubstr(named));
  ProgramOutcome box = RunBounded({"status", "--no-color"});
  EXPECT_THAT(box.out, HasSubstr("Library sync cannot use a file"));
  EXPECT_THAT(box.out, HasSubstr(named));
  EXPECT_THAT(box.out, Not(HasSubstr("You're ready")));
  EXPECT_THAT(RunBounded({"bus", "status"}).Out().value("sync_problems", nlohmann::json::array()).dump(),
              HasSubstr(named));
  ProgramOutcome doctor = RunBounded({"doctor"});
  nlohmann::json check;
  for (const nlohmann::json& k : doctor.Out().value("checks", nlohmann::json::array())) {
    if (k.value("name", "") == "library_sync") check = k;
  }
  EXPECT_EQ(check.value("status", ""), "error") << doctor.out;
  EXPECT_THAT(check.value("message", ""), HasSubstr(named));
  EXPECT_EQ(Tree(root_), before) << "a status wrote into the root";
  ExpectBobAnswers();

  ASSERT_NO_FATAL_FAILURE(Type(refusal, "move the marker aside, where it stays for a look"));
  const std::string retry = DamagedMendAfter(refusal, "then run ");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("retry " + std::to_string(run));
    ProgramOutcome again = RunPrinted(retry);
    EXPECT_EQ(again.code, 0) << retry << ": " << again.err;
  }
  auto kept = base::Lstat(marker_ + ".damaged");
  ASSERT_TRUE(kept) << "the damaged marker was not kept";
  EXPECT_EQ(kept->IsDir(), c.damage == MarkerDamage::kFolder);
  if (c.damage == MarkerDamage::kFolder) {
    EXPECT_EQ(ReadFileOrEmpty(marker_ + ".damaged/kept"), "what a person put here");
  }
  nlohmann::json marker = nlohmann::json::parse(ReadFileOrEmpty(marker_), nullptr, false);
  EXPECT_EQ(marker.value("managed_by", ""), "pellmor sync") << "no new marker was written";
  EXPECT_EQ(ReadFileOrEmpty(root_ + "/Team Wiki/Notes.md"), notes_);
  EXPECT_THAT(RunBounded({"sync", "status"}).out, Not(HasSubstr("rootMarkerError")));
  EXPECT_FALSE(RunBounded({"bus", "status"}).Out().contains("sync_problems"));
  EXPECT_THAT(RunBounded({"doctor"}).out, Not(HasSubstr(marker_)));
  ExpectBobAnswers();
}

INSTANTIATE_TEST_SUITE_P(
    Markers, SyncRootMarkerProgramTest,
    ::testing::Values(MarkerCase{"Garbage", MarkerDamage::kGarbage, "it is not JSON"},
                      MarkerCase{"NotAnObject", MarkerDamage::kNotAnObject, "it holds a JSON array, not an object"},
                      MarkerCase{"Fifo", MarkerDamage::kFifo, "it is not a regular file"},
                      MarkerCase{"Folder", MarkerDamage::kFolder, "a folder is in its place"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellmor::cmd
