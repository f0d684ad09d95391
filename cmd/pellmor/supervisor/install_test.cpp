// The supervised install and the routing of a supervised home's commands:
// the supervisor's service through the fake user manager, the handoff
// transaction against a scripted supervisor on the real control socket
// (every answer and failure chosen by the test, every request recorded),
// with the home's own unit running a fake daemon, and the routing through
// the registry, the ownership question and the repair of a deleted helper.
#include "cmd/pellmor/supervisor/install.h"
#include "cmd/pellmor/supervisor/migrate.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/pellmorbus/constants.h"

#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/pins.h"
#include "cmd/pellmor/service/uninstall.h"
#include "cmd/pellmor/service/service_test_fixture.h"
#include "cmd/pellmor/supervisor/hooks_test_fixture.h"
#include "cmd/pellmor/supervisor/cleanup.h"
#include "cmd/pellmor/supervisor/handoff.h"
#include "cmd/pellmor/supervisor/service.h"
#include "cmd/pellmor/supervisor/supervisor.h"
#include "internal/base/base_seams.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsupervisor/helper.h"
#include "internal/pellmorsupervisor/registry.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/testing/fake_npm_registry.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_daemon.h"
#include "internal/testing/program.h"
#include "internal/testing/stdout_capture.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;
using pellmorbus::testing::WaitUntil;
namespace sup = pellmorsupervisor;

// A supervisor played by the test on the real control socket: each request
// is decoded, recorded with a sequence number and answered by the handler.
class ScriptedSupervisor {
 public:
  // A handler's answer with this id is never sent: the connection is reset
  // with the request unread, as when the supervisor is killed before it
  // reads a request it was sent.
  static constexpr std::string_view kNoAnswer = "no-answer";
  using Handler = std::function<sup::Response(const sup::Request&)>;
  // Removes a socket file left at the path, since binding a Unix socket to an existing path fails,
  // and listens before it starts the thread, so a client can connect as soon as the constructor
  // returns. The handler runs on that thread, so whatever it captures by reference must outlive
  // this object: tests declare their Model before the peer.
  ScriptedSupervisor(std::string socketPath, Handler handler) : path_(std::move(socketPath)), handler_(std::move(handler)) {
    (void)base::MkdirAll(base::filepath::Dir(path_), 0700);
    (void)base::Unlink(path_);
    auto l = base::ListenUnix(path_, 0600);
    EXPECT_TRUE(l) << l.error().Message();
    // With no listener the thread is never started, so Stop() finds nothing to join and returns at
    // once.
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSupervisor() { Stop(); }
  // Can be called more than once: after the join the thread is no longer joinable, so the
  // destructor's call does nothing. The socket path is unlinked last, which is why a second
  // supervisor on the same path must be created after the first has stopped.
  void Stop() {
    if (!thread_.joinable()) return;
    // serve() leaves its loop when Accept() fails, so the listener is closed before the join;
    // joining first would wait on a thread still blocked in Accept().
    listener_.Close();
    thread_.join();
    (void)base::Unlink(path_);
  }
  // Returns a copy taken under the lock, because the serving thread may append while the test
  // reads.
  std::vector<sup::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Ops() {
    std::vector<std::string> ops;
    for (const auto& r : Requests()) ops.push_back(r.Op + ":" + r.ID.substr(0, r.ID.rfind('-')));
    return ops;
  }

 private:
  // Serves one connection at a time on one thread. Handler calls therefore never overlap within
  // one peer, and each sees the state its predecessors left; a slow handler holds up the next
  // client.
  void serve() {
    while (true) {
      auto conn = listener_.Accept();
      if (!conn) return;
      // Decoded before it is taken from the socket, so that an answer
      // withheld can leave it unread.
      auto req = sup::DecodeRequest(peekLine(conn->fd()));
      // What does not decode is neither recorded nor passed to the handler, so a client that
      // connects and sends nothing leaves no request behind.
      if (!req) continue;
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs and before any answer, so a test that has its result
        // back finds the request here, including one whose answer was withheld.
        requests_.push_back(*req);
      }
      sup::Response resp = handler_(*req);
      // The marker travels in the answer's ID, so it must be tested before the ID is overwritten
      // with the request's below. The handler has already run at this point, so a state change it
      // made stands although the client sees a broken connection.
      if (resp.ID == kNoAnswer) {
        // Closed with the request unread, the peer's read fails with
        // ECONNRESET.
        (void)conn->Close();
        continue;
      }
      // Now the request is really consumed. Closing with it still unread would reset the
      // connection, and the client could lose the answer written to it. The line may take up to 1
      // << 20 = 1048576 bytes here.
      base::LineReader reader(*conn);
      if (!reader.ReadLine(1 << 20)) continue;
      // The answer echoes the ID of its request, so handlers can leave the ID empty.
      resp.ID = req->ID;
      (void)conn->Write(sup::EncodeResponse(resp) + "\n");
      (void)conn->Close();
    }
  }
  // The request line, left on the socket; empty when none comes whole
  // within a few seconds.
  static std::string peekLine(int fd) {
    ::pollfd p{fd, POLLIN, 0};
    // A timeout gives 0 and an error gives -1; both count as no request.
    if (::poll(&p, 1, 5000) != 1) return "";
    std::string buf(1 << 16, '\0');
    // MSG_PEEK copies the bytes without taking them from the socket, which is what lets serve()
    // choose between an answer and a reset afterwards. At most 1 << 16 = 65536 bytes are looked
    // at, so a request line in these tests has to be shorter than that, newline included.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return "";
    buf.resize(static_cast<size_t>(n));
    const size_t nl = buf.find('\n');
    // The newline itself is left out of the returned line.
    return nl == std::string::npos ? "" : buf.substr(0, nl);
  }
  std::string path_;
  Handler handler_;
  base::Listener listener_;
  std::thread thread_;
  // Guards requests_ alone; the path, the handler and the listener are set before the thread
  // starts.
  std::mutex mu_;
  std::vector<sup::Request> requests_;
};

// Builds an accepted answer, with a home state when one is given. The ID stays empty because
// serve() fills it in.
sup::Response Answer(std::optional<sup::HomeState> state = std::nullopt) {
  sup::Response r;
  r.OK = true;
  r.State = std::move(state);
  return r;
}
// A production home found with its own service.
migrationHome ProductionHome(const std::string& home) {
  migrationHome h;
  h.Home = home;
  h.Environment = "production";
  return h;
}

// A refusal is still an answer: its text becomes the message of the caller's error and the request
// is not retried. A supervisor that dies is played with kNoAnswer instead.
sup::Response Refuse(const std::string& text) {
  sup::Response r;
  r.OK = false;
  r.Error = text;
  return r;
}

// The eight values stand in the order supervisorHandoffValues describes: launch settings first,
// then whether the home's own service can be restored (index 6) and the schema snapshot (index 7).
// The same inputs must give the same ID, because a repeated install has to recognise its own open
// handoff.
TEST(SupervisorHandoffTransaction, SameInputsSameIDEachInputChangesIt) {
  const std::vector<std::string> base = {"production", "", "", "/f", "/usr/bin/tmux", "", "true", "schema:9"};
  const std::string id = supervisorHandoffTransaction("install", "/h/./a/", " 1.2.3 ", false, base);
  EXPECT_EQ(id.rfind("install-", 0), 0u);
  // "install-" has 8 characters, so the whole ID has 8 + 32 = 40.
  EXPECT_EQ(id.size(), std::string("install-").size() + 32);
  // Cleaning and trimming give the same id.
  std::vector<std::string> spaced = base;
  spaced[3] = " /f ";
  EXPECT_EQ(supervisorHandoffTransaction("install", "/h/a", "1.2.3", false, spaced), id);
  std::set<std::string> seen = {id, supervisorHandoffTransaction("install", "/h/a", "1.2.3", true, base)};
  for (size_t i = 0; i < base.size(); ++i) {
    std::vector<std::string> changed = base;
    // The flag and the schema entry are switched to another value of their own form, "true" to
    // "false" and "schema:9" to "schema:8". The others get an "x", so "production" becomes
    // "productionx" and an empty value becomes "x".
    changed[i] = i == 6 ? "false" : i == 7 ? "schema:8" : changed[i] + "x";
    seen.insert(supervisorHandoffTransaction("install", "/h/a", "1.2.3", false, changed));
  }
  seen.insert(supervisorHandoffTransaction("migration", "/h/a", "1.2.3", false, base));
  // Eight changed values plus the plain ID, the manual repair variant and the migration kind make
  // 8 + 3 = 11 distinct IDs; any collision would shrink the set.
  EXPECT_EQ(seen.size(), base.size() + 3) << "every input changes the id";
}

// A lease needs both an open handoff and its start time. Missing either one, or having outlived
// 170 s, gives no remaining time rather than zero or a negative one.
TEST(SupervisorHandoffLease, RemainingOnlyForAnOpenHandoffWithAStart) {
  auto now = std::chrono::system_clock::now();
  sup::HomeState s;
  s.HandoffID = "install-x";
  EXPECT_FALSE(supervisorHandoffLeaseRemaining(now, s));
  s.HandoffStartedAt = sup::StateTime::FromTimePoint(now - std::chrono::seconds(1));
  auto left = supervisorHandoffLeaseRemaining(now, s);
  ASSERT_TRUE(left);
  // Started 1 s ago under a 170 s lease, about 169 s are left; the bounds accept more than 168 s
  // and up to 170 s.
  EXPECT_GT(*left, std::chrono::seconds(168));
  EXPECT_LE(*left, std::chrono::seconds(170));
  s.HandoffStartedAt = sup::StateTime::FromTimePoint(now - std::chrono::seconds(171));
  // 171 s is past the 170 s lease, so the handoff no longer holds anyone back although its ID is
  // still set.
  EXPECT_FALSE(supervisorHandoffLeaseRemaining(now, s));
  s.HandoffID.clear();
  s.HandoffStartedAt = sup::StateTime::FromTimePoint(now);
  EXPECT_FALSE(supervisorHandoffLeaseRemaining(now, s));
}

// Runs the real install, routing and migration code against a fake user manager, a fake daemon
// binary and a supervisor the test controls. Peer() and LogSystemctl() write into one event list,
// so a test can compare the order of supervisor requests with that of systemctl calls. Handlers
// run on the peer's thread; events_ and started_ are therefore used under mu_ while a peer is
// alive.
class SupervisedInstallTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    // These variables feed the code under test: PELLMOR_IO_FORCE_SUPERVISOR, for one, adds an
    // argument to the supervisor's service. Values inherited from the shell that runs the tests
    // would change the expected definitions and transaction IDs.
    for (const char* v : {"PELLMOR_IO_TMUX_BIN", "PELLMOR_IO_ZELK_BIN", "PELLMOR_IO_LOCAL_SYNC_V2", "XDG_RUNTIME_DIR",
                          "PELLMOR_IO_FORCE_SUPERVISOR"}) {
      UnsetEnv(v);
    }
    SetEnv("PELLMOR_IO_NPM_BIN", "npm");
    unitDir_ = P("user/.config/systemd/user");
    // The helper is installed from this process's own executable, which here would be the test
    // binary. Pointing it at the built program gives the supervisor a real helper, and the repair
    // test compares the restored helper with that same file.
    self_.emplace(pellmorbus::SelfExecutablePath, [] { return base::Result<std::string>(PELLMOR_BINARY); });
    // A plain development build: the helper is copied without validation.
    version_.emplace(sup::ProgramVersion, [] { return std::string("dev"); });
    // Long enough to show that a refused dial is retried, short enough that a test without a
    // supervisor fails quickly.
    dial_.emplace(supervisorDialRetryWindow, [] { return std::chrono::nanoseconds(std::chrono::milliseconds(600)); });
    ready_.emplace(supervisorReadinessWait, [] { return std::chrono::nanoseconds(std::chrono::seconds(5)); });
    fakeDaemon_ = P("bin/fake-daemon");
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0755));
    // The fake daemon reports "dev", the same version the ProgramVersion override gives. The
    // health wait compares versions, so the two must be changed together.
    ASSERT_TRUE(pellmorbus::testing::WriteFakeDaemon(fakeDaemon_, "dev"));
    supPaths_ = *sup::DefaultPaths();
    hooks_.emplace();
  }
  // Peers are locals of the test body and have been joined by now, so started_ can be read without
  // the lock. SIGKILL cannot be ignored, so waitpid returns, and the daemons that write into the
  // test's directory are gone before the base fixture is taken down.
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
    mgr_.reset();
    hooks_.reset();
    self_.reset();
    version_.reset();
    dial_.reset();
    ready_.reset();
    PellmorProgramTest::TearDown();
  }
  // The environment the fake manager gives the units it runs. HOME and XDG_CONFIG_HOME lie in the
  // test's directory, so a daemon started as a unit does not touch the real user's files.
  std::vector<std::string> DaemonEnv() {
    return {"HOME=" + P("user"), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + P("user/.config")};
  }
  // Not part of SetUp because some tests need no manager and one starts a fresh manager for each
  // case. The two supervisor units are recorded but not run: the scripted or in-process supervisor
  // holds the control socket in their place.
  void StartManager() {
    mgr_.emplace(unitDir_, DaemonEnv());
    mgr_->fake.SetRecordOnly(std::string(kSupervisorUnitName));
    mgr_->fake.SetRecordOnly(std::string(kSupervisorMigrateUnitName));
  }
  // The home's own unit, running the fake daemon, started and answering.
  std::string InstallLegacyUnit() {
    auto c = newSystemdUninstallConfig("");
    EXPECT_TRUE(c);
    // Replaces the program in the definition by the fake daemon and leaves the unit's name and
    // path as the real code computes them, so the install later finds this unit as the home's own.
    c->ProgramArguments = std::vector<std::string>{fakeDaemon_, "bus", "run", "--home", home_};
    c->StdoutPath = P("legacy.out");
    c->StderrPath = P("legacy.err");
    EXPECT_FALSE(writeServiceFile(c->UnitPath, buildSystemdUnit(*c)));
    EXPECT_FALSE(base::MkdirAll(home_, 0700));
    // The manager learns of a newly written unit file at a reload, so this precedes the start, as
    // with real systemd.
    EXPECT_EQ(mgr_->fake.Systemctl({"--user", "daemon-reload"}).exitCode, 0);
    EXPECT_EQ(mgr_->fake.Systemctl({"--user", "start", c->UnitName}).exitCode, 0);
    // An install begun before the socket answers would take the home for one without a running
    // daemon.
    EXPECT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }));
    // Forgets the calls of this setup, so later assertions on the manager's calls see what the
    // code under test did.
    mgr_->fake.ClearCalls();
    return c->UnitName;
  }
  // What the supervisor would do on "start": run the home's daemon.
  void StartSupervisedDaemon() {
    pid_t pid = pellmorbus::testing::SpawnProgram(fakeDaemon_, {"bus", "run", "--home", home_}, {},
                                                  P("supervised.out"), P("supervised.err"));
    // The peer's thread calls this while handling "start", hence the lock. A recorded PID is what
    // makes TearDown end and reap the process.
    std::lock_guard lock(mu_);
    started_.push_back(pid);
  }
  // Ends the daemons the scripted supervisor started.
  void StopSupervisedDaemons() {
    // Ends the daemons between two cases of one test. The list is cleared after reaping, since a
    // PID left in it could belong to another process by the time TearDown sends its signal.
    std::lock_guard lock(mu_);
    for (pid_t pid : started_) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
    started_.clear();
  }
  // Compares the complete argument list, "--user" included, so a "disable --now" is not found by
  // asking for a plain "disable". Tests use that difference to tell the two apart.
  bool CalledSystemctl(const std::vector<std::string>& args) {
    for (const auto& c : mgr_->fake.Calls()) {
      if (c == args) return true;
    }
    return false;
  }
  // An explicit install of the fixture's home with the fake daemon as candidate. The fixed schema
  // number 9 shows up as "schema:9" in the handoff's transaction values and as
  // RollbackSchemaVersion in the prepare request.
  base::Result<json> Install(const base::Context& ctx = base::Background()) {
    SupervisedInstallOptions o;
    o.binary = fakeDaemon_;
    o.explicitInstall = true;
    o.rollbackSchemaVersion = 9;
    return installSupervisedHomeWithCodexDrainContext(ctx, o);
  }
  // Runs a command that prints JSON and returns the parsed output. Given errOut, the error is
  // handed to the caller; without it the command has to succeed.
  json Printed(const std::function<base::Error()>& fn, base::Error* errOut = nullptr) {
    pellmorbus::testing::StdoutCapture cap(P("stdout.txt"));
    base::Error err = fn();
    // Ends the capture before anything is asserted, so the text of a failed expectation does not
    // land in the captured output.
    std::string out = cap.Finish();
    if (errOut) {
      *errOut = err;
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    // With exceptions turned off, output that is not JSON gives a discarded value, and the
    // assertions on its keys fail instead of the test throwing.
    return json::parse(out, nullptr, false);
  }

  // The approved release 1.2.3 over loopback TLS, the policy approving it,
  // and discovery naming only this test's home.
  struct MigrationRelease {
    // Declared first and so destroyed last, after the overrides that send the code under test to
    // this registry. The whole struct has to live as long as the migration it serves.
    std::unique_ptr<pellmorbus::testing::FakeNPMRegistry> registry;
    std::optional<base::ScopedOverride<std::string()>> origin;
    std::optional<base::ScopedOverride<base::Result<sup::UpdatePolicy>(const base::Context&, const sup::HomeState&)>>
        policy;
    std::optional<base::ScopedOverride<base::Result<std::vector<migrationHome>>()>> discover;
  };
  void ServeRelease(MigrationRelease& r) {
    SetEnv("SSL_CERT_FILE", base::Getenv("SSL_CERT_FILE"));
    SetEnv("SSL_CERT_DIR", base::Getenv("SSL_CERT_DIR"));
    pellmorbus::testing::UseTestTrust();
    auto reg = pellmorbus::testing::FakeNPMRegistry::Start();
    ASSERT_TRUE(reg) << reg.error().Message();
    r.registry = std::move(*reg);
    // The origin is copied into the override, so the answer does not depend on r staying at one
    // address.
    r.origin.emplace(sup::RegistryOrigin, [o = r.registry->Origin()] { return o; });
    const std::string tarball = pellmorbus::testing::FakeDaemonPackage("1.2.3");
    r.registry->Publish("1.2.3", tarball);
    // Captures the tarball by value, because the override is called after this function has
    // returned. The integrity is computed over the very bytes published above; a digest of
    // anything else would make the download fail its check.
    r.policy.emplace(migrationFetchUpdatePolicy, [tarball](const base::Context&, const sup::HomeState&) {
      sup::UpdatePolicy p;
      p.Supervisor.Enabled = true;
      p.Supervisor.PackageName = "@pellmor-io/cli";
      p.Supervisor.TargetVersion = "1.2.3";
      p.Supervisor.Integrity = pellmorbus::testing::SHA512Integrity(tarball);
      return base::Result<sup::UpdatePolicy>(p);
    });
    r.discover.emplace(discoverMigrationHomes, [home = home_] {
      return base::Result<std::vector<migrationHome>>(std::vector<migrationHome>{ProductionHome(home)});
    });
  }
  // The real supervisor, in process, with short timings.
  struct InProcessSupervisor {
    sup::Server srv;
    base::CancelContext serve = base::WithCancel(base::Background());
    base::Error served;
    std::thread thread;
    ~InProcessSupervisor() {
      // Cancelling is what makes Serve return, so it comes before the join. A test may have joined
      // already to read served, hence the joinable check; destroying a std::thread that is still
      // joinable would end the program.
      serve.cancel();
      if (thread.joinable()) thread.join();
    }
  };
  void StartServer(InProcessSupervisor& s) {
    // Everything on the server is set before its thread starts, so these writes need no lock.
    // Afterwards its fields are read under srv.mu.
    s.srv.paths = supPaths_;
    s.srv.ReadinessTimeout = std::chrono::seconds(5);
    s.srv.StabilityWindow = std::chrono::milliseconds(500);
    s.srv.HealthInterval = std::chrono::milliseconds(200);
    s.srv.RollbackWindow = std::chrono::seconds(30);
    s.srv.UpdateInitialDelay = std::chrono::seconds(-1);
    // The real health and runtime checks stay in use, so a handoff only goes through here when the
    // downloaded fake daemon runs and answers at the expected version.
    s.srv.ReadinessCheck = sup::daemonHealthMatches;
    s.srv.RuntimeValidator = [](const base::Context& ctx, const std::string& bin, const std::string& version) {
      return sup::ValidateRuntimeBinary(ctx, bin, version);
    };
    s.thread = std::thread([&s] { s.served = s.srv.Serve(s.serve.ctx); });
    // Without this wait the first request of the test would race the server's start.
    ASSERT_TRUE(WaitUntil([&] { return !waitForSupervisorReadyContext(base::Background(), supPaths_); }));
  }

  // The scripted supervisor's view of the home and the test's choices.
  struct Model {
    // What "prepare" reports decides the install's road: "stopped" makes it stop the home's own
    // unit and send "start", while "running" makes it go straight to the health wait.
    std::string prepareDesired = "stopped";
    // True plays a home the supervisor held before. The install then leaves the home's own unit
    // alone but still sends "start".
    bool prepareExisted = false;
    // The commit is refused with an answer, unlike commitsUnanswered, where the connection breaks.
    // With commitSeenAfterFailure the handoff is closed all the same, so the next status shows the
    // commit as applied.
    bool commitFails = false;
    bool commitSeenAfterFailure = false;
    int commitsUnanswered = 0;  // taken, not applied, connection closed
    bool unansweredCommitApplied = false;  // ... or applied before the close
    // A non-empty reason is shown in status answers as the quarantine of the active version.
    std::string quarantine;
    // The daemon "start" runs exits at once: the supervisor records that
    // after its answer.
    bool exitsAtStart = false;
    // Both hooks run on the peer's thread, so what they share with the test body has to be atomic
    // or guarded.
    std::function<void()> onStart;
    std::function<void()> onCommit;
    // The home as the supervisor knows it. An empty Desired means it is not registered and
    // "status-all" lists nothing; a non-empty HandoffID means a handoff is open.
    sup::HomeState state;
  };

  // Counts the commits the model takes into commits; once the first was
  // taken the clock runs 3 s further at each reading, so a wait for that
  // commit to show by itself ends after a few probes.
  base::ScopedOverride<std::chrono::system_clock::time_point()> ClockRunningAfterTheFirstCommit(
      Model& m, std::atomic<int>& commits) {
    // Takes over m.onCommit, so a test using this clock cannot set a commit hook of its own. The
    // counter is held by reference and must outlive both the peer and the returned override.
    m.onCommit = [&commits] { ++commits; };
    return base::ScopedOverride<std::chrono::system_clock::time_point()>(
        base::Now, [&commits, offset = std::make_shared<std::atomic<int64_t>>(0)] {
          // The clock drifts only while exactly one commit has been taken: 7 readings add 21 s,
          // which is past the 20 s in which the install watches for that commit to show. The
          // second commit ends the drift, and the offset stays, so time does not jump back.
          if (commits == 1) *offset += 3;
          return std::chrono::system_clock::now() + std::chrono::seconds(offset->load());
        });
  }
  // The shared, ordered log of both sources. The peer's thread and the thread running the install
  // both append, hence the lock.
  void Event(const std::string& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::unique_ptr<ScriptedSupervisor> Peer(Model& m) {
    // Must be set before the peer starts answering: the state goes out with nearly every answer
    // and callers compare its home.
    m.state.Home = home_;
    return std::make_unique<ScriptedSupervisor>(supPaths_.Socket, [this, &m](const sup::Request& req) {
      // Cuts the ID at its last '-', which drops the changing part: an ID "prepare-17" of a
      // "prepare" is logged as "sup:prepare:prepare". An ID without a dash is kept whole. The
      // event is written before the request takes effect.
      Event("sup:" + req.Op + ":" + req.ID.substr(0, req.ID.rfind('-')));
      sup::HomeState& s = m.state;
      if (req.Op == "status-all") {
        sup::Response r = Answer();
        // The ownership question and the idle check read this list, so an empty Desired makes the
        // supervisor look as if it held no home.
        if (!s.Desired.empty()) r.States.push_back(s);
        return r;
      }
      if (req.Op == "prepare") {
        // Kept whole for the test to inspect. It is read after Install() has returned, when no
        // request is in flight, and so without a lock.
        prepared_ = req;
        s.HandoffID = req.Transaction;
        s.Desired = m.prepareDesired;
        s.HandoffExisted = m.prepareExisted;
        s.Active = s.TargetVersion = req.Version;
        // Assigns just the LaunchSettings part shared by request and state; handoff, generation
        // and outcome fields of the state are not touched by it.
        static_cast<sup::LaunchSettings&>(s) = req;
        s.Ready = s.Desired == "running";
        return Answer(s);
      }
      if (req.Op == "start") {
        s.Desired = "running";
        if (m.exitsAtStart) {
          // The answer is built before the state changes, so the caller sees a normal start. The
          // exit appears in the next status, with the generation and the failure count one higher.
          sup::Response r = Answer(s);
          s.Generation += 1;
          s.FailureCount += 1;
          s.LastOutcome = "exited_before_ready: exit status 1";
          return r;
        }
        s.Ready = true;
        if (m.onStart) m.onStart();
        // The home's own daemon may still be running, as when prepareExisted made the install skip
        // the stop. A second daemon on the same socket is not started then.
        if (!daemonSocketLive(HomePaths())) StartSupervisedDaemon();
        return Answer(s);
      }
      if (req.Op == "status") {
        // Works on a copy, so the quarantine shows in the answers without becoming part of the
        // state the test reads.
        sup::HomeState shown = s;
        if (!m.quarantine.empty()) shown.Quarantined[s.Active] = m.quarantine;
        return Answer(shown);
      }
      if (req.Op == "commit") {
        // Called before the outcome is chosen, so a commit that is lost or refused is counted too.
        if (m.onCommit) m.onCommit();
        if (m.commitsUnanswered > 0) {
          --m.commitsUnanswered;
          // An empty HandoffID is how the caller sees an applied commit. Left set, the handoff
          // still stands under its transaction and the commit may be sent again.
          if (m.unansweredCommitApplied) s.HandoffID.clear();
          sup::Response none;
          none.ID = ScriptedSupervisor::kNoAnswer;
          return none;
        }
        if (m.commitFails) {
          if (m.commitSeenAfterFailure) s.HandoffID.clear();
          return Refuse("commit answer lost");
        }
        s.HandoffID.clear();
        return Answer(s);
      }
      // Closes the handoff and leaves Desired as it was. A home that was running therefore stays
      // wanted after an abort until "stop" arrives.
      if (req.Op == "abort") {
        s.HandoffID.clear();
        return Answer(s);
      }
      if (req.Op == "stop") {
        s.Desired = "stopped";
        s.LastOutcome = "stopped";
        return Answer(s);
      }
      // Requests without a branch of their own, such as "report" and "unregister", are accepted
      // with the current state and change nothing.
      return Answer(s);
    });
  }
  // Logs every systemctl call beside the supervisor's requests.
  std::unique_ptr<base::ScopedOverride<CombinedOutput(const base::Context&, const std::vector<std::string>&)>>
  LogSystemctl() {
    return std::make_unique<
        base::ScopedOverride<CombinedOutput(const base::Context&, const std::vector<std::string>&)>>(
        systemctlCombinedOutput, [this](const base::Context&, const std::vector<std::string>& args) {
          std::string e = "systemctl";
          // Starts at 1 to leave out "--user": {"--user", "stop", "x.service"} is logged as
          // "systemctl:stop:x.service". The call still goes to the fake manager, which starts and
          // stops the home's daemon as usual.
          for (size_t i = 1; i < args.size(); ++i) e += ":" + args[i];
          Event(e);
          return testing::FakeManagerCombinedOutput(mgr_->fake.Systemctl(args));
        });
  }
  // Gives the first occurrence. A missing event gives npos, the largest size_t, so it compares as
  // later than every event found; where the presence matters, assert it separately with Has or
  // ASSERT_NE.
  size_t IndexOf(const std::vector<std::string>& events, const std::string& e) {
    auto it = std::find(events.begin(), events.end(), e);
    return it == events.end() ? std::string::npos : size_t(it - events.begin());
  }
  bool Has(const std::vector<std::string>& events, const std::string& e) { return IndexOf(events, e) != std::string::npos; }

  std::vector<std::string> events_;
  sup::Request prepared_;
  std::string unitDir_, fakeDaemon_;
  sup::Paths supPaths_;
  // The overrides are optionals so that SetUp can create them once the environment is in place and
  // TearDown can drop them in a chosen order, before the base fixture's own teardown.
  std::optional<testing::ScopedFakeUserManager> mgr_;
  std::optional<testing::ScopedSupervisorHooks> hooks_;
  std::optional<base::ScopedOverride<base::Result<std::string>()>> self_;
  std::optional<base::ScopedOverride<std::string()>> version_;
  std::optional<base::ScopedOverride<std::chrono::nanoseconds()>> dial_, ready_;
  // Guards events_ and started_. Do not hold it while calling Event(), Events() or
  // StartSupervisedDaemon(): they lock it themselves and std::mutex is not recursive.
  std::mutex mu_;
  std::vector<pid_t> started_;
};

TEST_F(SupervisedInstallTest, ServiceDefinitionDryRunAndInstall) {
  StartManager();
  ASSERT_FALSE(sup::EnsurePaths(supPaths_));
  // A small script stands in for the helper. Its content is what matters here: the generation
  // pointers further down follow a change of these bytes.
  ASSERT_FALSE(sup::AtomicWriteFile(supPaths_.Bin, "#!/bin/sh\nexit 0\n", 0700));

  // The dry run returns the definition it would write. The checks after it show that neither the
  // launcher nor the unit file was created and that the manager was not called.
  auto dry = installSupervisorServiceContext(base::Background(), supPaths_, true);
  ASSERT_TRUE(dry) << dry.error().Message();
  EXPECT_EQ((*dry)["dry_run"], true);
  EXPECT_EQ((*dry)["unit_name"], "pellmor-supervisor.service");
  EXPECT_FALSE(dry->contains("installed"));
  const json args = (*dry)["program_arguments"];
  // Eleven arguments, from the launcher at index 0 through "supervisor" at 7 to the root directory
  // at 10, the last one. Forced development mode puts its flag after them.
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[0], supPaths_.Bin + ".launcher");
  EXPECT_EQ(args[7], "supervisor");
  EXPECT_EQ(args[10], supPaths_.Root);
  const std::string unit = (*dry)["unit"];
  EXPECT_NE(unit.find("Environment=\"PELLMOR_IO_HOME=" + supPaths_.Root + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("StandardError=append:" + supPaths_.Logs + "/supervisor.err.log\n"), std::string::npos);
  // SetUp gave the variable the bare name "npm", and such a value is not written into the unit.
  EXPECT_EQ(unit.find("PELLMOR_IO_NPM_BIN"), std::string::npos);
  EXPECT_FALSE(Exists("user/.pellmor-io-supervisor/bin/pellmor-supervisor.launcher"));
  EXPECT_FALSE(base::Lstat(unitDir_ + "/pellmor-supervisor.service"));
  EXPECT_TRUE(mgr_->fake.Calls().empty());

  {
    base::ScopedOverride forced(sup::ProgramVersion, [] { return std::string("dev"); });
    // The version is "dev" both before and here, so the added argument comes from the variable
    // alone.
    SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
    auto forcedDry = installSupervisorServiceContext(base::Background(), supPaths_, true);
    ASSERT_TRUE(forcedDry);
    EXPECT_EQ((*forcedDry)["program_arguments"].back(), "--force-development");
    UnsetEnv("PELLMOR_IO_FORCE_SUPERVISOR");
  }

  auto first = installSupervisorServiceContext(base::Background(), supPaths_, false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)["installed"], true);
  // The reload makes the new unit known. "enable --now" does not touch a service that already
  // runs, so the restart follows to bring a running supervisor onto the new definition and helper.
  EXPECT_EQ(mgr_->fake.Calls(),
            (std::vector<std::vector<std::string>>{{"--user", "daemon-reload"},
                                                   {"--user", "enable", "--now", "pellmor-supervisor.service"},
                                                   {"--user", "restart", "pellmor-supervisor.service"}}));
  EXPECT_EQ(Perm("user/.pellmor-io-supervisor/bin/pellmor-supervisor.launcher"), 0700u);
  const std::string current = *sup::readSupervisorGenerationPointer(sup::supervisorCurrentPointerPath(supPaths_));
  // The first install has no generation to go back to, so no previous pointer exists yet.
  EXPECT_FALSE(base::Lstat(sup::supervisorPreviousPointerPath(supPaths_)));
  // Unchanged Bin: the previous pointer stays absent; a new Bin moves the
  // old generation there.
  ASSERT_TRUE(installSupervisorServiceContext(base::Background(), supPaths_, false));
  EXPECT_FALSE(base::Lstat(sup::supervisorPreviousPointerPath(supPaths_)));
  // Other bytes make another generation: the pointer saved in current moves to previous, and
  // current then names the new one.
  ASSERT_FALSE(sup::AtomicWriteFile(supPaths_.Bin, "#!/bin/sh\nexit 1\n", 0700));
  ASSERT_TRUE(installSupervisorServiceContext(base::Background(), supPaths_, false));
  EXPECT_EQ(*sup::readSupervisorGenerationPointer(sup::supervisorPreviousPointerPath(supPaths_)), current);
  EXPECT_NE(*sup::readSupervisorGenerationPointer(sup::supervisorCurrentPointerPath(supPaths_)), current);

  // A log that is a link stops the install before the launcher is written.
  ASSERT_FALSE(base::Unlink(sup::supervisorLauncherPath(supPaths_)));
  ASSERT_FALSE(base::Symlink(P("elsewhere"), supPaths_.Logs + "/supervisor.err.log"));
  auto refused = installSupervisorServiceContext(base::Background(), supPaths_, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "supervisor service log " + supPaths_.Logs +
                                           "/supervisor.err.log is not a regular non-symlink file");
  // The launcher was deleted beforehand, so its absence proves that the refusal came before the
  // launcher was written rather than after.
  EXPECT_FALSE(base::Lstat(sup::supervisorLauncherPath(supPaths_)));
}

// A dial that fails is repeated within the retry window, because the request has not reached
// anyone yet. Once an answer has come back it is final, even a refusal: repeating it could carry
// out an operation twice.
TEST_F(SupervisedInstallTest, RequestsRetryOnlyTheDial) {
  ready_.reset();
  ready_.emplace(supervisorReadinessWait, [] { return std::chrono::nanoseconds(std::chrono::seconds(1)); });
  sup::Request req;
  req.ID = "x-1";
  req.Op = "status-all";
  auto start = std::chrono::steady_clock::now();
  sup::CallResult down = supervisorRequestContext(base::Background(), req);
  EXPECT_TRUE(base::Is(down.err, sup::ErrSupervisorUnreachable)) << down.err.Message();
  // The window is set to 600 ms, so a lower bound of 500 ms shows that the call kept dialling
  // instead of giving up at the first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // The context ends after 300 ms, before the readiness wait of 1 s, and the result must still be
  // an error with a message.
  EXPECT_FALSE(waitForSupervisorReadyContext(base::WithTimeout(base::Background(), std::chrono::milliseconds(300)).ctx,
                                             supPaths_)
                   .Message()
                   .empty());

  ScriptedSupervisor peer(supPaths_.Socket, [](const sup::Request&) { return Refuse("busy"); });
  sup::CallResult refused = supervisorRequestContext(base::Background(), req);
  EXPECT_EQ(refused.err.Message(), "busy");
  EXPECT_EQ(refused.response.Error, "busy");
  EXPECT_EQ(peer.Requests().size(), 1u) << "an answer is never retried";
  base::Error notReady = waitForSupervisorReadyContext(base::Background(), supPaths_);
  // The readiness wait does repeat its question, and on giving up it adds the last failure it saw
  // to its own message.
  EXPECT_EQ(notReady.Message(), "supervisor did not become ready: busy");
}


// The full handoff in order, then the same install on a home that is already committed. The order
// matters: the home's own daemon has to free the socket before the supervised one starts, and its
// unit is removed only after the commit, so until then there is something to return to.
TEST_F(SupervisedInstallTest, HandoffOfALegacyHomeThenTheCommittedRoad) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  const std::string legacy = InstallLegacyUnit();
  Model m;
  auto peer = Peer(m);
  auto log = LogSystemctl();
  auto result = Install();
  ASSERT_TRUE(result) << result.error().Message();
  std::vector<std::string> ev = Events();
  // prepare, legacy stop, start, health, commit, legacy removal, in order.
  size_t prepare = IndexOf(ev, "sup:prepare:prepare"), stop = IndexOf(ev, "systemctl:stop:" + legacy),
         start = IndexOf(ev, "sup:start:activate"), commit = IndexOf(ev, "sup:commit:commit"),
         disable = IndexOf(ev, "systemctl:disable:--now:" + legacy);
  ASSERT_NE(prepare, std::string::npos);
  EXPECT_LT(prepare, stop);
  EXPECT_LT(stop, start);
  // The first health question must follow the start, otherwise the old daemon could be taken for
  // the new one.
  EXPECT_LT(start, IndexOf(ev, "sup:status:health"));
  EXPECT_LT(IndexOf(ev, "sup:status:health"), commit);
  EXPECT_LT(commit, disable);
  EXPECT_FALSE(base::Lstat(unitDir_ + "/" + legacy));
  // The prepare carries the deterministic transaction and every setting.
  EXPECT_EQ(prepared_.Transaction,
            supervisorHandoffTransaction("install", home_, "dev", false,
                                         {"production", "", "", prepared_.FerlinsHome, "", "", "true", "schema:9"}));
  EXPECT_TRUE(prepared_.LegacyRestorable);
  EXPECT_TRUE(prepared_.Explicit);
  EXPECT_EQ(prepared_.RollbackSchemaVersion, 9);
  // The candidate is sent as its resolved path, so links on the way to it do not matter to the
  // supervisor.
  EXPECT_EQ(prepared_.Source, *base::Realpath(fakeDaemon_));
  for (const char* key : {"ok", "supervised", "home", "socket_path", "supervisor_socket", "helper_installed", "service",
                          "runtime", "installed", "loaded", "owner_capability_path", "owner_capability_new"}) {
    EXPECT_TRUE(result->contains(key)) << key;
  }
  EXPECT_EQ((*result)["runtime"]["desired"], "running");
  EXPECT_EQ((*result)["service"]["unit_name"], "pellmor-supervisor.service");
  EXPECT_EQ((*result)["helper_installed"], true);

  // The same install again: committed road, no prepare.
  m.state.Ready = true;
  // From here the log holds the second run alone. The model still has the home running at "dev"
  // with no open handoff, which is what lets the install skip the prepare.
  events_.clear();
  auto again = Install();
  ASSERT_TRUE(again) << again.error().Message();
  ev = Events();
  EXPECT_FALSE(Has(ev, "sup:prepare:prepare"));
  EXPECT_TRUE(Has(ev, "sup:status:committed"));
  EXPECT_TRUE(Has(ev, "systemctl:disable:--now:" + legacy)) << "only the legacy removal runs";
  // No previous helper is left over, so nothing remains that a later failure could roll back to by
  // mistake.
  EXPECT_FALSE(base::Lstat(sup::supervisorPreviousHelperPath(supPaths_)));
}

TEST_F(SupervisedInstallTest, PrepareAnswersRunningOrExisting) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  const std::string legacy = InstallLegacyUnit();
  auto log = LogSystemctl();
  {
    // The inner scope ends this peer before its model and frees the socket path for the second
    // peer further down.
    Model m;
    m.prepareDesired = "running";
    auto peer = Peer(m);
    auto result = Install();
    ASSERT_TRUE(result) << result.error().Message();
    auto ev = Events();
    // The supervisor already runs the home, so there is nothing to stop or start; the health check
    // and the commit are still required.
    EXPECT_FALSE(Has(ev, "systemctl:stop:" + legacy));
    EXPECT_FALSE(Has(ev, "sup:start:activate"));
    EXPECT_TRUE(Has(ev, "sup:status:health"));
    EXPECT_TRUE(Has(ev, "sup:commit:commit"));
  }
  // The legacy unit is gone now; write it again for the existing case.
  events_.clear();
  const std::string again = InstallLegacyUnit();
  Model m;
  m.prepareExisted = true;
  auto peer = Peer(m);
  auto result = Install();
  ASSERT_TRUE(result) << result.error().Message();
  auto ev = Events();
  // For a home the supervisor already held, the install does not stop the unit it finds, but it
  // still has the supervisor start the home.
  EXPECT_FALSE(Has(ev, "systemctl:stop:" + again));
  EXPECT_TRUE(Has(ev, "sup:start:activate"));
  EXPECT_TRUE(Has(ev, "sup:commit:commit"));
}

TEST_F(SupervisedInstallTest, LostCommitAnswers) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  (void)InstallLegacyUnit();
  {
    Model m;
    // First case: the commit is refused, yet the next status shows the handoff closed. The install
    // believes the status rather than the answer and reports success.
    m.commitFails = true;
    m.commitSeenAfterFailure = true;
    auto peer = Peer(m);
    auto result = Install();
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_TRUE(Has(Events(), "sup:status:commit-status"));
    EXPECT_EQ((*result)["runtime"]["handoff_id"], nullptr);
  }
  // Never seen: the clock runs 3 s per reading once the commit was sent,
  // so the 20 s resolution window passes after a few probes.
  StopSupervisedDaemons();
  (void)InstallLegacyUnit();
  events_.clear();
  Model m;
  m.commitFails = true;
  // Atomic because the commit hook sets it on the peer's thread while the install reads the clock
  // on its own.
  std::atomic<bool> jump{false};
  std::atomic<int64_t> offset{0};
  m.onCommit = [&] { jump = true; };
  // Each reading after the commit adds 3 s, so 7 readings make 21 s and end the 20 s window
  // without the test waiting that long.
  base::ScopedOverride clock(base::Now, [&] {
    if (jump) offset += 3;
    return std::chrono::system_clock::now() + std::chrono::seconds(offset.load());
  });
  auto peer = Peer(m);
  auto result = Install();
  ASSERT_FALSE(result);
  // The caller gets the commit's own error, not a message about the time that ran out while its
  // outcome was being looked up.
  EXPECT_EQ(result.error().Message(), "commit answer lost");
  auto ev = Events();
  EXPECT_TRUE(Has(ev, "sup:status:commit-status"));
  EXPECT_FALSE(Has(ev, "sup:abort:abort")) << "an undecided commit is never aborted";
  EXPECT_TRUE(Has(ev, "sup:report:migration-report"));
}

// The supervisor died with the commit taken but not applied: once it
// answers again the handoff still stands under this transaction, so the
// install waits for the home to be healthy again and commits again. The
// clock runs 3 s per reading between the two commits, so a wait for the
// commit to show by itself ends after a few probes.
TEST_F(SupervisedInstallTest, ACommitLostBeforeItWasAppliedIsSentAgainOnceHealthy) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  (void)InstallLegacyUnit();
  Model m;
  // One commit is taken and dropped without being applied; the second is answered normally.
  m.commitsUnanswered = 1;
  std::atomic<int> commits{0};
  auto clock = ClockRunningAfterTheFirstCommit(m, commits);
  auto peer = Peer(m);
  auto result = Install();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ((*result)["runtime"]["handoff_id"], nullptr);
  auto ev = Events();
  const size_t first = IndexOf(ev, "sup:commit:commit");
  ASSERT_NE(first, std::string::npos);
  // Looks only at what came after the first commit. The health questions asked before it would
  // otherwise satisfy the order check below.
  const std::vector<std::string> after(ev.begin() + static_cast<std::ptrdiff_t>(first) + 1, ev.end());
  EXPECT_LT(IndexOf(after, "sup:status:health"), IndexOf(after, "sup:commit:commit")) << "health first, then again";
  EXPECT_EQ(commits.load(), 2);
  EXPECT_FALSE(Has(ev, "sup:abort:abort"));
}

TEST_F(SupervisedInstallTest, FailureBeforeCommitRestoresTheLegacyUnitThenAborts) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  const std::string legacy = InstallLegacyUnit();
  // An older helper is in place: this install changes it, and the abort
  // rolls it back.
  ASSERT_FALSE(sup::EnsurePaths(supPaths_));
  // Differs from the helper the install will copy, so the rollback can be seen by content at the
  // end.
  ASSERT_FALSE(sup::AtomicWriteFile(supPaths_.Bin, "#!/bin/sh\nexit 0\n", 0700));
  Model m;
  // The quarantine makes the health wait fail at once, which is a failure between start and
  // commit.
  m.quarantine = "readiness_timeout";
  auto peer = Peer(m);
  auto log = LogSystemctl();
  auto result = Install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "supervised candidate dev was quarantined: readiness_timeout");
  auto ev = Events();
  size_t report = IndexOf(ev, "sup:report:migration-report"), restart = IndexOf(ev, "systemctl:start:" + legacy),
         abort = IndexOf(ev, "sup:abort:abort");
  ASSERT_NE(abort, std::string::npos);
  // The failure is reported first, while the handoff is still open. The home's own unit runs again
  // before the abort, so the supervisor gives up its claim only when the old owner is back.
  EXPECT_LT(report, restart);
  EXPECT_LT(restart, abort);
  auto reports = peer->Requests();
  auto it = std::find_if(reports.begin(), reports.end(), [](const sup::Request& r) { return r.Op == "report"; });
  ASSERT_NE(it, reports.end());
  EXPECT_EQ(it->Outcome, "migration_handoff_failed: supervised candidate dev was quarantined: readiness_timeout");
  EXPECT_EQ(Get("user/.pellmor-io-supervisor/bin/pellmor-supervisor"), "#!/bin/sh\nexit 0\n") << "rolled back";
  EXPECT_TRUE(base::Lstat(unitDir_ + "/" + legacy)) << "the legacy unit stays";
}

// A daemon that exits at its start ends the health wait at once, and the
// handoff is given back so that nothing starts that daemon again: a home's
// own unit (stopped by the install) is not started again but disabled, its
// file kept; a home the supervisor held before is stopped there after the
// abort. A failure the supervisor recorded before this install started the
// daemon ends nothing.
TEST_F(SupervisedInstallTest, ADaemonThatExitsEndsTheWaitAndIsStartedByNothing) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  // Takes the pauses out of the retry loops, so the time measured below is not spent in them.
  base::ScopedOverride noSleep(handoffRetrySleep, [](std::chrono::nanoseconds) {});
  struct Case {
    const char* name;
    bool existed;
    // The end of the expected message, which tells the user who holds the home now and what to do
    // next. It differs between the two cases because the home ends up in different hands.
    std::string left;
  };
  for (const Case& c : {Case{"a new home with its own unit", false,
                             "the home is no longer the supervisor's and its own service stays installed, stopped and "
                             "disabled, so nothing starts its daemon again: fix the cause, then run `pellmor bus "
                             "install --home " + home_ + "` again"},
                        Case{"a home the supervisor held", true,
                             "the supervisor keeps the home, stopped: it starts its daemon neither now nor at its own "
                             "next start: fix the cause, then run `pellmor bus install --home " + home_ +
                                 "` again, which starts it"}}) {
    SCOPED_TRACE(c.name);
    events_.clear();
    const std::string legacy = InstallLegacyUnit();
    // Enabled first, so that the later check of the enabled flag can show that the install
    // disabled it.
    ASSERT_EQ(mgr_->fake.Systemctl({"--user", "enable", legacy}).exitCode, 0);
    Model m;
    m.prepareExisted = c.existed;
    m.exitsAtStart = true;
    auto peer = Peer(m);
    auto log = LogSystemctl();
    const auto began = std::chrono::steady_clock::now();
    auto result = Install();
    // The install's normal health wait is kSupervisedHealthWait, 150 s; finishing within 10 s
    // shows that the recorded exit ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "waited past the exit";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(),
              "supervised daemon exited before it became healthy (last state: exited_before_ready: exit status 1); "
              "it wrote nothing to " + home_ + "/logs/pellmord.err.log; " + c.left);
    auto ev = Events();
    EXPECT_FALSE(Has(ev, "systemctl:start:" + legacy)) << "the home's own unit was started again";
    const size_t abort = IndexOf(ev, "sup:abort:abort");
    ASSERT_NE(abort, std::string::npos);
    if (c.existed) {
      // The stop comes after the abort: aborting closes the handoff but leaves the home wanted,
      // and the stop then keeps the supervisor from starting the failing daemon again.
      EXPECT_GT(IndexOf(ev, "sup:stop:stop"), abort);
      EXPECT_EQ(m.state.Desired, "stopped");
      EXPECT_TRUE(mgr_->fake.Enabled(legacy)) << "a unit it did not stop is left alone";
    } else {
      EXPECT_FALSE(Has(ev, "sup:stop:stop"));
      // Disabled rather than started: this unit would run the home's daemon again at the next
      // login. The file stays in place for the next install.
      EXPECT_GT(IndexOf(ev, "systemctl:disable:" + legacy), abort);
      EXPECT_FALSE(mgr_->fake.Enabled(legacy)) << "the next login starts it again";
      EXPECT_LE(mgr_->fake.MainPID(legacy), 0);
      EXPECT_TRUE(base::Lstat(unitDir_ + "/" + legacy)) << "the unit stays";
    }
    // Stops the peer, then the unit, then deletes its file, so the next case starts with a free
    // socket path and without a unit from this one.
    peer.reset();
    (void)mgr_->fake.Systemctl({"--user", "stop", legacy});
    ASSERT_FALSE(base::Unlink(unitDir_ + "/" + legacy));
  }

  // An exit recorded before the start: the daemon this install started
  // answers, and the handoff is committed.
  events_.clear();
  Model m;
  m.prepareExisted = true;
  // The old failure is still in LastOutcome after "start", but the generation stays at 7. In the
  // cases above the exit raised the generation, and that is how a new failure is told from an old
  // one.
  m.state.Generation = 7;
  m.state.LastOutcome = "exited_before_ready: an earlier daemon";
  auto peer = Peer(m);
  auto result = Install();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(Has(Events(), "sup:commit:commit"));
}

TEST_F(SupervisedInstallTest, ACancelledCallerNeitherReportsNorAborts) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  (void)InstallLegacyUnit();
  auto cc = base::WithCancel(base::Background());
  Model m;
  // Cancels from the peer's thread while "start" is being answered, so the install learns of it
  // between the start and the health wait.
  m.onStart = [&] { cc.cancel(); };
  auto peer = Peer(m);
  auto result = Install(cc.ctx);
  ASSERT_FALSE(result);
  auto ev = Events();
  // A cancelled install undoes nothing: it leaves the handoff open under its transaction, and the
  // same install can be run again to go on with it.
  EXPECT_FALSE(Has(ev, "sup:report:migration-report"));
  EXPECT_FALSE(Has(ev, "sup:abort:abort"));
}

TEST_F(SupervisedInstallTest, SelfHostedInstallOnlyPrepares) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  const std::string legacy = InstallLegacyUnit();
  // Makes the process look like the holder of the home's socket, that is, the daemon installing
  // itself. Stopping the home's unit would then end the very process that runs the install, so it
  // goes no further than the prepare.
  base::ScopedOverride holders(processHoldsSocket, [](const std::string&) { return true; });
  Model m;
  auto peer = Peer(m);
  auto log = LogSystemctl();
  auto result = Install();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ((*result)["handoff_pending"], true);
  // The handoff is still open under the transaction that was prepared, for another process to
  // complete.
  EXPECT_EQ((*result)["runtime"]["handoff_id"], prepared_.Transaction);
  auto ev = Events();
  EXPECT_TRUE(Has(ev, "sup:prepare:prepare"));
  EXPECT_FALSE(Has(ev, "sup:start:activate"));
  EXPECT_FALSE(Has(ev, "sup:commit:commit"));
  // No logged event names the unit, so it was neither stopped nor disabled.
  for (const auto& e : ev) EXPECT_EQ(e.find(legacy), std::string::npos) << e;
  EXPECT_TRUE(daemonSocketLive(HomePaths())) << "the legacy daemon keeps running";
}

TEST_F(SupervisedInstallTest, LegacyOwnerControl) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  base::ScopedOverride noSleep(handoffRetrySleep, [](std::chrono::nanoseconds) {});
  Model m;
  auto peer = Peer(m);
  // A restore-first abort of a home whose unit is gone: three tries, no abort.
  base::Error err = preserveLegacyOwnerThenAbort(home_, "install-x", "abort", true);
  EXPECT_EQ(err.Message(), "restore legacy owner before abort: legacy systemd unit is no longer available");
  EXPECT_TRUE(peer->Requests().empty());
  // A live daemon without a unit is left running.
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  StartSupervisedDaemon();
  ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }));
  std::vector<std::pair<pid_t, int>> signalled;
  // Records signals instead of sending them, so the test can show that the daemon would have been
  // left alone without risking the process.
  base::ScopedOverride sig(signalProcess, [&](pid_t pid, int s) {
    signalled.emplace_back(pid, s);
    return base::Error();
  });
  EXPECT_EQ(reclaimLegacyDaemonForHandoffContext(base::Background(), false, HomePaths()).Message(),
            "live daemon has no restorable launchd or systemd service; leaving it running");
  EXPECT_TRUE(signalled.empty());
  // A quarantined candidate ends the health wait at once.
  m.state.HandoffID = "install-x";
  m.state.Active = "1.2.3";
  m.quarantine = "exited_after_healthy";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForSupervisedHomeHealthyContext(base::Background(), home_, "1.2.3", "install-x",
                                                std::chrono::seconds(60))
                .Message(),
            "supervised candidate 1.2.3 was quarantined: exited_after_healthy");
  // The wait was allowed 60 s; ending within 5 s shows that the quarantine cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Not registered: the legacy owner is restored (and is gone here).
  ScriptedSupervisor::Handler none = [](const sup::Request&) { return Refuse(std::string(kHomeNotRegisteredText)); };
  // The old peer has to go before the new one binds. Its Stop() unlinks the socket path, and done
  // later that would remove the new peer's socket.
  peer.reset();
  ScriptedSupervisor absent(supPaths_.Socket, none);
  // The "not registered" refusal counts as a clear answer, no handoff and no error. Other failures
  // must not be read that way, since the supervisor might still own the home.
  EXPECT_FALSE(activeSupervisorHandoff(home_).found);
  EXPECT_FALSE(activeSupervisorHandoff(home_).err);
  auto [verdict, why] = ensureLegacyOwnershipWithoutSupervisor(home_);
  // The supervisor does not hold the home and its old unit is gone, so neither side can be
  // confirmed as the owner and the reason is handed back with the verdict.
  EXPECT_EQ(verdict, LegacyOwnership::kUnresolved);
  EXPECT_EQ(why.Message(), "legacy systemd unit is no longer available");
}

// The health wait ends as soon as the supervisor has stopped the home, with
// the repair and, while admission stays closed, the native Codex note; a
// long wait says on standard error what it waits for.
TEST_F(SupervisedInstallTest, TheHealthWaitEndsOnAStoppedHomeAndReportsItsProgress) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  std::vector<std::string> notes;
  std::mutex notesMu;
  // Collects the progress lines instead of writing them to standard error.
  base::ScopedOverride progress(supervisedInstallProgress, [&](const std::string& line) {
    std::lock_guard lock(notesMu);
    notes.push_back(line);
  });
  Model m;
  // The state is edited directly between calls and no request is in flight then, so the edits do
  // not race the handler.
  auto peer = Peer(m);
  m.state.HandoffID = "install-x";
  m.state.Active = "1.2.3";
  m.state.Desired = "running";
  m.state.LastOutcome = "starting";
  // Not ready for the whole (short) wait: a timeout, with progress notes.
  auto timedOut = waitForSupervisedHomeHealthyContext(base::Background(), home_, "1.2.3", "install-x",
                                                      std::chrono::milliseconds(2600));
  // After 2.6 s without readiness the message carries the last recorded state, so the user can see
  // how far the daemon got.
  EXPECT_EQ(timedOut.Message(), "supervised daemon did not become healthy before timeout (last state: starting)");
  {
    std::lock_guard lock(notesMu);
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes[0].find("waiting for the supervised daemon of " + home_ + " to become healthy"),
              std::string::npos)
        << notes[0];
    EXPECT_NE(notes[0].find("(starting; giving up in "), std::string::npos) << notes[0];
  }

  // Stopped for repair while the install's drain keeps admission closed.
  {
    // Opening the store creates it, and it is closed again before the drain is begun on the same
    // home by path.
    auto store = pellmorbus::OpenStore(base::Background(), HomePaths());
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_FALSE(store->Close());
  }
  // The drain is owned by this process, which stays alive, so admission is still closed when the
  // wait ends and the message gets its last part.
  ASSERT_TRUE(pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(base::Background(), ::getpid(),
                                                                    std::chrono::system_clock::now(), HomePaths()));
  m.state.Desired = "stopped";
  m.state.LastOutcome = "native_admission_repair_required: retained native Codex drain is missing from supervisor state";
  auto start = std::chrono::steady_clock::now();
  auto parked = waitForSupervisedHomeHealthyContext(base::Background(), home_, "1.2.3", "install-x",
                                                    std::chrono::seconds(60));
  // Desired "stopped" means the supervisor will not start the home by itself, so waiting out the
  // 60 s could not help.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Three parts: the recorded outcome, the command that repairs it, and the note on admission,
  // which is there because the drain is still held.
  EXPECT_EQ(parked.Message(),
            "supervised daemon was stopped before it became healthy (native_admission_repair_required: retained "
            "native Codex drain is missing from supervisor state); run `pellmor bus install --home " +
                home_ +
                "` to repair it; native_codex_repair_required: native Codex notification admission stays closed "
                "until that install succeeds");
}

// Which program paths a new supervised install takes over. A set variable comes first, then the
// home's installed unit. A unit that exists without a pin yields none, which differs from having
// no unit at all.
TEST_F(SupervisedInstallTest, InstallPins) {
  StartManager();
  auto c = newSystemdUninstallConfig("");
  ASSERT_TRUE(c);
  ASSERT_FALSE(base::MkdirAll(P("pins"), 0755));
  Put("pins/tmux", "#!/bin/sh\n", 0755);
  const std::string configured = P("pins/tmux");
  // No definition: the configured pins stay; a unit without pins empties
  // them; a unit with a pin gives it unless the variable is set.
  auto [tmux0, zelk0] = supervisorInstallBinaryPins(HomePaths());
  EXPECT_EQ(zelk0, "");
  ASSERT_FALSE(writeServiceFile(c->UnitPath, "[Service]\nEnvironment=\"PELLMOR_IO_TMUX_BIN=/opt/t%%mux\"\n"));
  // systemd writes a literal percent sign as "%%", so "/opt/t%%mux" in the file is read back as
  // "/opt/t%mux".
  EXPECT_EQ(supervisorInstallBinaryPins(HomePaths()).first, "/opt/t%mux");
  SetEnv("PELLMOR_IO_TMUX_BIN", configured);
  EXPECT_EQ(supervisorInstallBinaryPins(HomePaths()).first, configured);
  UnsetEnv("PELLMOR_IO_TMUX_BIN");
  ASSERT_FALSE(writeServiceFile(c->UnitPath, "[Service]\n"));
  EXPECT_EQ(supervisorInstallBinaryPins(HomePaths()).first, "");
  // The health checks' reader sees the installed unit too.
  auto read = pellmorbus::installedServiceBinaryConfig(
      [](std::string_view) { return std::string(); }, [](std::string_view) { return std::string(); }, HomePaths());
  // DefinitionRead with an empty Value says that the unit was read and has no pin, as opposed to
  // no unit being found.
  EXPECT_TRUE(read.DefinitionRead);
  EXPECT_EQ(read.Value, "");
}

TEST_F(SupervisedInstallTest, RoutingOfASupervisedHome) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  Model m;
  m.state.Desired = "running";
  m.state.Running = true;
  m.state.Ready = true;
  auto peer = Peer(m);
  // Not in the registry and no socket recorded: not handled.
  json out;
  ASSERT_FALSE(sup::EnsurePaths(supPaths_));
  sup::Registry empty;
  // A registry that exists and lists nothing settles the question: the home is not the
  // supervisor's, although a supervisor is listening.
  ASSERT_FALSE(sup::WriteRegistry(supPaths_.Registry, empty));
  auto none = routeOwnedSupervisedHomeOperation("status", home_, true, out);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  // Listed: bus status answers through the supervisor.
  sup::Registry reg;
  reg.Homes = {home_};
  ASSERT_FALSE(sup::WriteRegistry(supPaths_.Registry, reg));
  // socket_live below describes the home's own socket, so a daemon has to answer there besides the
  // supervisor's reply.
  StartSupervisedDaemon();
  ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }));
  json status = Printed([] { return runBusStatus({}); });
  EXPECT_EQ(status["supervised"], true);
  for (const char* key : {"installed", "loaded", "socket_live", "running", "ready"}) EXPECT_EQ(status[key], true) << key;
  EXPECT_EQ(status["desired"], "running");
  json stopped = Printed([] { return runBusStart({}); });
  EXPECT_EQ(stopped["runtime"]["home"], home_);
  // "start" reached the supervisor instead of a unit of the home. The daemon already answers, so
  // the model starts no second one.
  EXPECT_TRUE(Has(Events(), "sup:start:start"));

  // Both registry copies missing while the socket exists: the supervisor is
  // asked.
  ASSERT_FALSE(base::Unlink(supPaths_.Registry));
  (void)base::Unlink(supPaths_.Registry + ".previous");
  // Both files have to be gone: the ".previous" copy alone would still tell which homes are
  // registered, and the supervisor would not need to be asked.
  ASSERT_TRUE(sup::RegistryCopiesAbsent(supPaths_.Registry));
  events_.clear();
  auto asked = routeOwnedSupervisedHomeOperation("status", home_, true, out);
  ASSERT_TRUE(asked) << asked.error().Message();
  EXPECT_TRUE(*asked);
  EXPECT_TRUE(Has(Events(), "sup:status-all:ownership"));

  // An unsupported schema is returned, not handled.
  sup::Registry future;
  future.SchemaVersion = 2;
  // The checksum is made valid for the changed schema number, so the refusal is caused by the
  // schema and not by a damaged file.
  future.Checksum = sup::RegistryChecksum(future);
  Put("user/.pellmor-io-supervisor/homes.json", sup::StoredRegistryText(future));
  auto schema = routeOwnedSupervisedHomeOperation("status", home_, true, out);
  ASSERT_FALSE(schema);
  // An unreadable registry must be an error. Taking it for "not handled" would let the caller
  // treat a supervised home as if it ran on its own.
  EXPECT_EQ(schema.error().Message().rfind("read supervisor registry: ", 0), 0u) << schema.error().Message();
}

TEST_F(SupervisedInstallTest, RepairOfADeletedHelperThenTheOperationAgain) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  ASSERT_FALSE(sup::EnsurePaths(supPaths_));
  sup::Registry reg;
  reg.Homes = {home_};
  ASSERT_FALSE(sup::WriteRegistry(supPaths_.Registry, reg));
  // Nobody listens; the service's restart brings the scripted supervisor.
  Model m;
  // The model knows a running home, which is what the supervisor reports once it is brought back.
  // The helper was never written in this test, so at first neither it nor a listener exists.
  m.state.Desired = "running";
  std::unique_ptr<ScriptedSupervisor> peer;
  base::ScopedOverride restart(systemctlCombinedOutput,
                               [&](const base::Context&, const std::vector<std::string>& args) {
                                 // Three arguments with "restart" in the middle is the restart of
                                 // the supervisor's service. The peer is listening before the call
                                 // returns, so the repaired request can connect; the check on peer
                                 // keeps a later restart from replacing it.
                                 if (args.size() == 3 && args[1] == "restart" && !peer) peer = Peer(m);
                                 return testing::FakeManagerCombinedOutput(mgr_->fake.Systemctl(args));
                               });
  json out;
  auto routed = routeOwnedSupervisedHomeOperation("stop", home_, true, out);
  ASSERT_TRUE(routed) << routed.error().Message();
  EXPECT_TRUE(*routed);
  EXPECT_EQ(out["runtime"]["home"], home_);
  EXPECT_EQ(Get("user/.pellmor-io-supervisor/bin/pellmor-supervisor"), pellmorbus::testing::ReadFileOrEmpty(PELLMOR_BINARY))
      << "the helper came back from the running executable";
  // Without repair the failure is the caller's.
  peer.reset();
  // The peer is gone again, and with repair off the routing neither restarts the service nor
  // reinstalls the helper. It reports who owns the home and why that owner cannot be reached.
  auto plain = routeOwnedSupervisedHomeOperation("stop", home_, false, out);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message().rfind("supervisor owns " + home_ + " but is unavailable: ", 0), 0u);

  // An explicitly unregistered home that the supervisor does not own: not
  // handled while the supervisor answers; already unregistered when the
  // supervisor first had to be brought back to say so.
  ASSERT_FALSE(base::Unlink(supPaths_.Registry));
  (void)base::Unlink(supPaths_.Registry + ".previous");
  // Records the home as removed, then marks the removal as one the user asked for. Together with
  // the deleted registry copies this leaves the supervisor as the one to ask about ownership.
  ASSERT_FALSE(sup::publishHomeRecoveryEvidence(supPaths_.Registry, home_));
  ASSERT_TRUE(sup::PromoteAutomaticRemovalToExplicit(home_));
  m.state.Desired.clear();  // status-all lists no home
  // No peer runs at this point, so the restart override creates one during the repair. Because of
  // that detour the answer is "already unregistered" rather than "not handled".
  auto restored = routeOwnedSupervisedHomeOperation("unregister", home_, true, out);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(out["already_unregistered"], true);
  // Cleared so the previous result cannot be mistaken for one filled in by the next call.
  out = nullptr;
  auto answered = routeOwnedSupervisedHomeOperation("unregister", home_, true, out);
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_FALSE(*answered) << "the supervisor answered at once";
}

TEST_F(SupervisedInstallTest, CleanupOfAnIdleSupervisor) {
  StartManager();
  const std::string unit = unitDir_ + "/pellmor-supervisor.service";
  const std::string job = unitDir_ + "/pellmor-supervisor-migrate.service";
  int checks = 0;
  // Despite the name of the check, true means that a home is still registered and false that the
  // supervisor is idle. An error is neither, and must not lead to a removal.
  base::Result<bool> answer = false;
  base::ScopedOverride idle(supervisorMigrationIdleCheck, [&](const sup::Paths&) {
    ++checks;
    return answer;
  });
  // Nothing installed: only the idle check runs.
  EXPECT_FALSE(cleanupSupervisorIfUnusedNow());
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(mgr_->fake.Calls().empty());

  // One state of the supervisor and what the cleanup has to do with it; serviceFiles tells whether
  // the two unit files exist beforehand.
  struct Case {
    std::string name;
    base::Result<bool> idleAnswer;
    bool serviceFiles;
    bool removed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"root alone, idle", false, false, true, ""},
      {"one home left", true, true, false, ""},
      {"supervisor stopped", std::unexpected(base::Error::New("dial supervisor: connection refused")), true, false,
       "dial supervisor: connection refused"},
      {"idle with services", false, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr_->fake.ClearCalls();
    ASSERT_FALSE(sup::EnsurePaths(supPaths_));
    ASSERT_FALSE(base::MkdirAll(P("outside"), 0755));
    Put("outside/keep", "kept");
    // A link inside the root that points out of it: removing the root has to delete the link and
    // leave the files behind it alone.
    ASSERT_FALSE(base::Symlink(P("outside"), supPaths_.Root + "/link"));
    if (c.serviceFiles) {
      ASSERT_FALSE(writeServiceFile(unit, "[Service]\n"));
      ASSERT_FALSE(writeServiceFile(job, "[Service]\n"));
    }
    answer = c.idleAnswer;
    checks = 0;
    base::Error err = cleanupSupervisorIfUnusedNow();
    EXPECT_EQ(err.Message(), c.error);
    // Exactly one question for each cleanup, with no retry after a failure.
    EXPECT_EQ(checks, 1);
    // Lstat succeeds while the root exists, so its negation is true once the root is gone.
    EXPECT_EQ(!base::Lstat(supPaths_.Root), c.removed);
    EXPECT_EQ(Get("outside/keep"), "kept");
    if (c.removed) {
      EXPECT_FALSE(base::Lstat(unit));
      EXPECT_FALSE(base::Lstat(job));
      // Expected in both removing cases, including the one without unit files, so the units are
      // disabled whether or not their files are found.
      EXPECT_TRUE(CalledSystemctl({"--user", "disable", "--now", "pellmor-supervisor.service"}));
      EXPECT_TRUE(CalledSystemctl({"--user", "disable", "--now", "pellmor-supervisor-migrate.service"}));
      EXPECT_TRUE(CalledSystemctl({"--user", "daemon-reload"}));
    } else {
      EXPECT_TRUE(mgr_->fake.Calls().empty());
    }
    (void)base::RemoveAll(supPaths_.Root);
    (void)base::Unlink(unit);
    (void)base::Unlink(job);
  }

  // After a migration the job is disabled without --now; a Root that is
  // itself a link goes as a link.
  mgr_->fake.ClearCalls();
  ASSERT_FALSE(base::MkdirAll(P("elsewhere"), 0755));
  Put("elsewhere/homes.json", "{}");
  // The loop above removed the root, so the path is free to become a link.
  ASSERT_FALSE(base::Symlink(P("elsewhere"), supPaths_.Root));
  ASSERT_FALSE(writeServiceFile(job, "[Service]\n"));
  answer = false;
  EXPECT_FALSE(cleanupSupervisorAfterMigration());
  // This cleanup runs from within the migration job. "--now" would stop that job, and with it the
  // process doing the cleanup.
  EXPECT_TRUE(CalledSystemctl({"--user", "disable", "pellmor-supervisor-migrate.service"}));
  EXPECT_FALSE(CalledSystemctl({"--user", "disable", "--now", "pellmor-supervisor-migrate.service"}));
  EXPECT_FALSE(base::Lstat(job));
  EXPECT_FALSE(base::Lstat(supPaths_.Root));
  EXPECT_EQ(Get("elsewhere/homes.json"), "{}");
}

TEST_F(SupervisedInstallTest, IdleCheckAsksTheSupervisor) {
  ASSERT_FALSE(sup::EnsurePaths(supPaths_));
  // A Result without a value converts to false. This is the call failing, not the answer "idle",
  // which is tested by dereferencing further down.
  EXPECT_FALSE(supervisorMigrationIdleCheck(supPaths_)) << "no supervisor: a failure, not an answer";
  Model m;
  auto peer = Peer(m);
  auto idle = supervisorMigrationIdleCheck(supPaths_);
  ASSERT_TRUE(idle);
  // The supervisor answered and listed no home, so the value is false; with Desired set below, the
  // same question gives true.
  EXPECT_FALSE(*idle);
  m.state.Desired = "running";
  EXPECT_TRUE(*supervisorMigrationIdleCheck(supPaths_));
  EXPECT_EQ(peer->Requests().back().ID, "migration-idle-check");
}

TEST_F(SupervisedInstallTest, MigrationJobDefinitions) {
  StartManager();
  ASSERT_FALSE(sup::EnsurePaths(supPaths_));
  const std::string logs = supPaths_.Logs;
  // The source path contains a space, so the expected unit shows that each argument is quoted on
  // its own and the path stays one argument.
  auto args = supervisorMigrationCommandLine(supPaths_, "/opt/pellmor 1/bin/pellmor", "1.2.3");
  // A oneshot unit with Restart=on-failure: a run that ends in an error is repeated after 21600 s,
  // which is 6 hours, and a successful one is not.
  EXPECT_EQ(buildSupervisorMigrationUnit(supPaths_, args),
            "[Unit]\nDescription=Pellmor daemon supervisor migration\nAfter=pellmor-supervisor.service\n\n"
            "[Service]\nType=oneshot\nExecStart=\"" + supPaths_.Bin +
                "\" \"supervisor\" \"migrate\" \"--source\" \"/opt/pellmor 1/bin/pellmor\" \"--version\" \"1.2.3\"\n"
                "Restart=on-failure\nRestartSec=21600\nStandardOutput=append:" + logs +
                "/migration.out.log\nStandardError=append:" + logs + "/migration.err.log\n\n"
                "[Install]\nWantedBy=default.target\n");
  auto dev = supervisorMigrationCommandLine(supPaths_, "/p", "0.0.0-dev");
  EXPECT_EQ(dev.back(), "--force-development");
  EXPECT_NE(buildSupervisorMigrationUnit(supPaths_, dev).find("\"0.0.0-dev\" \"--force-development\"\n"),
            std::string::npos);
  const std::string plist = buildSupervisorMigrationPlist(supPaths_, args);
  // The launchd form of the same rule: KeepAlive with SuccessfulExit false restarts the job only
  // after a failing exit, and the throttle uses the same 21600 s.
  EXPECT_NE(plist.find("\t<key>KeepAlive</key>\n\t<dict>\n\t\t<key>SuccessfulExit</key>\n\t\t<false/>\n\t</dict>\n"
                       "\t<key>ThrottleInterval</key>\n\t<integer>21600</integer>\n"),
            std::string::npos)
      << plist;
  EXPECT_NE(plist.find("\t<key>RunAtLoad</key>\n\t<true/>\n"), std::string::npos);
  EXPECT_NE(plist.find("<key>Label</key>\n\t<string>pellmor.supervisor.migrate</string>"), std::string::npos);

  base::Error installed = installSupervisorMigrationJobNow(supPaths_, "/p", "1.2.3");
  ASSERT_FALSE(installed) << installed.Message();
  // Enabled without "--now" and then started with "--no-block": starting a oneshot unit normally
  // waits until it has finished, which here would hold the caller for the whole migration.
  EXPECT_EQ(mgr_->fake.Calls(),
            (std::vector<std::vector<std::string>>{{"--user", "daemon-reload"},
                                                   {"--user", "enable", "pellmor-supervisor-migrate.service"},
                                                   {"--user", "start", "--no-block",
                                                    "pellmor-supervisor-migrate.service"}}));
  EXPECT_FALSE(installSupervisorMigrationJobNow(supPaths_, "/p", "not a version").Message().empty());

  // The job's removal: disable (without --now: it is this process), file, reload.
  mgr_->fake.ClearCalls();
  ASSERT_FALSE(cleanupSupervisorMigrationJobNow(supPaths_));
  // No "--now" here either, and the reload follows the file's removal so the manager forgets the
  // unit.
  EXPECT_EQ(mgr_->fake.Calls(),
            (std::vector<std::vector<std::string>>{{"--user", "disable", "pellmor-supervisor-migrate.service"},
                                                   {"--user", "daemon-reload"}}));
  EXPECT_FALSE(base::Lstat(unitDir_ + "/pellmor-supervisor-migrate.service"));
}

TEST_F(SupervisedInstallTest, MigrationDiscovery) {
  StartManager();
  const std::string user = P("user");
  // Writes a unit for the given home with its PELLMOR_IO_HOME line plus whatever extra lines the
  // case needs; discovery reads the home from the definition.
  auto unitFor = [&](const std::string& home, const std::string& extra) {
    auto c = newSystemdUninstallConfig(home);
    ASSERT_TRUE(c);
    ASSERT_FALSE(writeServiceFile(c->UnitPath, "[Service]\nEnvironment=\"PELLMOR_IO_HOME=" + home + "\"\n" + extra));
  };
  // The default home, written by the registry as "~/.pellmor-io" too: found once.
  ASSERT_FALSE(base::MkdirAll(user + "/.config/pellmor-io", 0700));
  // The same home reaches discovery twice, once as "~/.pellmor-io" from this file and once as a
  // full path from its unit. Paths therefore have to be expanded before duplicates are dropped.
  Put("user/.config/pellmor-io/config.toml",
      "schema_version = 1\n\n[principals.default]\norigin = \"https://pellmor.example\"\nhome = \"~/.pellmor-io\"\n"
      "\n[principals.work]\norigin = \"https://pellmor.example\"\naccount = \"ag_w\"\nhome = \"~/work\"\n");
  // In the unit file the value reads /opt/t\"m%%ux. Undoing the quote escape and the doubled
  // percent sign gives /opt/t"m%ux, as expected below.
  unitFor(user + "/.pellmor-io", "Environment=\"PELLMOR_IO_TMUX_BIN=/opt/t\\\"m%%ux\"\n");
  unitFor(user + "/.pellmor-io-staging", "");
  // A unit marked as development is left out: five homes are set up here and four are found.
  unitFor(user + "/dev-home", "Environment=\"PELLMOR_IO_ENV=development\"\n");
  // A launch agent with escapes.
  ASSERT_FALSE(base::MkdirAll(user + "/Library/LaunchAgents", 0700));
  // XML escapes must be undone in both values: "r&amp;d" names the directory "r&d".
  Put("user/Library/LaunchAgents/pellmor.pellmord.aaaaaaaaaaaa.plist",
      "<dict>\n<key>PELLMOR_IO_HOME</key>\n<string>" + user + "/r&amp;d</string>\n"
      "<key>PELLMOR_IO_BASE_URL</key><string>https://x.example/?a=1&amp;b=2</string>\n</dict>\n");
  // The saved account's home runs a daemon without any definition.
  ASSERT_FALSE(base::MkdirAll(user + "/work", 0700));
  pid_t pid = pellmorbus::testing::SpawnProgram(fakeDaemon_, {"bus", "run", "--home", user + "/work"}, {}, P("w.out"),
                                                P("w.err"));
  // No peer is running in this test, so the list needs no lock here. TearDown ends the process.
  started_.push_back(pid);
  ASSERT_TRUE(WaitUntil([&] {
    auto paths = ResolveCLIPaths(user + "/work");
    return paths && daemonSocketLive(*paths);
  }));

  auto found = discoverMigrationHomesNow();
  ASSERT_TRUE(found) << found.error().Message();
  std::vector<std::string> homes;
  for (const auto& h : *found) homes.push_back(h.Home);
  EXPECT_EQ(homes, (std::vector<std::string>{user + "/.pellmor-io", user + "/.pellmor-io-staging", user + "/r&d",
                                             user + "/work"}));
  ASSERT_EQ(found->size(), 4u);
  EXPECT_EQ((*found)[0].Environment, "production");
  EXPECT_EQ((*found)[0].TmuxBinary, "/opt/t\"m%ux");
  EXPECT_EQ((*found)[1].Environment, "staging");
  // The staging unit sets neither an environment nor a base URL, so both are derived from the home
  // itself.
  EXPECT_EQ((*found)[1].BaseURL, std::string(pellmorbus::kStagingOrigin));
  EXPECT_EQ((*found)[2].BaseURL, "https://x.example/?a=1&b=2");
  EXPECT_EQ((*found)[3].Environment, "production");
}

TEST_F(SupervisedInstallTest, MigrationRunDeferredFailedAndSkipped) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  ASSERT_FALSE(sup::EnsurePaths(supPaths_));
  ASSERT_FALSE(writeServiceFile(unitDir_ + "/pellmor-supervisor.service", "[Service]\n"));
  ASSERT_FALSE(writeServiceFile(unitDir_ + "/pellmor-supervisor-migrate.service", "[Service]\n"));
  const std::string a = P("homes/a"), b = P("homes/b");
  ASSERT_FALSE(base::MkdirAll(a, 0700));
  ASSERT_FALSE(base::MkdirAll(b, 0700));
  std::vector<migrationHome> homes = {ProductionHome(a), ProductionHome(b)};
  base::ScopedOverride discover(discoverMigrationHomes, [&] { return base::Result<std::vector<migrationHome>>(homes); });
  // Neither home has a unit of its own, so a real restore would fail and hide the outcomes tested
  // here.
  base::ScopedOverride restore(restoreLegacyHomeServiceWithRetry, [](const std::string&) { return base::Error(); });
  std::vector<std::string> phases;
  bool enabled = false;
  base::ScopedOverride policy(migrationFetchUpdatePolicy, [&](const base::Context&, const sup::HomeState& s)
                                                              -> base::Result<sup::UpdatePolicy> {
    // Records which home the policy was asked for and in which state. A failure is reported
    // through a second fetch carrying the failure text, so one home can appear twice.
    phases.push_back(s.Home + " " + s.LastOutcome);
    if (enabled) return std::unexpected(base::Error::New("policy service is down"));
    sup::UpdatePolicy p;
    p.Supervisor.Enabled = false;
    return p;
  });
  // Each home is unknown to this supervisor, and "status-all" is answered with an empty list, so
  // the supervisor also counts as idle.
  ScriptedSupervisor peer(supPaths_.Socket,
                          [](const sup::Request& r) {
                            return r.Op == "status" ? Refuse(std::string(kHomeNotRegisteredText)) : Answer();
                          });

  // Disabled for every home: deferred, the helper kept under its marker, the
  // idle supervisor's service removed, the job kept.
  base::Error err = runSupervisorMigrationNow("1.2.3");
  // A disabled rollout is still returned as an error, so the job ends as failed and its manager
  // runs it again later.
  EXPECT_EQ(err.Message(), std::string(kMigrationDeferredText));
  EXPECT_TRUE(sup::supervisorHelperMigrationDeferred(supPaths_));
  EXPECT_FALSE(base::Lstat(unitDir_ + "/pellmor-supervisor.service"));
  EXPECT_TRUE(base::Lstat(unitDir_ + "/pellmor-supervisor-migrate.service"));
  EXPECT_EQ(phases, (std::vector<std::string>{a + " migration_pending", b + " migration_pending"}));

  // A home explicitly unregistered is skipped without a request; the other
  // fails its fetch, reported to the service.
  ASSERT_TRUE(sup::PromoteAutomaticRemovalToExplicit(a));
  phases.clear();
  // From now on the policy fetch fails, while before it succeeded with the rollout switched off.
  enabled = true;
  // The bridge's helper update, rolled back when no home ends up supervised.
  ASSERT_FALSE(sup::AtomicWriteFile(supPaths_.Bin, "#!/bin/sh\necho new\n", 0700));
  // A previous helper beside the current one marks an update that is not final yet, which the run
  // has to either confirm or roll back.
  ASSERT_FALSE(sup::AtomicWriteFile(sup::supervisorPreviousHelperPath(supPaths_), "#!/bin/sh\necho old\n", 0700));
  size_t before = peer.Requests().size();
  err = runSupervisorMigrationNow("1.2.3");
  // One failed home does not stop the run; its failure is collected under its path, with the step
  // that failed.
  EXPECT_EQ(err.Message(), "supervisor migration partially failed: " + b +
                               ": fetch channel-approved runtime: policy service is down");
  EXPECT_EQ(phases, (std::vector<std::string>{b + " migration_pending",
                                              b + " migration_fetch_failed: policy service is down"}));
  // Starts at the count taken before the run, so the requests of the first run, which did concern
  // this home, are not looked at.
  for (size_t i = before; i < peer.Requests().size(); ++i) EXPECT_NE(peer.Requests()[i].Home, a);
  EXPECT_TRUE(base::Lstat(unitDir_ + "/pellmor-supervisor-migrate.service")) << "the job stays";
  EXPECT_EQ(Get("user/.pellmor-io-supervisor/bin/pellmor-supervisor"), "#!/bin/sh\necho old\n");
  // The rollback uses up the previous copy, so the helper update is no longer open.
  EXPECT_FALSE(base::Lstat(sup::supervisorPreviousHelperPath(supPaths_)));

  // Nothing to do for anyone: the job is removed; a failing removal is
  // reported for every discovered home.
  homes = {ProductionHome(a)};
  base::ScopedOverride jobFails(cleanupSupervisorMigrationJob,
                                [](const sup::Paths&) { return base::Error::New("unit is busy"); });
  before = peer.Requests().size();
  err = runSupervisorMigrationNow("1.2.3");
  EXPECT_EQ(err.Message(), "clean up supervisor migration job: unit is busy");
  auto reqs = peer.Requests();
  ASSERT_GT(reqs.size(), before);
  // The failed removal is sent to the supervisor as the last request, besides being returned to
  // the caller.
  EXPECT_EQ(reqs.back().Op, "report");
  EXPECT_EQ(reqs.back().Outcome, "migration_job_cleanup_failed: unit is busy");
}

TEST_F(SupervisedInstallTest, MigrationMovesALegacyHomeUnderTheSupervisor) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  const std::string legacy = InstallLegacyUnit();
  ASSERT_FALSE(sup::EnsurePaths(supPaths_));
  // The bridge's helper update is still on probation.
  ASSERT_FALSE(sup::AtomicWriteFile(supPaths_.Bin, "new", 0700));
  ASSERT_FALSE(sup::AtomicWriteFile(sup::supervisorPreviousHelperPath(supPaths_), "old", 0700));
  ASSERT_FALSE(writeServiceFile(unitDir_ + "/pellmor-supervisor-migrate.service", "[Service]\n"));

  MigrationRelease release;
  ServeRelease(release);
  InProcessSupervisor sv;
  StartServer(sv);
  sup::Server& srv = sv.srv;

  base::Error err = runSupervisorMigrationNow("1.2.0");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(base::Lstat(unitDir_ + "/" + legacy)) << "the legacy unit is removed";
  EXPECT_TRUE(CalledSystemctl({"--user", "disable", "--now", legacy}));
  EXPECT_FALSE(base::Lstat(sup::supervisorPreviousHelperPath(supPaths_))) << "the helper is final";
  EXPECT_FALSE(base::Lstat(unitDir_ + "/pellmor-supervisor-migrate.service")) << "the job is removed";
  EXPECT_TRUE(CalledSystemctl({"--user", "disable", "pellmor-supervisor-migrate.service"}));
  {
    // The server's own thread changes homes, so the test reads them under the server's mutex, and
    // in a block that releases it before the next wait.
    std::lock_guard lock(srv.mu);
    ASSERT_EQ(srv.homes.count(home_), 1u);
    // The version comes from the approving policy, not from the "1.2.0" the run was started with.
    EXPECT_EQ(srv.homes[home_].Active, "1.2.3");
    EXPECT_TRUE(srv.homes[home_].HandoffID.empty());
  }
  EXPECT_TRUE(daemonSocketLive(HomePaths())) << "the supervised daemon answers";

  // Again, with a leftover legacy unit: only the unit goes.
  auto c = newSystemdUninstallConfig("");
  ASSERT_FALSE(writeServiceFile(c->UnitPath, "[Service]\n"));
  // The next run skips a home that is supervised, ready and at the target version. Started before
  // readiness, it might begin a new handoff and the generation check below would fail.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(srv.mu);
    return srv.statusStateLocked(home_).Ready;
  }));
  uint64_t generation = 0;
  {
    std::lock_guard lock(srv.mu);
    generation = srv.homes[home_].Generation;
  }
  err = runSupervisorMigrationNow("1.2.0");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(base::Lstat(c->UnitPath));
  {
    std::lock_guard lock(srv.mu);
    // A new handoff would start the daemon again and raise the generation; an equal number shows
    // that just the leftover unit was dealt with.
    EXPECT_EQ(srv.homes[home_].Generation, generation) << "no new handoff";
  }
  sv.serve.cancel();
  // served is written by the server's thread, so it is read only after the join.
  sv.thread.join();
  EXPECT_FALSE(sv.served) << sv.served.Message();
}

// The supervisor ends right after it takes the migration's commit, before
// it answers: the commit applied shows in its status and the run is done; a
// commit not applied leaves the handoff standing under the same
// transaction, so the run waits for the home to be healthy again and sends
// it once more instead of leaving the home in an open handoff. The clock
// runs 3 s per reading between the commits, so a wait for the commit to
// show by itself ends after a few probes.
TEST_F(SupervisedInstallTest, MigrationSettlesACommitWhoseAnswerWasLost) {
  PELLMOR_RUN_UNPRIVILEGED();
  struct Case {
    const char* name;
    bool applied;
    int commits;
  };
  // A commit that was applied needs one send, since the status shows it; one that was not applied
  // needs a second.
  for (const Case& c : {Case{"applied", true, 1}, Case{"not applied", false, 2}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own manager, dropped at the end of the loop body, so recorded calls and
    // unit states do not carry over.
    StartManager();
    const std::string legacy = InstallLegacyUnit();
    ASSERT_FALSE(sup::EnsurePaths(supPaths_));
    ASSERT_FALSE(writeServiceFile(unitDir_ + "/pellmor-supervisor-migrate.service", "[Service]\n"));
    MigrationRelease release;
    ServeRelease(release);
    events_.clear();
    Model m;
    m.commitsUnanswered = 1;
    m.unansweredCommitApplied = c.applied;
    std::atomic<int> commits{0};
    auto clock = ClockRunningAfterTheFirstCommit(m, commits);
    auto peer = Peer(m);
    base::Error err = runSupervisorMigrationNow("1.2.0");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(commits.load(), c.commits);
    EXPECT_EQ(m.state.HandoffID, "") << "the handoff was left open";
    auto ev = Events();
    EXPECT_FALSE(Has(ev, "sup:abort:abort"));
    EXPECT_FALSE(base::Lstat(unitDir_ + "/" + legacy)) << "the legacy unit is removed";
    EXPECT_FALSE(base::Lstat(unitDir_ + "/pellmor-supervisor-migrate.service")) << "the job is removed";
    // The peer stops first, since it is what starts daemons; after that the list of daemons can no
    // longer grow.
    peer.reset();
    StopSupervisedDaemons();
    mgr_.reset();
  }
}

TEST_F(SupervisedInstallTest, MigrationLeavesALiveDaemonWithoutADefinitionRunning) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  // A daemon that runs without any unit: once stopped, nothing could start it again if the handoff
  // failed, so the migration must refuse to stop it.
  StartSupervisedDaemon();
  ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }));
  ASSERT_FALSE(sup::EnsurePaths(supPaths_));
  MigrationRelease release;
  ServeRelease(release);
  InProcessSupervisor sv;
  StartServer(sv);
  base::Error err = runSupervisorMigrationNow("1.2.0");
  EXPECT_EQ(err.Message(), "supervisor migration partially failed: " + home_ +
                               ": live daemon has no restorable launchd or systemd service; leaving it running");
  EXPECT_TRUE(daemonSocketLive(HomePaths())) << "the daemon keeps running";
  std::lock_guard lock(sv.srv.mu);
  // The prepare had created an entry for the home. Its removal shows that the abort does not leave
  // a home behind that the supervisor would try to run.
  EXPECT_EQ(sv.srv.homes.count(home_), 0u) << "the new home's handoff was aborted";
}

TEST_F(SupervisedInstallTest, UninstallOfTheLastSupervisedHome) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  // Puts a supervisor with this one home on disk: the registry that makes uninstall ask the
  // supervisor, and the two units that the cleanup is to remove.
  auto seed = [&] {
    ASSERT_FALSE(sup::EnsurePaths(supPaths_));
    sup::Registry reg;
    reg.Homes = {home_};
    ASSERT_FALSE(sup::WriteRegistry(supPaths_.Registry, reg));
    ASSERT_FALSE(writeServiceFile(unitDir_ + "/pellmor-supervisor.service", "[Service]\n"));
    ASSERT_FALSE(writeServiceFile(unitDir_ + "/pellmor-supervisor-migrate.service", "[Service]\n"));
  };
  seed();
  Model m;  // answers "unregister", and status-all lists no home afterwards
  auto peer = Peer(m);
  // The preserving mode keeps the supervisor.
  json kept;
  base::Error err = busUninstallMode(home_, false, kept);
  // The middle argument chooses the mode: false unregisters the home and keeps the supervisor's
  // files, true also removes a supervisor that has no home left.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(kept["supervisor_retained"], true);
  EXPECT_TRUE(base::Lstat(supPaths_.Root));
  EXPECT_TRUE(Has(Events(), "sup:unregister:unregister"));
  // The plain mode removes its units, the job and the root.
  json removed;
  err = busUninstallMode(home_, true, removed);
  ASSERT_FALSE(err) << err.Message();
  // A failing cleanup would appear as this warning inside a successful result, so its absence is
  // checked on its own.
  EXPECT_FALSE(removed.contains("supervisor_cleanup_warning")) << removed.dump();
  EXPECT_FALSE(base::Lstat(supPaths_.Root));
  EXPECT_FALSE(base::Lstat(unitDir_ + "/pellmor-supervisor.service"));
  EXPECT_FALSE(base::Lstat(unitDir_ + "/pellmor-supervisor-migrate.service"));
  EXPECT_TRUE(CalledSystemctl({"--user", "disable", "--now", "pellmor-supervisor-migrate.service"}));
}

TEST_F(SupervisedInstallTest, MigrationEndsAfterFailuresByWhatIsKnown) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  ASSERT_FALSE(sup::EnsurePaths(supPaths_));
  const std::string a = P("homes/a"), b = P("homes/b");
  ASSERT_FALSE(base::MkdirAll(a, 0700));
  ASSERT_FALSE(base::MkdirAll(b, 0700));
  MigrationRelease release;
  ServeRelease(release);
  // Drops the discovery that ServeRelease installed, to put one with two homes in its place while
  // registry and policy stay.
  release.discover.reset();
  base::ScopedOverride discover(discoverMigrationHomes, [&] {
    return base::Result<std::vector<migrationHome>>(std::vector<migrationHome>{ProductionHome(a), ProductionHome(b)});
  });
  base::ScopedOverride restore(restoreLegacyHomeServiceWithRetry, [](const std::string&) { return base::Error(); });
  // a is supervised at the target already; b's prepare is refused, or its
  // status cannot be read at all.
  std::atomic<bool> statusFails{false};
  ScriptedSupervisor peer(supPaths_.Socket, [&](const sup::Request& r) {
    // This home already runs at 1.2.3, is ready and has no open handoff, so it counts as
    // supervised and no prepare is sent for it.
    if (r.Op == "status" && r.Home == a) {
      sup::HomeState s;
      s.Home = a;
      s.Desired = "running";
      s.Active = s.TargetVersion = "1.2.3";
      s.Environment = "production";
      s.Ready = true;
      return Answer(s);
    }
    // The two refusals lead to different ends: "not registered" settles that the supervisor does
    // not own the home, while a status that cannot be read leaves the ownership open.
    if (r.Op == "status") return statusFails ? Refuse("status store is locked") : Refuse(std::string(kHomeNotRegisteredText));
    if (r.Op == "prepare") return Refuse("home is busy");
    return Answer();
  });
  // Sets up an unconfirmed helper update again, because the first run uses it up.
  auto helper = [&] {
    ASSERT_FALSE(sup::AtomicWriteFile(supPaths_.Bin, "#!/bin/sh\necho new\n", 0700));
    ASSERT_FALSE(sup::AtomicWriteFile(sup::supervisorPreviousHelperPath(supPaths_), "#!/bin/sh\necho old\n", 0700));
  };

  // Some home supervised, no ownership in doubt: the helper is final.
  helper();
  base::Error err = runSupervisorMigrationNow("1.2.0");
  EXPECT_EQ(err.Message(), "supervisor migration partially failed: " + b + ": home is busy");
  // With one home supervised the new helper is in use, so it is kept although the other home
  // failed; rolling it back would change the program under a working home.
  EXPECT_FALSE(base::Lstat(sup::supervisorPreviousHelperPath(supPaths_)));
  EXPECT_FALSE(sup::supervisorHelperMigrationDeferred(supPaths_));

  // Ownership in doubt: the helper is kept under the deferred marker.
  helper();
  statusFails = true;
  err = runSupervisorMigrationNow("1.2.0");
  EXPECT_EQ(err.Message(), "supervisor migration partially failed: " + b +
                               ": resolve existing supervisor ownership: status store is locked");
  // While it is unknown who owns the second home, the run neither confirms nor rolls back: both
  // helper files stay and the marker records that the decision is still due.
  EXPECT_TRUE(base::Lstat(sup::supervisorPreviousHelperPath(supPaths_)));
  EXPECT_TRUE(sup::supervisorHelperMigrationDeferred(supPaths_));
}

TEST_F(SupervisedInstallTest, MigrationWaitsOutAnInstallsHandoffLease) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager();
  ASSERT_FALSE(sup::EnsurePaths(supPaths_));
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  const auto now = std::chrono::system_clock::now();
  // A fixed clock makes the remaining lease exact, so the sleep can be compared with a precise
  // number.
  base::ScopedOverride clock(migrationNow, [now] { return now; });
  std::atomic<bool> installing{true};
  std::vector<std::chrono::nanoseconds> slept;
  // Records the requested pause instead of sleeping, and lets the other install finish during it,
  // so the next status shows no open handoff.
  base::ScopedOverride sleep(migrationSleep, [&](std::chrono::nanoseconds d) {
    slept.push_back(d);
    installing = false;  // the install commits meanwhile
  });
  base::ScopedOverride discover(discoverMigrationHomes, [&] {
    return base::Result<std::vector<migrationHome>>(std::vector<migrationHome>{ProductionHome(home_)});
  });
  std::vector<std::string> asked;
  base::ScopedOverride policy(migrationFetchUpdatePolicy, [&](const base::Context&, const sup::HomeState& s)
                                                              -> base::Result<sup::UpdatePolicy> {
    asked.push_back(s.Home);
    // A default policy has the rollout switched off, so the run ends as deferred once it gets as
    // far as asking.
    return sup::UpdatePolicy{};  // rollout disabled
  });
  ScriptedSupervisor peer(supPaths_.Socket, [&](const sup::Request& r) {
    if (r.Op != "status") return Answer();
    sup::HomeState s;
    s.Home = home_;
    s.Desired = "running";
    if (installing) {
      // The handoff belongs to an install, not to the migration, so the migration must not take it
      // over or abort it while its lease runs.
      s.HandoffID = "install-0123";
      s.HandoffStartedAt = sup::StateTime::FromTimePoint(now - std::chrono::seconds(100));
    }
    return Answer(s);
  });
  base::Error err = runSupervisorMigrationNow("1.2.0");
  EXPECT_EQ(err.Message(), std::string(kMigrationDeferredText));
  ASSERT_EQ(slept.size(), 1u);
  // The handoff began 100 s ago and its lease is 170 s, so 170 - 100 = 70 s are left to wait.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(slept[0]).count(), 70);
  EXPECT_EQ(asked, std::vector<std::string>{home_}) << "the policy is asked only after the install's handoff";
}

}  // namespace
}  // namespace pellmor::cmd
