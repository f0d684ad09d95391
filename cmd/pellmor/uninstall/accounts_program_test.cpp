// Two saved accounts of one origin on one computer, through the real
// program: the default account "alice" in the default home and a second
// one, "bob", whose home lies in the default home's "principals" directory
// (signed in with `login` against the fake service on loopback). Removing
// or signing out one account never touches the other's Docker agent or
// home. Docker is the fake `docker` program; the user service manager is
// the fake behind the systemctl stand-in, and answers nothing.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/path.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/docker/slug.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/store/legacy_store_fixture.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/uninstall/removal.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_docker.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/fake_systemctl.h"
#include "internal/testing/fake_user_manager.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"
#include "pellmor_systemctl_fixture.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
namespace pb = pellmorbus;
using pb::testing::FakeDaemonState;
using pb::testing::ProgramOutcome;

json ActionNamed(const json& out, std::string_view name) {
  for (const auto& a : out.value("actions", json::array())) {
    if (a.value("name", "") == name) return a;
  }
  return json();
}

// Every file and folder under root, with size and modification time.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    auto st = base::Lstat(it->path().string());
    if (!st) continue;
    out[it->path().string()] = std::to_string(st->size) + ":" + std::to_string(st->mtime.time_since_epoch().count());
  }
  return out;
}

// Every file and folder under root with what it holds: a file's bytes, a
// link's target, a folder as "<folder>".
std::map<std::string, std::string> Contents(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    const std::string path = it->path().string();
    auto st = base::Lstat(path);
    if (!st) continue;
    if (st->IsDir()) {
      out[path] = "<folder>";
    } else if (auto target = base::Readlink(path)) {
      out[path] = "-> " + *target;
    } else {
      out[path] = base::ReadFile(path).value_or("<unreadable>");
    }
  }
  return out;
}

// The paths whose entry differs between the two.
std::vector<std::string> Changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, text] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      out.push_back("gone: " + path);
    } else if (it->second != text) {
      out.push_back("changed: " + path);
    }
  }
  for (const auto& [path, text] : after) {
    if (!before.contains(path)) out.push_back("new: " + path);
  }
  return out;
}

class UninstallAccountsProgramTest : public pb::testing::ProgramHomeTest {
 protected:
  UninstallAccountsProgramTest() : ProgramHomeTest(PELLMOR_SYSTEMCTL_FIXTURE_BINARY) {}

  void SetUp() override {
    ProgramHomeTest::SetUp();
    // A user home of realistic length.
    user_ = P("home/a-user-with-a-longer-name");
    ASSERT_FALSE(base::MkdirAll(user_ + "/.config/systemd/user", 0700));
    ASSERT_FALSE(base::MkdirAll(P("tmp"), 0700));
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
    SetEnv("HOME", user_);
    SetEnv("XDG_CONFIG_HOME", user_ + "/.config");
    SetEnv("TMPDIR", P("tmp"));
    svc_ = pb::testing::FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    alice_ = svc_->Pairing().AddAccount("alice").AccountID;
    bob_ = svc_->Pairing().AddAccount("bob").AccountID;
    UseSavedAccounts(svc_->BaseURL());
    // The staging channel keeps an origin of its own, so that a second
    // account of the fake's origin gets a home of its own in "principals"
    // (its built-in staging home is for the staging origin only).
    SetEnv("PELLMOR_IO_STAGING_BASE_URL", std::string(pb::kStagingOrigin));
    SetEnv("XDG_CACHE_HOME", user_ + "/.cache");
    manager_.emplace(user_ + "/.config/systemd/user",
                     std::vector<std::string>{"HOME=" + user_, "PATH=/usr/bin:/bin",
                                              "XDG_CONFIG_HOME=" + user_ + "/.config"});
    manager_->Script({"--user"}, pb::testing::FakeManagerAnswer{"Failed to connect to bus: No medium found", 1});
    relay_.emplace(*manager_, user_);
    ASSERT_EQ(relay_->Failure(), "");
    docker_.emplace(P("docker"), false);
    docker_->SetTeardownProgram(PELLMOR_BINARY);
  }
  void TearDown() override {
    docker_.reset();
    relay_.reset();
    manager_.reset();
    ProgramHomeTest::TearDown();
  }

  // Docker and nothing else the uninstall could run (claude, npm, codex).
  std::map<std::string, std::string> Env() {
    return {{"PATH", docker_->BinDir() + ":" + P("bin")}, {"PELLMOR_IO_CLI_LAUNCHER", PELLMOR_BINARY}};
  }
  ProgramOutcome Pellmor(const std::vector<std::string>& args) { return Run(args, Env()); }

  // `login` approved for accountID; the saved account it made.
  pb::Principal Login(const std::string& accountID, const std::string& handle) {
    svc_->Pairing().AutoApprove(accountID);
    ProgramOutcome o = Pellmor({"login", "--origin", svc_->BaseURL()});
    svc_->Pairing().AutoApprove("");
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    auto list = pb::ListPrincipals();
    EXPECT_TRUE(list) << list.error().Message();
    for (const auto& p : list ? list->principals : std::vector<pb::Principal>{}) {
      if (p.Account == handle) return p;
    }
    ADD_FAILURE() << "no saved account for " << handle;
    return {};
  }
  bool Saved(const std::string& name) {
    auto list = pb::ListPrincipals();
    if (!list) return false;
    for (const auto& p : list->principals) {
      if (p.Name == name) return true;
    }
    return false;
  }
  FakeDaemonState StateOf(const std::string& daemonID) {
    auto d = svc_->Pairing().Daemon(daemonID);
    EXPECT_TRUE(d) << daemonID;
    return d ? d->State : FakeDaemonState::kRevoked;
  }

  // An agent runtime as the Docker agent installer leaves it: the running
  // container, its state and home volumes, and in the state volume its own
  // pairing (daemonID at the fake service) as the container's daemon keeps
  // it at /state.
  void AgentRuntime(const std::string& container, const std::string& daemonID) {
    const std::string slug = container.substr(std::string("pellmor-agent-").size());
    docker_->AddImage("img:" + slug, {});
    docker_->AddContainer(container, std::nullopt, true);
    docker_->Edit([&](json& st) { st["containers"][container]["image"] = "img:" + slug; });
    docker_->AddVolume("pellmor-agent-home-" + slug, std::nullopt);
    auto paths = pb::ResolvePathsForPrincipal(pb::Principal{.Home = docker_->VolumeDir("pellmor-agent-state-" + slug)});
    ASSERT_TRUE(paths) << paths.error().Message();
    const std::string token = "dtok_" + daemonID + "_0123456789abcdef";
    svc_->AddPairedDaemon(token, daemonID, "alice");
    auto inserted = pb::InsertDaemonAuthForOriginIfAbsent(
        *paths, pb::DaemonAuth{.DaemonID = daemonID, .Token = token, .BaseURL = svc_->BaseURL(), .Label = "box",
                               .Capabilities = {"notifications"}, .PairedAt = "2026-01-01T00:00:00Z"});
    ASSERT_TRUE(inserted) << inserted.error().Message();
  }
  bool RuntimeThere(const std::string& container) {
    const std::string slug = container.substr(std::string("pellmor-agent-").size());
    return docker_->HasContainer(container) && docker_->HasVolume("pellmor-agent-state-" + slug) &&
           docker_->HasVolume("pellmor-agent-home-" + slug) &&
           base::Lstat(docker_->VolumeDir("pellmor-agent-state-" + slug) + "/bus/daemon-auth.json");
  }
  // The docker calls that named container or one of its volumes.
  std::vector<std::string> CallsOn(const std::string& container) {
    const std::string slug = container.substr(std::string("pellmor-agent-").size());
    std::vector<std::string> out;
    for (const auto& c : docker_->Calls()) {
      for (const auto& arg : c.argv) {
        if (arg == container || arg.ends_with("-" + slug) || arg.starts_with("pellmor-agent-state-" + slug + ":")) {
          out.push_back(c.Joined());
          break;
        }
      }
    }
    return out;
  }
  void Marker(const std::string& home, const json& marker) {
    ASSERT_FALSE(base::MkdirAll(home + "/bus", 0700));
    ASSERT_FALSE(pb::WritePrivateFileAtomic(home + "/bus/docker-agent.json", marker.dump(), 0600));
  }
  // The agent container of each: the origin's name for the default
  // account, that name, "--" and the saved name for another.
  std::string Container(const pb::Principal& p) {
    const std::string origin = "pellmor-agent-" + pb::dockerAgentSlug(svc_->BaseURL());
    return p.Name == "default" ? origin : origin + "--" + p.Name;
  }

  std::string user_, alice_, bob_;
  std::unique_ptr<pb::testing::FakeService> svc_;
  std::optional<pb::testing::FakeUserManager> manager_;
  std::optional<pb::testing::FakeSystemctlRelay> relay_;
  std::optional<pb::testing::FakeDocker> docker_;
};

// bob never used Docker; alice's agent runtime (named after the origin, as
// every runtime was; or a name of its own in alice's marker) is there.
// bob's dry run and confirmed uninstall plan and touch nothing of it and
// say they left it: its pairing stays live at the service, its container,
// volumes and alice's marker stay. A run killed after bob's pairing was
// revoked is finished by the next; the command once more, and with a name
// that is no account, changes nothing of alice's.
TEST_F(UninstallAccountsProgramTest, AnAccountThatNeverUsedDockerLeavesAnotherAccountsAgent) {
  pb::Principal alice = Login(alice_, "alice");
  ASSERT_EQ(alice.Name, "default");
  const std::string origin = pb::dockerAgentSlug(svc_->BaseURL());
  struct Case {
    std::string name;
    std::optional<json> marker;
    std::string container;
    bool kill;
  } cases[] = {
      {"alice's marker names the origin's container", json{{"base_url", svc_->BaseURL()}},
       "pellmor-agent-" + origin, true},
      {"no marker; the origin's container", std::nullopt, "pellmor-agent-" + origin, false},
      {"alice's marker names a container of its own",
       json{{"base_url", svc_->BaseURL()}, {"container", "pellmor-agent-alice-box"}}, "pellmor-agent-alice-box",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string daemon = "dmn_agent_" + std::to_string(++n);
    AgentRuntime(c.container, daemon);
    if (c.marker) Marker(alice.Home, *c.marker);
    pb::Principal bob = Login(bob_, "bob");
    ASSERT_NE(bob.Name, "");
    ASSERT_TRUE(pb::uninstallPathContains(alice.Home, bob.Home)) << bob.Home;
    const std::string markerFile = alice.Home + "/bus/docker-agent.json";
    const std::string markerText = base::ReadFile(markerFile).value_or("");
    docker_->ClearLog();

    ProgramOutcome dry = Pellmor({"--account", bob.Name, "uninstall", "--dry-run"});
    ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
    json plan = dry.Out();
    EXPECT_TRUE(ActionNamed(plan, "unpair_docker_daemon").is_null()) << dry.out;
    EXPECT_EQ(ActionNamed(plan, "remove_docker_containers")["status"], "skipped") << dry.out;
    EXPECT_EQ(ActionNamed(plan, "remove_docker_volumes")["status"], "skipped") << dry.out;
    EXPECT_THAT(ActionNamed(plan, "docker_other_origins")["detail"]["containers"], ::testing::Contains(c.container))
        << dry.out;
    EXPECT_EQ(ActionNamed(plan, "remove_docker_runtime_markers")["status"], "skipped") << dry.out;

    if (c.kill) {
      // Stopped dead in the run's second Docker listing, after bob's own
      // pairing was revoked and before anything of Docker was touched.
      const std::string gate = P("gate");
      docker_->AddDelay("ps -a", 0, 1);
      docker_->AddHold("ps -a", gate, 1);
      pid_t pid = Spawn({"--account", bob.Name, "uninstall", "--yes"}, "killed", Env());
      ASSERT_TRUE(pb::testing::WaitUntil([&] { return static_cast<bool>(base::Lstat(gate + ".held")); }));
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      Wait(pid, "killed");
      ASSERT_FALSE(pb::WritePrivateFileAtomic(gate, "", 0600));
      EXPECT_TRUE(base::Lstat(bob.Home));
      EXPECT_EQ(StateOf(daemon), FakeDaemonState::kActive);
      EXPECT_TRUE(RuntimeThere(c.container));
    }

    ProgramOutcome run = Pellmor({"--account", bob.Name, "uninstall", "--yes"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    json out = run.Out();
    EXPECT_EQ(out["ok"], true) << run.out;
    EXPECT_EQ(ActionNamed(out, "remove_pellmor_home")["status"], "removed") << run.out;
    EXPECT_FALSE(base::Lstat(bob.Home));
    EXPECT_FALSE(Saved(bob.Name));
    // Nothing of alice's runtime: only listed, never read, revoked or removed.
    EXPECT_EQ(StateOf(daemon), FakeDaemonState::kActive);
    EXPECT_TRUE(RuntimeThere(c.container));
    for (const std::string& call : CallsOn(c.container)) ADD_FAILURE() << "docker " << call;
    for (const auto& call : docker_->Calls()) {
      EXPECT_TRUE(call.Joined().starts_with("ps -a --format") || call.Joined().starts_with("volume ls"))
          << call.Joined();
    }
    json others = ActionNamed(out, "docker_other_origins");
    EXPECT_THAT(others["detail"]["containers"], ::testing::Contains(c.container)) << run.out;
    EXPECT_THAT(others["detail"]["volumes"],
                ::testing::Contains("pellmor-agent-state-" + c.container.substr(std::string("pellmor-agent-").size())));
    EXPECT_THAT(others.value("message", ""), HasSubstr("this uninstall targets only its own account's"));
    EXPECT_EQ(base::ReadFile(markerFile).value_or(""), markerText);
    EXPECT_TRUE(Saved("default"));

    // Once more, and with a name that is no saved account: refused, and
    // still nothing of alice's.
    for (const std::string& name : {bob.Name, bob.Name + "x"}) {
      ProgramOutcome again = Pellmor({"--account", name, "uninstall", "--yes"});
      EXPECT_EQ(again.code, 1) << again.out << again.err;
      EXPECT_EQ(again.out, "");
    }
    EXPECT_EQ(StateOf(daemon), FakeDaemonState::kActive);
    EXPECT_TRUE(RuntimeThere(c.container));

    docker_->Edit([&](json& st) {
      st["containers"] = json::object();
      st["volumes"] = json::object();
    });
    (void)base::Remove(markerFile);
  }
}

// bob's agent has a name of its own beside alice's: each account's
// `ephemeral ensure` mints in its own container, and each uninstall revokes
// and removes exactly its own runtime, bob's first while alice's stays.
TEST_F(UninstallAccountsProgramTest, TwoAccountsOfOneOriginEachHaveTheirOwnAgent) {
  pb::Principal alice = Login(alice_, "alice");
  pb::Principal bob = Login(bob_, "bob");
  ASSERT_EQ(alice.Name, "default");
  ASSERT_THAT(bob.Name, ::testing::MatchesRegex("bob-[0-9a-f]{12}"));
  const std::string aliceBox = Container(alice), bobBox = Container(bob);
  AgentRuntime(aliceBox, "dmn_alice_box");
  AgentRuntime(bobBox, "dmn_bob_box");
  const std::string answer = R"({"handle":"%s.e-0123abcd","agent_secret":"as_from%sbox","identity_class":"ephemeral"})";
  for (const std::string who : {"alice", "bob"}) {
    std::string text = answer;
    text.replace(text.find("%s"), 2, who);
    text.replace(text.find("%s"), 2, who);
    docker_->AddExecAnswer(who == "alice" ? aliceBox : bobBox, "ephemeral ensure", 0, text);
  }
  for (const pb::Principal& p : {alice, bob}) {
    SCOPED_TRACE(p.Name);
    docker_->ClearLog();
    ProgramOutcome o = Pellmor({"--account", p.Name, "ephemeral", "ensure", "--session", "s1", "--json"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.Out().value("handle", ""), p.Account + ".e-0123abcd") << o.out;
    std::vector<std::string> execs;
    for (const auto& c : docker_->CallsStartingWith("exec")) execs.push_back(c.argv.at(1));
    EXPECT_EQ(execs, std::vector<std::string>{Container(p)});
  }

  docker_->ClearLog();
  ProgramOutcome first = Pellmor({"--account", bob.Name, "uninstall", "--yes"});
  EXPECT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(first.Out()["ok"], true) << first.out;
  EXPECT_EQ(ActionNamed(first.Out(), "remove_docker_containers")["paths"], json({bobBox})) << first.out;
  EXPECT_EQ(StateOf("dmn_bob_box"), FakeDaemonState::kRevoked);
  EXPECT_FALSE(docker_->HasContainer(bobBox));
  EXPECT_FALSE(docker_->HasVolume("pellmor-agent-state-" + bobBox.substr(14)));
  EXPECT_EQ(StateOf("dmn_alice_box"), FakeDaemonState::kActive);
  EXPECT_TRUE(RuntimeThere(aliceBox));
  for (const std::string& call : CallsOn(aliceBox)) ADD_FAILURE() << "docker " << call;

  ProgramOutcome second = Pellmor({"--account", alice.Name, "uninstall", "--yes"});
  EXPECT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_EQ(ActionNamed(second.Out(), "remove_docker_containers")["paths"], json({aliceBox})) << second.out;
  EXPECT_EQ(StateOf("dmn_alice_box"), FakeDaemonState::kRevoked);
  EXPECT_FALSE(docker_->HasContainer(aliceBox));
  EXPECT_FALSE(base::Lstat(alice.Home));
}

// The dry run of bob, twice, reads his home and its message store
// (transient runtimes, Codex homes) and leaves every file of the user's
// home as it was, byte for byte, and every folder's time: no -wal or -shm
// file beside a store that had none, not even for a while. A store of an
// earlier schema (as an older program left it, a newer one installed and
// its daemon not yet run) is not migrated: the plan says that its records
// could not be read. alice's, which her home holding bob's refuses, and a
// wrong word change nothing either.
TEST_F(UninstallAccountsProgramTest, ADryRunLeavesEveryFileOfBothHomesAsItFoundIt) {
  pb::Principal alice = Login(alice_, "alice");
  pb::Principal bob = Login(bob_, "bob");
  ASSERT_TRUE(pb::uninstallPathContains(alice.Home, bob.Home)) << bob.Home;
  // 0: the store as `bus init` makes it today; else a store of that
  // earlier schema.
  for (const int schema : {0, 8, 5, 1}) {
    SCOPED_TRACE("schema " + std::to_string(schema));
    for (const pb::Principal* p : {&alice, &bob}) {
      const std::string store = p->Home + "/bus/history.sqlite";
      (void)base::Remove(store);
      ProgramOutcome init = Pellmor({"--account", p->Name, "bus", "init"});
      ASSERT_EQ(init.code, 0) << init.out << init.err;
      ASSERT_TRUE(base::Lstat(store)) << p->Home;
      if (schema != 0) {
        ASSERT_FALSE(base::Remove(store));
        auto db = base::sqlite::Database::Open(store);
        ASSERT_TRUE(db) << db.error().Message();
        ASSERT_FALSE(pb::testing::BuildLegacyStore(*db, schema));
        ASSERT_FALSE(db->Close());
        ASSERT_FALSE(base::Chmod(store, 0600));
      }
      ASSERT_FALSE(base::Lstat(store + "-wal")) << p->Home;
    }
    const auto before = Contents(user_);
    const auto stamps = Tree(user_);
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE("run " + std::to_string(pass));
      ProgramOutcome dry = Pellmor({"--account", bob.Name, "uninstall", "--dry-run"});
      ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
      json plan = dry.Out();
      EXPECT_EQ(plan["dry_run"], true) << dry.out;
      json transient = ActionNamed(plan, "stop_transient_runtimes");
      if (schema == 0) {
        EXPECT_EQ(transient["message"], "no transient runtimes recorded") << dry.out;
      } else {
        EXPECT_EQ(transient["status"], "warning") << dry.out;
        EXPECT_THAT(transient.value("message", ""), HasSubstr("could not read the home's transient runtime records"));
        EXPECT_EQ(transient.value("error", ""),
                  "pellmor bus sqlite history schema " + std::to_string(schema) +
                      " needs migration before read-only inspection (current " +
                      std::to_string(pb::kStoreSchemaVersion) + ")")
            << dry.out;
      }
      EXPECT_EQ(Changed(before, Contents(user_)), std::vector<std::string>{});
      ProgramOutcome refused = Pellmor({"--account", alice.Name, "uninstall", "--dry-run"});
      EXPECT_EQ(refused.code, 1) << refused.out;
      EXPECT_THAT(refused.err, HasSubstr("contains other saved account homes"));
      EXPECT_EQ(Changed(before, Contents(user_)), std::vector<std::string>{});
    }
    ProgramOutcome wrong = Pellmor({"--account", bob.Name, "uninstall", "--dry-run", "now"});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_THAT(wrong.err, HasSubstr("uninstall does not accept positional arguments"));
    EXPECT_EQ(Changed(before, Contents(user_)), std::vector<std::string>{});
    EXPECT_EQ(Changed(stamps, Tree(user_)), std::vector<std::string>{});
  }
}

// bob is signed out while his daemon is installed as a service: the logout
// names the command that removes what it left. Until that runs, the
// default account's uninstall (dry or not, twice) refuses, names bob's home
// and that command, and changes nothing, not even alice's pairing; the
// named command removes bob's home and service, and then alice's uninstall
// goes through.
TEST_F(UninstallAccountsProgramTest, ASignedOutAccountsHomeIsNamedAndKept) {
  pb::Principal alice = Login(alice_, "alice");
  const std::string aliceDaemon = svc_->Pairing().Daemons().back().DaemonID;
  pb::Principal bob = Login(bob_, "bob");
  ASSERT_TRUE(pb::uninstallPathContains(alice.Home, bob.Home)) << bob.Home;
  ASSERT_FALSE(pb::WritePrivateFileAtomic(bob.Home + "/notes.md", "bob's own notes\n", 0600));
  auto unit = newSystemdServiceConfig(bob.Home, "", PELLMOR_BINARY);
  ASSERT_TRUE(unit) << unit.error().Message();
  ASSERT_FALSE(writeServiceFile(unit->UnitPath, buildSystemdUnit(*unit)));

  ProgramOutcome logout = Pellmor({"auth", "logout", bob.Name, "--yes"});
  ASSERT_EQ(logout.code, 0) << logout.out << logout.err;
  const std::string remove = RenderCommand({"pellmor", "uninstall", "--home", bob.Home, "--yes"});
  EXPECT_THAT(logout.out, HasSubstr("The selected account daemon is installed and credential-less"));
  EXPECT_THAT(logout.out, HasSubstr("Remove what was left (the home " + bob.Home +
                                    " and its daemon service) on purpose with: " + remove + "\n"))
      << logout.out;
  ASSERT_FALSE(Saved(bob.Name));
  // The name is gone: only the home names the account now.
  EXPECT_EQ(Pellmor({"--account", bob.Name, "uninstall", "--dry-run"}).code, 1);

  const auto before = Tree(alice.Home);
  for (const char* mode : {"--dry-run", "--yes", "--yes"}) {
    SCOPED_TRACE(mode);
    ProgramOutcome o = Pellmor({"--account", "default", "uninstall", mode});
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("Pellmor home " + alice.Home + " contains the account home " + bob.Home +
                                 ", which no saved account names any more"));
    EXPECT_THAT(o.err, HasSubstr("Remove it on purpose first with: " + remove));
    EXPECT_EQ(Tree(alice.Home), before);
    EXPECT_EQ(StateOf(aliceDaemon), FakeDaemonState::kActive);
  }

  ProgramOutcome removal = Pellmor({"uninstall", "--home", bob.Home, "--yes"});
  EXPECT_EQ(removal.code, 0) << removal.out << removal.err;
  EXPECT_EQ(removal.Out()["ok"], true) << removal.out;
  EXPECT_FALSE(base::Lstat(bob.Home));
  EXPECT_FALSE(base::Lstat(unit->UnitPath));
  EXPECT_TRUE(base::Lstat(alice.Home + "/bus/daemon-auth.json"));
  EXPECT_EQ(StateOf(aliceDaemon), FakeDaemonState::kActive);

  ProgramOutcome last = Pellmor({"--account", "default", "uninstall", "--yes"});
  EXPECT_EQ(last.code, 0) << last.out << last.err;
  EXPECT_FALSE(base::Lstat(alice.Home));
  EXPECT_EQ(StateOf(aliceDaemon), FakeDaemonState::kRevoked);
}

}  // namespace
}  // namespace pellmor::cmd
