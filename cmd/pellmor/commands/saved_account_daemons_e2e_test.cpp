// Three saved accounts of the real program side by side, as a user signs
// them in: the default account (`login`), one of another origin (`auth login
// --origin`) and a second account of the first origin. The last two get
// homes below ~/.pellmor-io/principals, whose daemon.sock is longer than a
// Unix socket address holds, from a HOME of realistic length and from one
// of 250 bytes. Each test runs the fake service on loopback (two of them:
// two origins) and the commands as child processes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/unix_address.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/fake_service_sync_credential.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"
#include "pellmor_testing_tools.h"

namespace pellmor::cmd {
namespace {

namespace fp = base::filepath;
using json = nlohmann::json;
using Outcome = pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::DaemonAnswersHealth;
using pellmorbus::testing::FakeService;
using pellmorbus::testing::WaitUntil;

// A path of exactly total bytes: base, then folders of at most 60 bytes.
std::string PathOfLength(std::string base, size_t total) {
  while (base.size() < total) {
    const size_t room = total - base.size();
    base += room == 1 ? std::string("u") : "/" + std::string(std::min<size_t>(60, room - 1), 'u');
  }
  return base;
}

// Whether the process runs (a zombie counts as ended).
bool Running(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// One signed-in account as the saved accounts name it.
struct Account {
  std::string name, handle, home, socket;
};

class SavedAccountDaemonsTest : public ServiceProgramTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    if (HasFatalFailure()) return;
    other_ = FakeService::StartForTest();
    ASSERT_TRUE(other_);
    carolID_ = other_->Pairing().AddAccount("carol").AccountID;
    bobID_ = svc_->Pairing().AddAccount("bob").AccountID;
    user_ = PathOfLength(P("home"), GetParam());
    ASSERT_EQ(user_.size(), GetParam());
    ASSERT_FALSE(base::MkdirAll(user_, 0700));
    SetEnv("HOME", user_);
    SetEnv("XDG_CONFIG_HOME", user_ + "/.config");
    SetEnv("XDG_CACHE_HOME", user_ + "/.cache");
    UnsetEnv("PELLMOR_IO_HOME");
    SetEnv("PELLMOR_IO_BASE_URL", svc_->BaseURL());
    // The staging account's built-in home is not the fake's: a second
    // account of the fake's origin gets a home below "principals", as it
    // does on the production origin.
    SetEnv("PELLMOR_IO_STAGING_BASE_URL", "https://staging.example");
  }
  void TearDown() override {
    // Beta's session ends through its daemon, whatever its host: a zelk
    // server serves until it is told to end.
    if (managedBeta_ && daemons_.count("carol") != 0) (void)Cmd("carol", {"sessions", "stop", "--bot", "beta"});
    runtimes_.KillTmuxServers();
    ServiceProgramTest::TearDown();
  }

  Outcome SignIn(FakeService& svc, const std::string& accountID, const std::vector<std::string>& args) {
    svc.Pairing().AutoApprove(accountID);
    Outcome o = Run(args, Env());
    svc.Pairing().AutoApprove("");
    return o;
  }
  // The three accounts, signed in in the order a user adds them.
  void SignInAll() {
    Outcome first = SignIn(*svc_, alice_, {"login"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    Outcome second = SignIn(*other_, carolID_, {"auth", "login", "--origin", other_->BaseURL()});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    Outcome third = SignIn(*svc_, bobID_, {"auth", "login", "--origin", svc_->BaseURL()});
    ASSERT_EQ(third.code, 0) << third.out << third.err;
    auto saved = pellmorbus::ListPrincipals();
    ASSERT_TRUE(saved) << saved.error().Message();
    for (const auto& p : saved->principals) {
      accounts_[p.Account] = Account{p.Name, p.Account, p.Home, fp::Join(p.Home, "daemon.sock")};
    }
    ASSERT_EQ(accounts_.size(), 3u) << third.out;
    EXPECT_EQ(Of("alice").home, user_ + "/.pellmor-io");
    for (const char* second : {"carol", "bob"}) {
      EXPECT_TRUE(Of(second).home.starts_with(user_ + "/.pellmor-io/principals/")) << Of(second).home;
      EXPECT_GT(Of(second).socket.size(), base::kUnixSocketPathMax) << Of(second).socket;
    }
  }
  const Account& Of(const std::string& handle) { return accounts_[handle]; }
  std::vector<std::string> As(const std::string& handle, std::vector<std::string> args) {
    args.insert(args.begin(), {"--account", Of(handle).name});
    return args;
  }
  Outcome Cmd(const std::string& handle, const std::vector<std::string>& args,
                std::map<std::string, std::string> env = {}) {
    return Run(As(handle, args), Env(std::move(env)));
  }

  // `bus run` of the account, once it answers health on its socket; -1
  // (with a failure naming what it printed) when it ended instead.
  pid_t StartDaemonOf(const std::string& handle, std::map<std::string, std::string> env = {}) {
    const std::string tag = "daemon-" + handle + "-" + std::to_string(++starts_);
    const pid_t pid = Spawn(As(handle, {"bus", "run"}), tag, Env(std::move(env)));
    if (pid <= 0) return -1;
    const std::string socket = Of(handle).socket;
    const bool up = WaitUntil([&] { return !Running(pid) || DaemonAnswersHealth(socket); });
    if (!up || !Running(pid)) {
      Outcome o = Wait(pid, tag);
      ADD_FAILURE() << "bus run of " << handle << " ended with " << o.code << ": " << o.err;
      return -1;
    }
    daemons_[handle] = pid;
    return pid;
  }
  // `bus health` and `bus status` of the account both answer from its
  // daemon and name its home and socket.
  void ExpectAnswers(const std::string& handle) {
    SCOPED_TRACE(handle);
    const Account& a = Of(handle);
    Outcome health = Cmd(handle, {"bus", "health"});
    ASSERT_EQ(health.code, 0) << health.err;
    EXPECT_EQ(health.Out()["ok"], true) << health.out;
    EXPECT_EQ(health.Out()["home"], a.home);
    EXPECT_EQ(health.Out()["socket_path"], a.socket);
    Outcome status = Cmd(handle, {"bus", "status"});
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.Out()["running"], true) << status.out;
    EXPECT_EQ(status.Out()["socket_live"], true) << status.out;
    EXPECT_EQ(status.Out()["socket_path"], a.socket);
  }

  void StartWithManagedBeta(const std::string& host, const std::string& runtime);
  Outcome SendToBeta(const std::string& body);
  json BetaSession();
  void ExpectAgentAcked(const std::string& session, const std::string& id);
  std::pair<std::string, std::string> Deliver(const std::string& host, const std::string& body);
  std::string CarryMessagesThrough(const std::string& host, const std::string& runtime);
  // What the daemons of the managed-session tests run with: the profiles
  // are local ones, not enrolled agents of the origin (whose own sync a
  // developer origin turns on).
  inline static const std::map<std::string, std::string> kManagedDaemonEnv = {
      {"PELLMOR_IO_LOCAL_SYNC_V2", "0"},
      {"PELLMOR_IO_ZELK_BIN", PELLMOR_ZELK_STANDIN},
      {"PELLMOR_IO_TMUX_SUBMIT_DELAY", "0"}};

  bool managedBeta_ = false;
  std::unique_ptr<FakeService> other_;
  std::string carolID_, bobID_, user_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, pid_t> daemons_;
  int starts_ = 0;
  pellmorbus::testing::RuntimeHome runtimes_;
};

INSTANTIATE_TEST_SUITE_P(HomeLengths, SavedAccountDaemonsTest, ::testing::Values(size_t{40}, size_t{250}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "Home" + std::to_string(info.param) + "Bytes";
                         });

// All three run at once and answer; a second `bus run` of a running account
// is refused, a file in the way of a socket is named and left, and a daemon
// killed outright leaves a socket file that the next start clears.
TEST_P(SavedAccountDaemonsTest, ThreeAccountsRunTheirDaemonsSideBySide) {
  SignInAll();
  if (HasFatalFailure()) return;
  const Account& bob = Of("bob");
  Put("bob-sock", "not a socket");
  ASSERT_FALSE(base::MkdirAll(bob.home, 0700));
  ASSERT_FALSE(base::Rename(P("bob-sock"), bob.socket));
  Outcome blocked = Cmd("bob", {"bus", "run"});
  EXPECT_EQ(blocked.code, 1);
  EXPECT_NE(blocked.err.find("daemon socket path exists and is not a socket: " + bob.socket), std::string::npos)
      << blocked.err;
  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(bob.socket), "not a socket");
  ASSERT_FALSE(base::Remove(bob.socket));

  for (const char* handle : {"alice", "carol", "bob"}) ASSERT_GT(StartDaemonOf(handle), 0);
  for (const char* handle : {"alice", "carol", "bob"}) ExpectAnswers(handle);
  for (const char* handle : {"carol", "bob"}) {
    auto st = base::Lstat(Of(handle).socket);
    ASSERT_TRUE(st) << Of(handle).socket;
    EXPECT_EQ(st->mode & S_IFMT, static_cast<uint32_t>(S_IFSOCK));
    EXPECT_EQ(st->Perm(), 0600u);
  }

  Outcome twice = Cmd("carol", {"bus", "run"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_NE(twice.err.find("daemon socket already exists: " + Of("carol").socket), std::string::npos) << twice.err;

  ASSERT_EQ(::kill(daemons_["carol"], SIGKILL), 0);
  (void)Wait(daemons_["carol"], "killed");
  EXPECT_TRUE(base::Lstat(Of("carol").socket)) << "a killed daemon's socket file stays";
  for (const char* handle : {"alice", "bob"}) ExpectAnswers(handle);
  ASSERT_GT(StartDaemonOf("carol"), 0);
  ExpectAnswers("carol");

  // Stopped, each daemon removes its own socket file.
  for (const char* handle : {"alice", "carol", "bob"}) {
    ASSERT_EQ(::kill(daemons_[handle], SIGTERM), 0);
    Outcome stopped = Wait(daemons_[handle], std::string("stopped-") + handle);
    EXPECT_EQ(stopped.code, 0) << handle << ": " << stopped.err;
    EXPECT_FALSE(base::Lstat(Of(handle).socket)) << handle;
  }
}

// The folder in /tmp that would give a socket of uid's a shorter name on
// the road without /proc (macOS): made here, by another user than uid, as
// another local user may make it before uid's first daemon starts; removed
// again, as long as it is empty, at the end of the scope. Made only where
// no one has made it yet: nothing else there is touched.
class ForeignLinkFolder {
 public:
  static std::string For(uid_t uid) { return "/tmp/pellmor-" + std::to_string(uid); }
  explicit ForeignLinkFolder(uid_t uid) : path_(For(uid)) {
    made_ = ::mkdir(path_.c_str(), 0700) == 0;
  }
  ~ForeignLinkFolder() {
    if (!made_) return;
    auto left = base::ReadDir(path_);
    EXPECT_TRUE(left && left->empty()) << "something was made in " << path_;
    if (left && left->empty()) {
      EXPECT_FALSE(base::Remove(path_));
    }
  }
  bool made() const { return made_; }

 private:
  std::string path_;
  bool made_ = false;
};

// On Linux the daemon.sock of a second account, longer than a socket
// address holds, is bound and dialled through /proc, never through the link
// folder in /tmp: there another local user may make /tmp/pellmor-<uid>
// first, and then no such daemon would start. Run as root, the test makes
// that folder as root for the test user, who then signs in the accounts and
// starts their daemons; they answer, and no link to their homes is made.
// One home length: the folder's name is the same for every run of the
// test user.
using LinkFolderDaemonsTest = SavedAccountDaemonsTest;
INSTANTIATE_TEST_SUITE_P(RealisticHome, LinkFolderDaemonsTest, ::testing::Values(size_t{40}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "Home" + std::to_string(info.param) + "Bytes";
                         });

TEST_P(LinkFolderDaemonsTest, ALinkFolderAnotherUserMadeFirstStopsNoDaemon) {
#if !defined(__linux__)
  GTEST_SKIP() << "the road through /proc is Linux's";
#endif
  std::optional<ForeignLinkFolder> foreign;
  unsigned testUID = 0;
  if (::geteuid() == 0 && pellmorbus::testing::LookupTestUser(&testUID, nullptr) && testUID != 0) {
    foreign.emplace(static_cast<uid_t>(testUID));
  }
  // The test user's run is told that the folder was made for it.
  std::map<std::string, std::string> told;
  if (foreign && foreign->made()) told["PELLMOR_TEST_FOREIGN_LINK_FOLDER"] = "1";
  if (!pellmorbus::testing::EnterUnprivileged(told)) return;

  const std::string links = ForeignLinkFolder::For(::geteuid());
  if (std::getenv("PELLMOR_TEST_FOREIGN_LINK_FOLDER") != nullptr) {
    auto st = base::Lstat(links);
    ASSERT_TRUE(st) << links;
    ASSERT_NE(st->uid, ::geteuid()) << links;
  }
  SignInAll();
  if (HasFatalFailure()) return;
  for (const char* handle : {"carol", "bob"}) ASSERT_GT(StartDaemonOf(handle), 0);
  for (const char* handle : {"carol", "bob"}) {
    ExpectAnswers(handle);
    for (const std::string& name : base::UnixSocketBoundNames(Of(handle).socket)) {
      EXPECT_FALSE(name.starts_with(links + "/")) << name;
    }
  }
  for (const char* handle : {"carol", "bob"}) {
    ASSERT_EQ(::kill(daemons_[handle], SIGTERM), 0);
    Outcome stopped = Wait(daemons_[handle], std::string("stopped-") + handle);
    EXPECT_EQ(stopped.code, 0) << handle << ": " << stopped.err;
  }
}

// The account of the second origin with two local profiles, alpha and
// beta, whose agent is managed in a session of host running runtime ("":
// the default), and the three daemons running.
void SavedAccountDaemonsTest::StartWithManagedBeta(const std::string& host, const std::string& runtime) {
  SignInAll();
  if (HasFatalFailure()) return;
  std::string why;
  if (pellmorbus::testing::RuntimeHome::TmuxProgram(&why).empty()) GTEST_SKIP() << why;
  const Account& carol = Of("carol");
  ASSERT_EQ(runtimes_.Install(user_, carol.home), "");
  ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(user_, "settings",
                                                            std::string("pellmor=") + PELLMOR_BINARY + "\nagent=ack\n"));
  pellmorbus::Principal principal{.Home = carol.home};
  auto paths = pellmorbus::ResolvePathsForPrincipal(principal);
  ASSERT_TRUE(paths);
  const pellmorbus::testing::FixtureAgent alpha{.handle = "carol.alpha", .bot_name = "alpha"};
  const pellmorbus::testing::FixtureAgent beta{.handle = "carol.beta", .bot_name = "beta", .managed_session = true,
                                               .managed_runtime = runtime, .managed_host = host};
  ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(*paths, {alpha, beta}));
  managedBeta_ = true;
  for (const char* handle : {"alice", "carol", "bob"}) ASSERT_GT(StartDaemonOf(handle, kManagedDaemonEnv), 0);
}

// A message from alpha to beta: the send's answer.
Outcome SavedAccountDaemonsTest::SendToBeta(const std::string& body) {
  Outcome sent = Cmd("carol", {"messages", "send", "--profile", "carol.alpha", "--to", "beta", "--body", body});
  EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
  return sent;
}

// Beta's one session (its status entry), or null with a failure.
json SavedAccountDaemonsTest::BetaSession() {
  Outcome status = Cmd("carol", {"sessions", "status", "--bot", "beta"});
  EXPECT_EQ(status.code, 0) << status.err;
  const json sessions = status.Out()["result"]["sessions"];
  if (sessions.size() != 1u) {
    ADD_FAILURE() << status.out;
    return nullptr;
  }
  return sessions[0];
}

// The stand-in agent of the session received and acknowledged the message,
// each once.
void SavedAccountDaemonsTest::ExpectAgentAcked(const std::string& session, const std::string& id) {
  EXPECT_TRUE(WaitUntil([&] {
    return pellmorbus::testing::FakeRuntimeLogLines(user_, session, "agent ack " + id).size() == 1;
  })) << pellmorbus::testing::FakeRuntimeLog(user_, session);
  EXPECT_EQ(pellmorbus::testing::FakeRuntimeLogLines(user_, session, "agent receive " + id),
            std::vector<std::string>{"agent receive " + id + " exit=0"});
}

// Sent to beta without a dispatch error, received and acknowledged there:
// the message's id and the session that took it.
std::pair<std::string, std::string> SavedAccountDaemonsTest::Deliver(const std::string& host, const std::string& body) {
  Outcome sent = SendToBeta(body);
  const json errors = sent.Out()["result"]["dispatch_errors"];
  EXPECT_TRUE(!errors.is_array() || errors.empty()) << sent.out;
  const std::string id = sent.Out()["result"]["messages"][0].value("id", "");
  const json session = BetaSession();
  if (session.is_null()) return {id, ""};
  EXPECT_EQ(session["host"], host) << session.dump();
  ExpectAgentAcked(session["session_id"], id);
  return {id, session["session_id"]};
}

// Local messages between two profiles of the account of the second origin,
// the other two daemons running beside its own: a message to the managed
// agent of host (tmux, or zelk, which binds its own socket below the home)
// launches its session, and the stand-in agent there receives and
// acknowledges it through the account's daemon; the next message goes to
// the same session. The id of that session.
std::string SavedAccountDaemonsTest::CarryMessagesThrough(const std::string& host, const std::string& runtime) {
  StartWithManagedBeta(host, runtime);
  if (HasFatalFailure() || IsSkipped()) return "";
  auto [first, session] = Deliver(host, "hi");
  EXPECT_FALSE(session.empty());
  if (session.empty()) return "";
  Outcome acked = Cmd("carol", {"messages", "list", "--profile", "carol.beta", "--state", "acked"});
  EXPECT_EQ(acked.code, 0) << acked.err;
  const json listed = acked.Out()["result"]["messages"];
  EXPECT_EQ(listed.size(), 1u) << acked.out;
  EXPECT_TRUE(!listed.empty() && listed[0]["id"] == first) << acked.out;
  auto [second, again] = Deliver(host, "again");
  EXPECT_EQ(again, session);
  for (const char* handle : {"alice", "bob"}) ExpectAnswers(handle);
  // A profile the account does not have is refused by the daemon asked.
  Outcome stranger = Cmd("bob", {"messages", "send", "--profile", "carol.alpha", "--to", "beta", "--body", "x"});
  EXPECT_NE(stranger.code, 0) << stranger.out;
  return session;
}

TEST_P(SavedAccountDaemonsTest, TheSecondOriginsAccountCarriesAMessageIntoItsTmuxSessionAndBack) {
  CarryMessagesThrough("tmux", "");
}

// The zelk session's socket is in the home's zelk folder, however long its
// path; zelk was handed a name of it that fits a socket address.
TEST_P(SavedAccountDaemonsTest, TheSecondOriginsAccountCarriesAMessageIntoItsZelkSessionAndBack) {
  CarryMessagesThrough("zelk", "codex");
  if (HasFatalFailure() || IsSkipped()) return;
  auto zelk = base::ReadDir(Of("carol").home + "/bus/zelk");
  ASSERT_TRUE(zelk) << zelk.error().Message();
  EXPECT_TRUE(std::any_of(zelk->begin(), zelk->end(), [](const base::DirEntry& e) { return e.name.ends_with(".sock"); }))
      << "no zelk socket below the home";
}

// A Claude Code runtime in zelk, whose transcript the daemon looks at
// before it types: a line written less than a moment ago means the agent
// is busy. The startup instruction's line is the newest when the message
// that started the session is due, and the agent's line for a nudge when
// the next message is sent right after its ack; both are nudged once the
// transcript is quiet. A daemon killed at once after a send that found the
// agent busy leaves the message to its next start, which nudges it into the
// same session.
//
// From the 250-byte home the transcript's folder, named after the whole
// working directory, would need a name longer than a file name may be: the
// send names the failure, the session is put aside with its zelk server
// ended, and the message stays unread.
TEST_P(SavedAccountDaemonsTest, TheSecondOriginsAccountCarriesAMessageIntoAClaudeZelkSessionAndBack) {
  if (GetParam() <= 200) {
    const std::string session = CarryMessagesThrough("zelk", "claude");
    if (HasFailure() || IsSkipped()) return;
    Outcome sent = SendToBeta("after a kill");
    const std::string id = sent.Out()["result"]["messages"][0].value("id", "");
    ASSERT_EQ(::kill(daemons_["carol"], SIGKILL), 0);
    (void)Wait(daemons_["carol"], "killed");
    ASSERT_GT(StartDaemonOf("carol", kManagedDaemonEnv), 0);
    ExpectAgentAcked(session, id);
    const json again = BetaSession();
    ASSERT_FALSE(again.is_null());
    EXPECT_EQ(again["session_id"], session);
    return;
  }
  StartWithManagedBeta("zelk", "claude");
  if (HasFatalFailure() || IsSkipped()) return;
  Outcome sent = SendToBeta("hi");
  const json errors = sent.Out()["result"]["dispatch_errors"];
  ASSERT_EQ(errors.size(), 1u) << sent.out;
  EXPECT_EQ(errors[0]["message"], "could not inspect runtime session file") << sent.out;
  EXPECT_EQ(sent.Out()["result"]["messages"][0]["delivery"]["state"], "sent") << sent.out;
  auto zelkFolder = base::ReadDir(Of("carol").home + "/bus/zelk");
  ASSERT_TRUE(zelkFolder) << zelkFolder.error().Message();
  EXPECT_TRUE(std::none_of(zelkFolder->begin(), zelkFolder->end(),
                           [](const base::DirEntry& e) { return e.name.ends_with(".sock"); }))
      << "a zelk server of the failed launch still listens";
  Outcome unread = Cmd("carol", {"messages", "list", "--profile", "carol.beta"});
  ASSERT_EQ(unread.code, 0) << unread.err;
  EXPECT_EQ(unread.Out()["result"]["messages"].size(), 1u) << unread.out;
  const json session = BetaSession();
  ASSERT_FALSE(session.is_null());
  EXPECT_EQ(session["state"], "dead") << session.dump();
}

// `sync login` of the account of the second origin provisions over its
// pairing into a root of its own, and one pass mirrors its library there;
// the default account stays without sync.
TEST_P(SavedAccountDaemonsTest, TheSecondOriginsAccountSyncsIntoItsOwnRoot) {
  SignInAll();
  if (HasFatalFailure()) return;
  const std::string key = "pmlsk2." + carolID_ + ".key_1.carol-secret";
  other_->Library().AddKey(key, carolID_, "key_1", "Carol's library");
  other_->Library().PutDocument({.Slug = "plan", .Title = "plan", .History = {"# Plan\n"}, .Role = "owner"});
  other_->Library().PutRow({.VisibleInstanceID = "vi_plan", .Section = "my-files", .Name = "plan", .DocSlug = "plan"});
  pellmorbus::testing::FakeSyncCredentials creds(*other_);
  creds.Grant(other_->Pairing().Daemons().back().Token, key);
  ASSERT_GT(StartDaemonOf("carol"), 0);

  Outcome login = Cmd("carol", {"sync", "login"});
  ASSERT_EQ(login.code, 0) << login.out << login.err;
  EXPECT_NE(login.err.find("This computer is already paired"), std::string::npos) << login.err;
  const std::string root = fp::Join(user_, "Pellmor Docs (" + Of("carol").name + ")");
  EXPECT_EQ(login.Out()["root"], root) << login.out;

  Outcome pass = Cmd("carol", {"sync"});
  ASSERT_EQ(pass.code, 0) << pass.err;
  EXPECT_EQ(pass.Out()["documentsWritten"], 1) << pass.out;
  Outcome status = Cmd("carol", {"sync", "status", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.Out()["configured"], true);
  EXPECT_EQ(status.Out()["root"], root) << status.out;
  Outcome again = Cmd("carol", {"sync"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.Out()["root"], root) << again.out;

  Outcome defaults = Cmd("alice", {"sync", "status", "--json"});
  ASSERT_EQ(defaults.code, 0) << defaults.err;
  EXPECT_EQ(defaults.Out()["configured"], false) << defaults.out;
  ExpectAnswers("carol");
}

// `uninstall --yes` of the account of the second origin ends its daemon and
// removes its home and saved account; the other two daemons go on answering
// on their sockets. Asked again, the account is no longer there.
TEST_P(SavedAccountDaemonsTest, UninstallOfOneAccountLeavesTheOthersAnswering) {
  SignInAll();
  if (HasFatalFailure()) return;
  for (const char* handle : {"alice", "carol", "bob"}) ASSERT_GT(StartDaemonOf(handle), 0);
  const Account carol = Of("carol");

  Outcome removed = Cmd("carol", {"uninstall", "--yes"});
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.Out()["ok"], true) << removed.out;
  EXPECT_TRUE(WaitUntil([&] { return !Running(daemons_["carol"]); })) << "the account's daemon still runs";
  EXPECT_FALSE(base::Lstat(carol.home)) << carol.home;
  auto saved = pellmorbus::ListPrincipals();
  ASSERT_TRUE(saved);
  for (const auto& p : saved->principals) EXPECT_NE(p.Name, carol.name);
  for (const char* handle : {"alice", "bob"}) {
    EXPECT_TRUE(Running(daemons_[handle])) << handle;
    ExpectAnswers(handle);
  }

  Outcome again = Run({"--account", carol.name, "uninstall", "--yes"}, Env());
  EXPECT_NE(again.code, 0) << again.out;
  EXPECT_NE(again.err.find(carol.name), std::string::npos) << again.err;
  for (const char* handle : {"alice", "bob"}) ExpectAnswers(handle);
}

}  // namespace
}  // namespace pellmor::cmd
