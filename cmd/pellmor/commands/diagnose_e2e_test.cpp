// `pellmor diagnose` run as the real program: the bundle on disk, the
// prompt on standard input, and the upload to the fake service.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/health/diagnose.h"
#include "internal/testing/fake_service_diagnostics.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/program.h"
#include "internal/testing/tar_gz_members.h"
#include "pellmor_testing_tools.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ProgramOutcome;

using pellmorbus::testing::TarGzMembers;

class DiagnoseProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    diag_.emplace(*svc_);
  }
  // The one bundle written to the home's diagnostics directory.
  std::string OnlyBundle() {
    auto names = List("user/.pellmor-io/diagnostics");
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : P("user/.pellmor-io/diagnostics/" + names[0]);
  }
  std::optional<pellmorbus::testing::FakeDiagnostics> diag_;
};

TEST_F(DiagnoseProgramTest, NoUploadWritesTheBundleAndSaysSo) {
  ProgramOutcome o = Run({"diagnose", "--include-history", "--no-upload"}, Env());
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  std::string bundle = OnlyBundle();
  auto members = TarGzMembers(bundle);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].first, "system.json");
  auto info = nlohmann::json::parse(members[0].second);
  EXPECT_EQ(info["include_history"], true);
  EXPECT_EQ(info["store_initialized"], false);
  EXPECT_TRUE(Has(o.out, "Diagnostics bundle contents:\n  system.json  "));
  EXPECT_TRUE(Has(o.out, "\nBundle: " + bundle + " ("));
  EXPECT_TRUE(Has(o.out, "Warning: included history may contain message content. Credentials and control "
                         "capabilities are always excluded.\n"));
  EXPECT_TRUE(Has(o.out, "Skipping upload (--no-upload).\n"));
  EXPECT_EQ(Perm("user/.pellmor-io/diagnostics"), 0700u);
  EXPECT_EQ(diag_->Uploads().size(), 0u);
}

TEST_F(DiagnoseProgramTest, ArgumentErrorsComeBeforeAnyFile) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"diagnose", "--upload", "--no-upload"}, "--upload and --no-upload are mutually exclusive"},
           {{"diagnose", "extra", "--no-upload"}, "diagnose does not accept positional arguments"},
           {{"diagnose", "--no-upload", "--include-file", "missing.txt"}, "read include-file: "},
       }) {
    ProgramOutcome o = Run(c.args, Env());
    EXPECT_EQ(o.code, 1) << c.want;
    EXPECT_TRUE(Has(o.err, c.want)) << o.err;
    EXPECT_FALSE(Exists("user/.pellmor-io/diagnostics")) << c.want;
  }
  ProgramOutcome yes = Run({"diagnose", "--yes", "--no-upload"}, Env());
  EXPECT_EQ(yes.code, 0) << yes.err;
  EXPECT_TRUE(Has(yes.out, "Skipping upload (--no-upload)."));
  EXPECT_EQ(diag_->Uploads().size(), 0u);
}

TEST_F(DiagnoseProgramTest, ThePromptDecidesTheUpload) {
  for (const std::string& no : {std::string("\n"), std::string("n\n"), std::string("")}) {
    ProgramOutcome o = RunWithInput({"diagnose", "--output", P("b.tgz")}, no);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(Has(o.out, "\nSend this bundle to Pellmor support? [y/N] Not uploaded. Bundle kept at the path above.\n"))
        << o.out;
  }
  EXPECT_EQ(diag_->Uploads().size(), 0u);
  for (const std::string& yes : {std::string("Y\n"), std::string(" yes \n")}) {
    ProgramOutcome o = RunWithInput({"diagnose", "--output", P("b.tgz"), "--base-url", svc_->BaseURL() + "/"}, yes);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(Has(o.out, "Uploaded. Reference ID: diag_")) << o.out;
  }
  ASSERT_EQ(diag_->Uploads().size(), 2u);
  EXPECT_EQ(diag_->Uploads()[1].Body, Get("b.tgz"));
  EXPECT_FALSE(diag_->Uploads()[1].Header("Authorization"));
}

TEST_F(DiagnoseProgramTest, UploadFailuresKeepTheBundle) {
  svc_->ScriptAnswer("/api/diagnostics", {.Status = 413, .Body = "bundle too large\n"});
  // The default origin is the selected one (the fake, through the environment).
  ProgramOutcome o = Run({"diagnose", "--upload"}, Env());
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Has(o.err, "upload failed: server returned 413: bundle too large")) << o.err;
  EXPECT_FALSE(OnlyBundle().empty());
  svc_->ScriptAnswer("/api/diagnostics", {.Status = 200, .Body = "{}"});
  o = Run({"diagnose", "--yes", "--output", P("x.tgz")}, Env());
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Has(o.err, "upload failed: invalid server response: {}")) << o.err;
  EXPECT_TRUE(Exists("x.tgz"));
}

TEST_F(DiagnoseProgramTest, HistorySnapshotWhileTheDaemonHoldsTheStore) {
  InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}});
  StartDaemon(Env());
  ProgramOutcome o = Run({"diagnose", "--include-history", "--no-upload", "--output", P("h.tgz")}, Env());
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  auto members = TarGzMembers(P("h.tgz"));
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.first);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "logs/pellmord.jsonl");
  EXPECT_EQ(names[names.size() - 2], "bus/history.sqlite");
  EXPECT_EQ(names.back(), "system.json");
  EXPECT_EQ(members[names.size() - 2].second.substr(0, 15), "SQLite format 3");
  auto info = nlohmann::json::parse(members.back().second);
  EXPECT_EQ(info["store_initialized"], true);
  ASSERT_EQ(info["profiles"].size(), 1u);
  EXPECT_EQ(info["profiles"][0]["handle"], "acme.alpha");
  StopDaemon();
}

// A home used for months, as a user meets it: the active one of two saved
// accounts, under a long HOME, whose daemon log is larger than the upload's
// bound even compressed (written here as log lines that hardly compress,
// 40 MB, instead of months of traffic).
class DiagnoseLongUsedHomeTest : public DiagnoseProgramTest {
 protected:
  void SetUp() override {
    DiagnoseProgramTest::SetUp();
    ASSERT_FALSE(base::MkdirAll(P("tmp"), 0700));
    SetEnv("TMPDIR", P("tmp"));
    std::vector<pellmorbus::Principal> accounts = SignInTwoAccountsUnderALongHome();
    ASSERT_EQ(accounts.size(), 2u);
    active_ = accounts[0].Home;
    other_ = accounts[1].Home;
    ASSERT_GE(active_.size(), 60u) << active_;
    log_ = WriteLog(active_ + "/logs/pellmord.jsonl", 40 * 1000 * 1000);
    ASSERT_FALSE(log_.empty());
  }

  // The log's lines written to path; the whole file's text ("" when it
  // could not be written).
  static std::string WriteLog(const std::string& path, size_t bytes) {
    std::string text = pellmorbus::testing::IncompressibleLogLines(bytes, 185);
    if (base::MkdirAll(base::filepath::Dir(path), 0700) ||
        base::WriteNewFileAndRename(path + ".tmp", path, text, 0600)) {
      return "";
    }
    return text;
  }

  // Run, started through the program that reports its peak resident set
  // (in KiB, into *peak).
  ProgramOutcome RunMeasured(const std::vector<std::string>& args, long* peak) {
    launchPrefix_ = {PELLMOR_TEST_PEAK_RSS_PROGRAM, P("peak-rss.txt")};
    ProgramOutcome o = Run(args);
    launchPrefix_.clear();
    *peak = std::atol(pellmorbus::testing::ReadFileOrEmpty(P("peak-rss.txt")).c_str());
    EXPECT_GT(*peak, 0);
    return o;
  }

  std::vector<std::string> Bundles() {
    auto entries = base::ReadDir(active_ + "/diagnostics");
    std::vector<std::string> out;
    if (entries) {
      for (const auto& e : *entries) out.push_back(active_ + "/diagnostics/" + e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The bundle holds the log's newest lines, cut where a line begins, says
  // how much it left out, and fits the bound.
  void ExpectNewestLines(const std::string& bundle) {
    auto st = base::StatPath(bundle);
    ASSERT_TRUE(st) << bundle;
    EXPECT_LE(st->size, static_cast<int64_t>(pellmorbus::kDiagnoseUploadMaxBytes));
    std::string kept, system;
    for (auto& [name, body] : TarGzMembers(bundle)) {
      if (name == "logs/pellmord.jsonl") kept = std::move(body);
      if (name == "system.json") system = std::move(body);
    }
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), log_.size());
    EXPECT_TRUE(log_.ends_with(kept)) << "not the newest part of the log";
    const size_t leftOut = log_.size() - kept.size();
    EXPECT_EQ(log_[leftOut - 1], '\n') << "cut inside a line";
    EXPECT_TRUE(nlohmann::json::accept(kept.substr(0, kept.find('\n')))) << kept.substr(0, 200);
    auto info = nlohmann::json::parse(system);
    EXPECT_EQ(info["log_bytes_left_out"], (nlohmann::json{{"logs/pellmord.jsonl", leftOut}})) << system;
    EXPECT_EQ(info["home"], active_);
    // Most of what the bound allows is used.
    EXPECT_GT(st->size, static_cast<int64_t>(pellmorbus::kDiagnoseUploadMaxBytes) * 3 / 4);
  }

  std::string active_, other_, log_;
};

TEST_F(DiagnoseLongUsedHomeTest, TheBundleKeepsTheNewestLinesWithinTheBoundInBoundedMemory) {
  // The largest resident set the command may reach: it never holds the log,
  // only, for the upload, the bundle within the bound (the log alone is
  // larger).
  constexpr long kLocalBoundKiB = 40 * 1024;
  constexpr long kUploadBoundKiB = kLocalBoundKiB + 26 * 1024;

  long peak = 0;
  ProgramOutcome local = RunMeasured({"diagnose", "--no-upload"}, &peak);
  ASSERT_EQ(local.code, 0) << local.out << local.err;
  ASSERT_EQ(Bundles().size(), 1u);
  ExpectNewestLines(Bundles()[0]);
  EXPECT_TRUE(Has(local.out, "  logs/pellmord.jsonl  ")) << local.out;
  EXPECT_TRUE(Has(local.out, " (the newest lines of " + pellmorbus::humanBytes(log_.size()) + ")\n")) << local.out;
  EXPECT_LT(peak, kLocalBoundKiB);

  // A wrong input fails before anything is written, and leaves nothing.
  ProgramOutcome wrong = Run({"diagnose", "--no-upload", "--include-file", P("no-such-file.txt")});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_TRUE(Has(wrong.err, "read include-file: ")) << wrong.err;
  EXPECT_EQ(Bundles().size(), 1u);

  // Killed while it packs (its archive file in the temporary folder is
  // open): no bundle, no temporary file left behind.
  pid_t pid = Spawn({"diagnose", "--no-upload"}, "killed");
  ASSERT_GT(pid, 0);
  const std::string tmp = P("tmp") + "/";
  EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] {
    auto fds = base::ReadDir("/proc/" + std::to_string(pid) + "/fd");
    if (!fds) return false;
    for (const auto& fd : *fds) {
      auto target = base::Readlink("/proc/" + std::to_string(pid) + "/fd/" + fd.name);
      if (target && target->starts_with(tmp)) return true;
    }
    return false;
  }));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(Wait(pid, "killed").signal, SIGKILL);
  EXPECT_EQ(Bundles().size(), 1u);
  EXPECT_EQ(List("tmp"), std::vector<std::string>{});

  // Again, now uploaded: the service gets the bundle that was written.
  ProgramOutcome sent = RunMeasured({"diagnose", "--upload"}, &peak);
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  EXPECT_TRUE(Has(sent.out, "Uploaded. Reference ID: diag_1\n")) << sent.out;
  EXPECT_LT(peak, kUploadBoundKiB);
  std::vector<std::string> bundles = Bundles();
  ASSERT_EQ(bundles.size(), 2u);
  ExpectNewestLines(bundles[1]);
  ASSERT_EQ(diag_->Uploads().size(), 1u);
  EXPECT_EQ(diag_->Uploads()[0].Body, pellmorbus::testing::ReadFileOrEmpty(bundles[1]));
  EXPECT_EQ(List("tmp"), std::vector<std::string>{});
  // The other account's home was left alone.
  EXPECT_FALSE(base::Lstat(other_ + "/diagnostics"));
}

// Beside that log, a large member the user asks for: an attachment, or the
// history snapshot of a store that holds much (both written here as bytes
// that do not compress). The bundle counts it: the member is whole, the
// log keeps fewer of its newest lines, and the bundle stays within the
// bound, so that the upload takes it.
TEST_F(DiagnoseLongUsedHomeTest, TheLogLeavesRoomForAnAttachmentAndTheHistory) {
  constexpr size_t kMemberBytes = 8 * 1000 * 1000;
  const std::string attachment = pellmorbus::testing::IncompressibleLogLines(kMemberBytes, 186);
  Put("report.txt", attachment);
  {
    ASSERT_FALSE(base::MkdirAll(active_ + "/bus", 0700));
    auto db = base::sqlite::Database::Open(active_ + "/bus/history.sqlite");
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE(db->ExecScript("CREATE TABLE payloads (body BLOB)"));
    auto random = base::RandomBytes(kMemberBytes);
    ASSERT_TRUE(random) << random.error().Message();
    auto inserted = db->Exec("INSERT INTO payloads (body) VALUES (?)", {base::sqlite::Blob{*random}});
    ASSERT_TRUE(inserted) << inserted.error().Message();
  }
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string member;
  } cases[] = {
      {"an attachment", {"--include-file", P("report.txt")}, "attachments/report.txt"},
      {"the history", {"--include-history"}, "bus/history.sqlite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"diagnose", "--no-upload", "--output", P("beside.tgz")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ProgramOutcome o = Run(args);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    ExpectNewestLines(P("beside.tgz"));
    std::string body;
    for (auto& [name, b] : TarGzMembers(P("beside.tgz"))) {
      if (name == c.member) body = std::move(b);
    }
    if (c.member.starts_with("attachments/")) {
      EXPECT_EQ(body, attachment);
    } else {
      EXPECT_EQ(body.substr(0, 15), "SQLite format 3");
      EXPECT_GT(body.size(), kMemberBytes);
    }
  }

  // Both at once, uploaded.
  ProgramOutcome sent = Run({"diagnose", "--upload", "--output", P("both.tgz"), "--include-history", "--include-file",
                             P("report.txt")});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  EXPECT_TRUE(Has(sent.out, "Uploaded. Reference ID: diag_1\n")) << sent.out;
  ExpectNewestLines(P("both.tgz"));
  ASSERT_EQ(diag_->Uploads().size(), 1u);
  EXPECT_EQ(diag_->Uploads()[0].Body, Get("both.tgz"));
}

// The history snapshot of the active one of two saved accounts under a long
// HOME, with TMPDIR a folder of the test's: killed while it copies the store
// (held there by a writer that keeps the store locked, so that the copy with
// the capabilities exists), it leaves no copy in TMPDIR nor anywhere else
// outside the home; the next run removes what the killed one left in the
// home, and a run after it, and one with a wrong input, leave nothing.
TEST_F(DiagnoseProgramTest, AHistorySnapshotKilledWhileItCopiesLeavesNoCopyBehind) {
  ASSERT_FALSE(base::MkdirAll(P("tmp"), 0700));
  SetEnv("TMPDIR", P("tmp"));
  std::vector<pellmorbus::Principal> accounts = SignInTwoAccountsUnderALongHome();
  ASSERT_EQ(accounts.size(), 2u);
  const std::string home = accounts[0].Home;
  ProgramOutcome init = Run({"bus", "init"}, Env());
  ASSERT_EQ(init.code, 0) << init.err;
  const std::string store = home + "/bus/history.sqlite";
  ASSERT_TRUE(base::Lstat(store));
  const std::set<std::string> homeBefore = PathsBelow(home);
  // Every path of the test's folder whose name speaks of history lies in
  // the home.
  auto expectNoHistoryOutsideTheHome = [&] {
    for (const std::string& path : PathsBelow(P("user"))) {
      if (base::filepath::Base(path).find("history") == std::string::npos) continue;
      EXPECT_TRUE(path.starts_with(home + "/")) << path;
    }
    EXPECT_EQ(List("tmp"), std::vector<std::string>{});
  };
  // The home holds what it held, the diagnostics folder and its bundles,
  // nothing else.
  auto expectOnlyBundlesAdded = [&] {
    size_t bundles = 0;
    for (const std::string& path : PathsBelow(home)) {
      if (homeBefore.contains(path) || path == home + "/diagnostics") continue;
      EXPECT_TRUE(path.starts_with(home + "/diagnostics/pellmor-diagnose-") && path.ends_with(".tar.gz")) << path;
      ++bundles;
    }
    EXPECT_GE(bundles, 1u);
  };

  {
    auto writer = base::sqlite::Database::Open(store);
    ASSERT_TRUE(writer) << writer.error().Message();
    ASSERT_FALSE(writer->ExecScript("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                                    "CREATE TABLE held_by_the_test(x);"));
    pid_t pid = Spawn({"diagnose", "--include-history", "--no-upload"}, "killed", Env());
    ASSERT_GT(pid, 0);
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] {
      auto fds = base::ReadDir(fdDir);
      if (!fds) return false;
      for (const auto& fd : *fds) {
        auto target = base::Readlink(fdDir + "/" + fd.name);
        if (target && target->ends_with("/history-with-capabilities.sqlite")) return true;
      }
      return false;
    }));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(Wait(pid, "killed").signal, SIGKILL);
    ASSERT_FALSE(writer->ExecScript("ROLLBACK;"));
    ASSERT_FALSE(writer->Close());
  }
  expectNoHistoryOutsideTheHome();
  EXPECT_FALSE(base::Lstat(home + "/diagnostics"));

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ProgramOutcome o = Run({"diagnose", "--include-history", "--no-upload"}, Env());
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(Has(o.out, "  bus/history.sqlite  ")) << o.out;
    expectNoHistoryOutsideTheHome();
    expectOnlyBundlesAdded();
  }
  ProgramOutcome wrong = Run({"diagnose", "--include-history", "--no-upload", "--include-file", P("missing.txt")}, Env());
  EXPECT_EQ(wrong.code, 1);
  EXPECT_TRUE(Has(wrong.err, "read include-file: ")) << wrong.err;
  expectNoHistoryOutsideTheHome();
  expectOnlyBundlesAdded();
}

// Two history snapshots of one home at once, on a store large enough that
// copying it takes a while: the second run is started once the first's
// working folder is there, and both working folders are seen at once, so
// the second's sweep of folders that killed runs left came while the first
// was copying. The first's folder is held, not swept: both runs write a
// whole bundle with the history, and leave no working folder behind. Twice,
// the second run of the active one of two saved accounts chosen by name.
TEST_F(DiagnoseProgramTest, TwoHistorySnapshotsSideBySideBothSucceed) {
  std::vector<pellmorbus::Principal> accounts = SignInTwoAccountsUnderALongHome();
  ASSERT_EQ(accounts.size(), 2u);
  const std::string home = accounts[0].Home;
  ProgramOutcome init = Run({"bus", "init"}, Env());
  ASSERT_EQ(init.code, 0) << init.err;
  constexpr int kStoreMiB = 32;
  {
    auto db = base::sqlite::Database::Open(home + "/bus/history.sqlite");
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE(db->ExecScript("CREATE TABLE payloads (body BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                "SELECT i + 1 FROM n WHERE i < " + std::to_string(kStoreMiB) +
                                ") INSERT INTO payloads SELECT zeroblob(1048576) FROM n;"));
    ASSERT_FALSE(db->Close());
  }
  // The names of the working folders of history snapshots in the home.
  auto working = [&] {
    std::vector<std::string> out;
    for (const base::DirEntry& e : base::ReadDir(home).value_or(std::vector<base::DirEntry>{})) {
      if (e.name.starts_with("diagnostics-history-")) out.push_back(e.name);
    }
    return out;
  };
  auto exited = [](pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  const std::string second = P("user/people/alexandra.montgomery-smith/Documents/second.tgz");
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(second), 0700));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(working(), std::vector<std::string>{});
    pid_t first = Spawn({"diagnose", "--include-history", "--no-upload"}, "first", Env());
    ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return !working().empty() || exited(first); }));
    ASSERT_FALSE(exited(first)) << "the first run ended before its working folder was seen";
    pid_t other = Spawn({"--account", accounts[0].Name, "diagnose", "--include-history", "--no-upload", "--output",
                         second},
                        "second", Env());
    bool both = false;
    ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] {
      both = working().size() == 2;
      return both || exited(first) || exited(other);
    }));
    EXPECT_TRUE(both) << "the second run's working folder was never seen beside the first's";
    ProgramOutcome a = Wait(first, "first");
    ProgramOutcome b = Wait(other, "second");
    ASSERT_EQ(a.code, 0) << a.out << a.err;
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    EXPECT_EQ(working(), std::vector<std::string>{});
    std::vector<std::string> bundles;
    for (const base::DirEntry& e : base::ReadDir(home + "/diagnostics").value_or(std::vector<base::DirEntry>{})) {
      bundles.push_back(home + "/diagnostics/" + e.name);
    }
    std::sort(bundles.begin(), bundles.end());
    ASSERT_FALSE(bundles.empty());
    for (const std::string& bundle : {bundles.back(), second}) {
      SCOPED_TRACE(bundle);
      bool history = false;
      for (auto& [name, body] : TarGzMembers(bundle)) {
        if (name != "bus/history.sqlite") continue;
        history = true;
        EXPECT_EQ(body.substr(0, 15), "SQLite format 3");
        EXPECT_GT(body.size(), static_cast<size_t>(kStoreMiB) << 20);
      }
      EXPECT_TRUE(history);
    }
  }
}

// A file the user names that is a FIFO (or any other non-regular file) is
// refused at once instead of waiting for a writer that never comes: the
// attachment of diagnose and the Markdown of docs create.
TEST_F(DiagnoseProgramTest, AFIFONamedAsAFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  const std::vector<std::string> commands[] = {
      {"diagnose", "--no-upload", "--include-file", P("pipe")},
      {"docs", "create", "--anonymous", P("pipe")},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const pid_t pid = Spawn(args, "fifo", Env());
    ASSERT_GT(pid, 0);
    // Ended (not yet collected), or still blocked after the bound.
    const bool ended = pellmorbus::testing::WaitUntil(
        [&] {
          siginfo_t info{};
          return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        },
        std::chrono::seconds(10));
    if (!ended) ::kill(pid, SIGKILL);
    ProgramOutcome o = Wait(pid, "fifo");
    ASSERT_TRUE(ended) << "still waiting on the FIFO";
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.err.find(P("pipe") + " is not a regular file"), std::string::npos) << o.err;
  }
}

// Bundles made in the same second, beside those kept from earlier runs,
// never take each other's name: each run writes its own file and names it.
TEST_F(DiagnoseProgramTest, RunsInTheSameSecondEachKeepTheirOwnBundle) {
  ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  // Earlier bundles under every name the runs below could take first.
  const std::string dir = "user/.pellmor-io/diagnostics";
  ASSERT_FALSE(base::MkdirAll(P(dir), 0700));
  std::map<std::string, std::string> earlier;
  const time_t now = ::time(nullptr);
  for (time_t t = now - 1; t <= now + 30; ++t) {
    struct tm tm {};
    ::localtime_r(&t, &tm);
    char name[64];
    ASSERT_GT(::strftime(name, sizeof name, "pellmor-diagnose-%Y%m%d-%H%M%S.tar.gz", &tm), 0u);
    earlier[name] = "an earlier bundle " + std::string(name);
    Put(dir + "/" + name, earlier[name], 0600);
  }
  pid_t plain = Spawn({"diagnose", "--no-upload"}, "plain", Env());
  pid_t history = Spawn({"diagnose", "--include-history", "--no-upload"}, "history", Env());
  std::set<std::string> written;
  for (const auto& [pid, tag, withHistory] :
       std::vector<std::tuple<pid_t, std::string, bool>>{{plain, "plain", false}, {history, "history", true}}) {
    ProgramOutcome o = Wait(pid, tag);
    ASSERT_EQ(o.code, 0) << tag << o.out << o.err;
    const size_t at = o.out.find("\nBundle: ");
    ASSERT_NE(at, std::string::npos) << o.out;
    const size_t open = o.out.find(" (", at);
    const std::string path = o.out.substr(at + 9, open - at - 9);
    EXPECT_EQ(base::filepath::Dir(path), P(dir)) << path;
    EXPECT_FALSE(earlier.contains(base::filepath::Base(path))) << path;
    EXPECT_TRUE(written.insert(path).second) << "both runs name " << path;
    // The size printed is that of the file at the path printed.
    auto bytes = base::ReadFile(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_TRUE(Has(o.out, "\nBundle: " + path + " (" + pellmorbus::humanBytes(bytes->size()) + " compressed)\n"))
        << o.out;
    auto members = TarGzMembers(path);
    auto info = std::find_if(members.begin(), members.end(), [](const auto& m) { return m.first == "system.json"; });
    ASSERT_NE(info, members.end()) << path;
    EXPECT_EQ(nlohmann::json::parse(info->second)["include_history"], withHistory) << path;
    EXPECT_EQ(std::count_if(members.begin(), members.end(),
                            [](const auto& m) { return m.first == "bus/history.sqlite"; }),
              withHistory ? 1 : 0)
        << path;
  }
  for (const auto& [name, bytes] : earlier) EXPECT_TRUE(Get(dir + "/" + name) == bytes) << name << " was changed";
  EXPECT_EQ(List(dir).size(), earlier.size() + 2);
}

}  // namespace
}  // namespace pellmor::cmd
