/*
 * Exercises the control codec, the supervisor server and its context-aware mutex. The fixture
 * gives each server test one Server over a temporary root, with real state files and fake daemon
 * binaries. Tests reach it in two ways: directly through load and handle on the test's thread, or
 * through a socket served by a second thread. Durability is checked by comparing the homes map
 * with the files on disk, often after a writer hook has been replaced by one that fails. Restarts
 * are played by loading a new Server from the same paths, and competing supervisors or lock
 * holders run in separate processes.
 */
#include "internal/pellmorsupervisor/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/unix_address.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/testing/fake_daemon.h"
#include "internal/testing/held_process.h"
#include "internal/testing/wait.h"

namespace pellmorsupervisor {
namespace {

using pellmorbus::testing::WaitUntil;

// Once StartServe has run, srv_ is shared with the serving thread, so tests that look into its
// maps from then on must hold srv_.mu.
class SupervisorServer : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto p = ResolvePaths(P("root"));
    // A Result is true on success, while a base::Error is true when it holds an error. Hence
    // ASSERT_TRUE here and ASSERT_FALSE on calls that return only an error.
    ASSERT_TRUE(p);
    paths_ = *p;
    srv_.paths = paths_;
    srv_.UpdateInitialDelay = std::chrono::seconds(-1);
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
  }
  void TearDown() override {
    // The serving thread must be joined before the base class tears down the directory it works
    // in.
    StopServe();
    TempDirTest::TearDown();
  }

  // A registered home with its state and the fake daemon's given versions
  // installed; the first version is active.
  HomeState SeedHome(const std::string& home, const std::vector<std::string>& versions,
                     std::string_view desired = kDesiredRunning) {
    HomeState s;
    s.Home = home;
    // Tests count from this 3: one stop makes it 4, a start after that 5.
    s.Generation = 3;
    s.Desired = std::string(desired);
    for (const auto& v : versions) {
      std::string cand = P("bin/fake-" + v);
      EXPECT_TRUE(pellmorbus::testing::WriteFakeDaemon(cand, v));
      // Goes through the real install step, so the recorded path points at a binary that can be
      // launched.
      auto installed = InstallLocalRuntime(home, v, cand);
      EXPECT_TRUE(installed) << installed.error().Message();
      if (installed) s.Versions[v] = *installed;
    }
    if (!versions.empty()) s.Active = versions.front();
    EXPECT_FALSE(WriteHomeState(GenerationPath(home), s));
    // Returns the state as read back from disk, which is the form a load would see, and falls back
    // to the built one if reading fails.
    auto again = ReadHomeState(GenerationPath(home));
    return again ? *again : s;
  }
  // Writes the registry file only. A server picks it up at its next load, so this has to come
  // before load or StartServe.
  void WriteRegistryWith(const std::vector<std::string>& homes, uint64_t generation = 4) {
    Registry r;
    r.Generation = generation;
    r.Homes = homes;
    ASSERT_FALSE(WriteRegistry(paths_.Registry, r));
  }

  bool Running(const std::string& home) {
    // Takes the mutex that statusStateLocked relies on, so call this without holding it.
    std::lock_guard lock(srv_.mu);
    return srv_.statusStateLocked(home).Running;
  }
  // A child of the home is up (its daemon socket answers health).
  bool WaitRunning(const std::string& home) {
    // Both views must agree: the server's own bookkeeping says running, and the daemon itself
    // answers.
    return WaitUntil([&] { return Running(home) && daemonHealthMatches(home, "", 0); });
  }

  // Bypasses the socket. The 20 second limit covers the request alone; the first argument is the
  // background context, so daemons started by the request are not ended by the cancel below.
  Response Handle(const Request& req) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    Response r = srv_.handle(base::Background(), ctx, req);
    cancel();
    return r;
  }
  Request Op(const std::string& op, const std::string& home = "", const std::string& transaction = "") {
    Request r;
    // The id follows from the operation, for example "t-status-all", and one test expects that
    // text literally in the raw answer.
    r.ID = "t-" + op;
    r.Op = op;
    r.Home = home;
    r.Transaction = transaction;
    return r;
  }

  // Serve in a thread of this process; returns once the socket answers.
  void StartServe() {
    auto cc = base::WithCancel(base::Background());
    serveCtx_ = cc.ctx;
    cancel_ = cc.cancel;
    // serveErr_ is written by this thread, so it may be read only after StopServe has joined it.
    serveThread_ = std::thread([this] { serveErr_ = srv_.Serve(serveCtx_); });
    // Any answer will do, even a refusal because /probe is not a registered home. Only an
    // unreachable socket means that the server is not up yet.
    ASSERT_TRUE(WaitUntil([&] {
      Request r = Op("status", "/probe");
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
      auto res = Call(ctx, paths_.Socket, r);
      cancel();
      return !base::Is(res.err, ErrSupervisorUnreachable);
    }));
  }
  void StopServe() {
    // Makes a second call harmless: TearDown calls this again after tests that have already
    // stopped the server themselves.
    if (!serveThread_.joinable()) return;
    // Serve returns when its context ends, so the cancel has to come before the join or the join
    // would wait forever.
    cancel_();
    serveThread_.join();
  }
  CallResult CallNow(const Request& req) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(25));
    CallResult r = Call(ctx, paths_.Socket, req);
    cancel();
    return r;
  }
  // The socket is private (0600) and answers status-all: no homes yet.
  void ExpectAPrivateSocketThatAnswers() {
    // Checks the mode of the socket file itself, without following a link.
    auto st = base::Lstat(paths_.Socket);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Perm(), 0600u);
    auto all = CallNow(Op("status-all"));
    ASSERT_FALSE(all.err) << all.err.Message();
    EXPECT_TRUE(all.response.OK);
    EXPECT_TRUE(all.response.States.empty());
  }
  // One raw exchange on the socket.
  std::string Raw(const std::string& data, bool shutdownWrite) {
    // Sends bytes as they are, so a test can break the framing in ways Call cannot. A read error
    // comes back as text in angle brackets and shows up in the failed comparison.
    auto conn = base::DialUnix(paths_.Socket, std::chrono::seconds(5));
    EXPECT_TRUE(conn);
    if (!conn) return "";
    conn->SetDeadline(base::DeadlineAfter(std::chrono::seconds(25)));
    EXPECT_FALSE(conn->Write(data));
    // Ends the input without a line feed while the reading side stays open for the answer.
    if (shutdownWrite) (void)conn->CloseWrite();
    base::LineReader reader(*conn);
    auto line = reader.ReadLine(1 << 20);
    return line ? *line : "<" + line.error().Message() + ">";
  }

  // A copy of what srv_.paths holds. A test that moves the root has to set both, as the long path
  // test does.
  Paths paths_;
  Server srv_;
  base::Context serveCtx_;
  base::CancelFunc cancel_;
  std::thread serveThread_;
  base::Error serveErr_;
};

// A control request read back takes every member the writer wrote; unknown
// members are ignored, and the first member of the wrong type, in the
// reader's order, is the error.
TEST(SupervisorControlCodec, TheRequestReadsBackAndRefusesWrongTypes) {
  // The codec does not judge values: "on" passes here for the local sync setting, though
  // registerHome accepts just "true", "false" or blank. A rollback schema of 0 is still written,
  // because the member is optional and set.
  Request full{.ID = "r1", .Op = "start", .Home = "/h", .Version = "1.2.3", .Source = "npm", .StartDelayMS = 250,
               .Transaction = "tx", .Outcome = "ok", .Explicit = true, .LegacyRestorable = true,
               .CodexDrainGeneration = "g", .CodexManualRepair = true, .RollbackSchemaVersion = 0};
  // Launch settings live in a base class of Request, which designated initializers cannot name, so
  // they are assigned separately.
  static_cast<LaunchSettings&>(full) = {.Environment = "prod", .LocalSyncV2 = "on", .BaseURL = "https://x.example",
                                        .FerlinsHome = "/f", .TmuxBinary = "/t", .ZelkBinary = "/z"};
  const std::string line = EncodeRequest(full);
  EXPECT_EQ(line,
            R"({"id":"r1","op":"start","home":"/h","version":"1.2.3","source":"npm","environment":"prod",)"
            R"("local_sync_v2":"on","base_url":"https://x.example","ferlins_home":"/f","tmux_binary":"/t",)"
            R"("zelk_binary":"/z","start_delay_ms":250,"transaction":"tx","outcome":"ok","explicit":true,)"
            R"("legacy_restorable":true,"codex_drain_generation":"g","codex_manual_repair":true,)"
            R"("rollback_schema_version":0})");
  auto back = DecodeRequest(line);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the encoded text covers every member the writer knows: one lost while reading would
  // be missing from the second line.
  EXPECT_EQ(EncodeRequest(*back), line);
  // A null rollback schema counts as not given, so it disappears when encoded again, as does the
  // unknown member.
  auto sparse = DecodeRequest(R"({"id":"r2","op":"status","rollback_schema_version":null,"extra":[1]})");
  ASSERT_TRUE(sparse) << sparse.error().Message();
  EXPECT_EQ(EncodeRequest(*sparse), R"({"id":"r2","op":"status"})");
  // The first three inputs hold two wrong members each, with the later one in the text being
  // reported: op wins over explicit, source over environment, zelk_binary over transaction. That
  // pins the reader's order, which is independent of the input's order.
  for (auto [in, want] : {std::pair<std::string, std::string>{
                              R"({"explicit":"yes","op":5})", "json: cannot unmarshal number into field op of type string"},
                          {R"({"environment":true,"source":true})",
                           "json: cannot unmarshal bool into field source of type string"},
                          {R"({"transaction":true,"zelk_binary":true})",
                           "json: cannot unmarshal bool into field zelk_binary of type string"},
                          {R"({"start_delay_ms":true})", "json: cannot unmarshal bool into field start_delay_ms of type int64"},
                          {R"({"rollback_schema_version":1.5})",
                           "json: cannot unmarshal number 1.5 into field rollback_schema_version of type int64"},
                          {"[]", "json: cannot unmarshal array into control request"}}) {
    auto r = DecodeRequest(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Message(), want) << in;
  }
}

// The bytes of both records: keys in the writer's order, empty strings and
// false flags left out (but id, op and ok always written), strings escaped
// as JSON wants them, the home states as their canonical text.
TEST(SupervisorControlCodec, TheRecordsBytes) {
  Request odd{.ID = "", .Op = "", .Home = "/h \"q\"\\\n\t\x01<&>\u2028", .StartDelayMS = -5,
              .RollbackSchemaVersion = -1};
  odd.TmuxBinary = "\xff";
  EXPECT_EQ(EncodeRequest(odd),
            R"({"id":"","op":"","home":"/h \"q\"\\\n\t\u0001\u003c\u0026\u003e\u2028","tmux_binary":"\ufffd",)"
            R"("start_delay_ms":-5,"rollback_schema_version":-1})");

  HomeState a;
  a.Home = "/a";
  a.Generation = 3;
  HomeState b;
  b.Home = "/b \"x\"";
  // Spliced into the expected lines below, so this test fixes how states are embedded and not what
  // a state looks like inside.
  const std::string ta = CanonicalHomeStateText(a), tb = CanonicalHomeStateText(b);
  const struct {
    Response r;
    std::string want;
  } cases[] = {
      {Response{}, R"({"id":"","ok":false})"},
      {Response{.ID = "r1", .OK = true}, R"({"id":"r1","ok":true})"},
      {Response{.ID = "r\"2", .Error = "no \"home\"\n<x>"}, R"({"id":"r\"2","ok":false,"error":"no \"home\"\n\u003cx\u003e"})"},
      {Response{.ID = "r3", .OK = true, .State = a}, R"({"id":"r3","ok":true,"state":)" + ta + "}"},
      {Response{.ID = "r4", .OK = true, .States = {a}}, R"({"id":"r4","ok":true,"states":[)" + ta + "]}"},
      {Response{.ID = "r5", .OK = true, .Error = "e", .State = b, .States = {a, b}},
       R"({"id":"r5","ok":true,"error":"e","state":)" + tb + R"(,"states":[)" + ta + "," + tb + "]}"},
  };
  // Each row is checked in both directions: encoding gives the expected bytes, and decoding those
  // bytes then encoding again gives the same ones.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeResponse(c.r), c.want);
    auto back = DecodeResponse(c.want);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(EncodeResponse(*back), c.want);
  }
}

// Runs one server from an empty root to a clean stop, with a second supervisor trying to start in
// between.
TEST_F(SupervisorServer, StartsOnEmptyRootAndOwnsTheUser) {
  StartServe();
  // Nothing written until asked; the socket is private.
  EXPECT_FALSE(Exists("root/homes.json"));
  ExpectAPrivateSocketThatAnswers();
  EXPECT_EQ(Raw(EncodeRequest(Op("status-all")) + "\n", false), "{\"id\":\"t-status-all\",\"ok\":true}\n");
  auto reg = ReadRegistryWithFallback(paths_.Registry);
  ASSERT_TRUE(reg);
  // The status-all requests above have written registry files, yet with no home registered the
  // generation is still 0.
  EXPECT_EQ(reg->registry.Generation, 0u);
  EXPECT_TRUE(Exists("root/homes.json.previous"));

  // A second supervisor of the same user, in another process.
  int out[2];
  // Carries the child's error text back, since memory is not shared after the fork.
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  // A real second process is needed to contend for the user's lock. Only the forking thread exists
  // in the child, so the first server does not run there. The child leaves through _exit, which
  // skips destructors and the fixture's cleanup of the directory both processes use.
  if (child == 0) {
    ::close(out[0]);
    Server second;
    second.paths = paths_;
    base::Error err = second.Serve(base::Background());
    std::string msg = err.Message();
    (void)!::write(out[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string msg;
  char buf[256];
  // The read loop ends at end of file, which needs every write end closed: the parent has closed
  // its own, and the child's goes away when it exits.
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(msg, "another Pellmor supervisor already owns this user");
  // The refused newcomer must not have disturbed the first server or its socket.
  EXPECT_FALSE(CallNow(Op("status-all")).err);

  StopServe();
  EXPECT_FALSE(serveErr_) << serveErr_.Message();
  EXPECT_FALSE(Exists("root/supervisor.sock"));
}

// The supervisor of a user whose HOME is long (250 bytes): its socket path
// is longer than a socket address holds, and it still serves there, private,
// and removes it when it stops.
TEST_F(SupervisorServer, ALongRootServesOnItsOwnSocket) {
  // The path grows by a slash and at most 60 letters per step and lands on 250 exactly: at 240
  // bytes the last step adds the slash and 9 letters.
  std::string user = P("u");
  while (user.size() < 250) user += "/" + std::string(std::min<size_t>(60, 250 - user.size() - 1), 'u');
  auto p = ResolvePaths(user + "/.pellmor-io-supervisor");
  ASSERT_TRUE(p);
  paths_ = *p;
  srv_.paths = paths_;
  // Guards the premise. If the path did fit into a socket address, the rest would prove nothing.
  ASSERT_GT(paths_.Socket.size(), base::kUnixSocketPathMax);
  StartServe();
  ExpectAPrivateSocketThatAnswers();
  StopServe();
  EXPECT_FALSE(serveErr_) << serveErr_.Message();
  EXPECT_FALSE(base::Lstat(paths_.Socket));
  // The client handles the long path as well: with the server gone it reports the usual
  // unreachable error, not one about the length.
  EXPECT_TRUE(base::Is(CallNow(Op("status-all")).err, ErrSupervisorUnreachable));
}

TEST_F(SupervisorServer, RefusesALinkedLockPath) {
  // Creates the directory first, as the link has to be in place before the server looks for its
  // lock file.
  ASSERT_FALSE(EnsurePaths(paths_));
  Put("elsewhere", "");
  // The link points at an existing plain file, so the refusal comes from the link itself and not
  // from a missing target.
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), paths_.Lock.c_str()), 0);
  EXPECT_EQ(srv_.Serve(base::Background()).Message(), "supervisor lock path is a symlink");
}

// Sends exact bytes to the socket to fix the size limit, the framing and the error texts, then
// checks how Call reports refusals and a server that is gone.
TEST_F(SupervisorServer, TheWire) {
  std::string home = P("homes/h1");
  SeedHome(home, {"1.2.3"});
  WriteRegistryWith({home});
  StartServe();

  // A line of exactly 65,536 bytes with its line feed; one more byte is refused.
  std::string req = EncodeRequest(Op("status", home));
  // Spaces go in before the closing brace, so the JSON stays valid. For a request of n bytes that
  // makes (n - 1) + (65536 - n - 1) + 1 = 65535, and the line feed is the last byte allowed.
  std::string padded = req.substr(0, req.size() - 1) + std::string(65536 - req.size() - 1, ' ') + "}";
  ASSERT_EQ(padded.size() + 1, 65536u);
  EXPECT_NE(Raw(padded + "\n", false).find("\"ok\":true"), std::string::npos);
  std::string over = req.substr(0, req.size() - 1) + std::string(65537 - req.size() - 1, ' ') + "}";
  // The id is empty because an oversized request is turned down without being decoded, so there is
  // none to echo.
  EXPECT_EQ(Raw(over + "\n", false), "{\"id\":\"\",\"ok\":false,\"error\":\"control request exceeds size limit\"}\n");
  // No line feed, then the client shuts its sending side.
  EXPECT_NE(Raw(req, true).find("\"ok\":true"), std::string::npos);
  // An empty line is still a request: it reaches the JSON reader and gets its error as an answer.
  EXPECT_EQ(Raw("\n", false), "{\"id\":\"\",\"ok\":false,\"error\":\"unexpected end of JSON input\"}\n");
  EXPECT_NE(Raw("not json\n", false).find("{\"id\":\"\",\"ok\":false,\"error\":\"invalid character"),
            std::string::npos);

  struct Case {
    Request req;
    std::string error;
  } cases[] = {
      {Op("dance", home), "unknown supervisor operation"},
      {Op("status", "relative/h"), "home must be an absolute path"},
      {Op("stop", ""), "home must be an absolute path"},
      {Op("status", P("homes/other")), "home is not registered with the supervisor"},
  };
  // A refused operation still echoes the request's id, so a client can match the answer, and
  // carries no state.
  for (const auto& c : cases) {
    auto r = CallNow(c.req);
    EXPECT_EQ(r.err.Message(), c.error);
    EXPECT_EQ(r.response.ID, c.req.ID);
    EXPECT_FALSE(r.response.State);
  }
  // Blanks, a dot segment and a trailing slash all reduce to the registered path, and the answer
  // shows that clean form.
  auto spelled = CallNow(Op("status", "  " + P("homes/./h1/") + " "));
  ASSERT_FALSE(spelled.err) << spelled.err.Message();
  EXPECT_EQ(spelled.response.State->Home, home);

  // A dial with nobody listening is an error of its own kind.
  StopServe();
  auto down = CallNow(Op("status-all"));
  EXPECT_TRUE(base::Is(down.err, ErrSupervisorUnreachable)) << down.err.Message();
}

// Socket recovery that cannot write its state must stop the home in memory, so that it is not
// retried on a state the disk does not hold.
TEST_F(SupervisorServer, ARecoveryThatCannotBeStoredStopsTheHome) {
  std::string home = P("homes/h1");
  const HomeState seeded = SeedHome(home, {"1.2.3"});
  srv_.HomeStateWriter = [](const std::string&, const HomeState&) { return base::Error::New("disk full"); };
  {
    // The function's Locked suffix means that the caller holds mu; the inner block releases it
    // before the checks.
    std::lock_guard lock(srv_.mu);
    srv_.recoverInfrastructureFailureLocked(base::Background(), home, "runtime_lock_failed",
                                            base::Error::New("busy"), seeded);
  }
  srv_.HomeStateWriter = WriteHomeState;
  // load was never called, so homes was empty and this entry comes from the recovery call, built
  // on the seeded state passed to it.
  const HomeState s = srv_.homes[home];
  EXPECT_EQ(s.Desired, "stopped");
  EXPECT_EQ(s.LastOutcome, "state_persist_failed: socket recovery was not durably committed");
  // The failure is counted and the generation moves from 3 to 4 in memory even though the write
  // failed.
  EXPECT_EQ(s.FailureCount, seeded.FailureCount + 1);
  EXPECT_EQ(s.Generation, seeded.Generation + 1);
  EXPECT_TRUE(s.BackoffUntil);
  EXPECT_EQ(ReadHomeState(GenerationPath(home))->Desired, "running") << "nothing reached the disk";
}

// Walks one home through stop, start, a failed write, handoff ownership, outcome reports and
// registry repair. The steps build on each other, so the generation numbers depend on their order.
TEST_F(SupervisorServer, StopStartCommitAndReport) {
  std::string home = P("homes/h1");
  SeedHome(home, {"1.2.3"});
  WriteRegistryWith({home});
  // Loads in process without serving, which is why this test may read srv_.homes between requests.
  ASSERT_FALSE(srv_.load());

  Response stop = Handle(Op("stop", home));
  ASSERT_TRUE(stop.OK) << stop.Error;
  EXPECT_EQ(stop.State->Desired, "stopped");
  EXPECT_EQ(stop.State->Generation, 4u);
  EXPECT_EQ(ReadHomeState(GenerationPath(home))->Desired, "stopped");
  Response start = Handle(Op("start", home));
  ASSERT_TRUE(start.OK) << start.Error;
  EXPECT_EQ(start.State->Desired, "running");
  EXPECT_EQ(start.State->Generation, 5u);
  EXPECT_TRUE(WaitRunning(home));

  // A failed write changes nothing in memory.
  srv_.HomeStateWriter = [](const std::string&, const HomeState&) { return base::Error::New("disk full"); };
  // The writer's error reaches the caller unchanged. Since state is written before memory is
  // updated, the home stays at generation 5 and running.
  EXPECT_EQ(Handle(Op("stop", home)).Error, "disk full");
  EXPECT_EQ(srv_.homes[home].Desired, "running");
  EXPECT_EQ(srv_.homes[home].Generation, 5u);
  srv_.HomeStateWriter = WriteHomeState;

  EXPECT_EQ(Handle(Op("commit", home)).Error, "commit does not own the active handoff transaction");
  // Opens a handoff in memory alone, which is enough for the ownership checks: a start without the
  // transaction id is refused, one with it passes.
  srv_.homes[home].HandoffID = "tx-1";
  EXPECT_EQ(Handle(Op("start", home)).Error, "start does not own the active handoff transaction");
  EXPECT_TRUE(Handle(Op("start", home, "tx-1")).OK);
  // Not a readable snapshot. Commit succeeds all the same and removes the file, so it does not
  // depend on what the snapshot says.
  Put("homes/h1/runtime/generation.json.handoff", "x");
  Response commit = Handle(Op("commit", home, "tx-1"));
  ASSERT_TRUE(commit.OK) << commit.Error;
  EXPECT_TRUE(commit.State->HandoffID.empty());
  EXPECT_FALSE(Exists("homes/h1/runtime/generation.json.handoff"));

  uint64_t gen = srv_.homes[home].Generation;
  std::string outcomeBefore = srv_.homes[home].LastOutcome;
  // The limit of 512 applies after trimming: 2 blanks, 512 letters and a line feed make 515 bytes
  // and pass, 513 letters fail, and blanks alone count as no outcome.
  for (const auto& [outcome, ok] : std::vector<std::pair<std::string, bool>>{
           {std::string(512, 'x'), true}, {"  " + std::string(512, 'x') + "\n", true},
           {std::string(513, 'x'), false}, {"   ", false}}) {
    Request r = Op("report", home);
    r.Outcome = outcome;
    Response resp = Handle(r);
    EXPECT_EQ(resp.OK, ok) << outcome.size();
    if (!ok) {
      EXPECT_EQ(resp.Error, "report requires a bounded outcome");
    }
  }
  // Accepted reports change neither the generation nor the last outcome of the home.
  EXPECT_EQ(srv_.homes[home].Generation, gen);
  EXPECT_EQ(srv_.homes[home].LastOutcome, outcomeBefore);

  // status-all repairs missing registry copies and publishes the evidence.
  ASSERT_FALSE(base::Unlink(paths_.Registry));
  ASSERT_FALSE(base::Unlink(paths_.Registry + ".previous"));
  ASSERT_FALSE(base::Unlink(homeRecoveryEvidencePath(home)));
  Response all = Handle(Op("status-all"));
  ASSERT_TRUE(all.OK);
  ASSERT_EQ(all.States.size(), 1u);
  // With every copy deleted, the content can only have come from the server's memory.
  EXPECT_EQ(ReadRegistry(paths_.Registry)->Homes, std::vector<std::string>{home});
  EXPECT_TRUE(Exists("root/homes.json.previous"));
  EXPECT_TRUE(HasHomeRecoveryEvidence(home));
}

// Each refused abort must leave the live state file byte for byte as it was. Two successful aborts
// follow, one for a home that existed before the handoff and one for a home created by it.
TEST_F(SupervisorServer, AbortTable) {
  std::string home = P("homes/h1");
  // Rebuilds disk and memory from nothing for each case. alter then damages the snapshot in one
  // respect.
  auto stage = [&](bool existed, const std::function<void(HomeState& snapshot)>& alter) {
    // An earlier case may have left a daemon running, which has to end before its files are
    // deleted.
    srv_.stopAll();
    (void)base::RemoveAll(P("homes"));
    (void)base::RemoveAll(P("root"));
    HomeState live = SeedHome(home, {"1.2.3"}, kDesiredStopped);
    HomeState snapshot = live;
    // Snapshot and live state differ on purpose: running at generation 2 against stopped at 7. The
    // result of an abort thus shows which side each value came from.
    snapshot.Desired = std::string(kDesiredRunning);
    snapshot.Generation = 2;
    live.HandoffID = snapshot.HandoffID = "tx-9";
    live.HandoffExisted = snapshot.HandoffExisted = existed;
    live.HandoffLegacyRestorable = snapshot.HandoffLegacyRestorable = true;
    live.HandoffStartedAt = snapshot.HandoffStartedAt = StateTime::FromTimePoint(std::chrono::system_clock::now());
    live.Generation = 7;
    ASSERT_FALSE(WriteHomeState(GenerationPath(home), live));
    ASSERT_FALSE(WriteHomeState(GenerationPath(home) + ".handoff", snapshot));
    WriteRegistryWith({home});
    // Clears what the previous case left in memory, so load starts from the files alone.
    srv_.homes.clear();
    srv_.registry = {};
    // A consistent handoff loads as open; the snapshot changes afterwards.
    ASSERT_FALSE(srv_.load());
    alter(snapshot);
    // The backup copy is removed before and after the write, because rewriting the snapshot could
    // leave the sound one behind as a fallback and hide the damage.
    ASSERT_FALSE(base::RemoveAll(GenerationPath(home) + ".handoff.previous"));
    ASSERT_FALSE(WriteHomeState(GenerationPath(home) + ".handoff", snapshot));
    ASSERT_FALSE(base::RemoveAll(GenerationPath(home) + ".handoff.previous"));
  };
  // existed says whether the home was there before the handoff, and error is a part of the message
  // that the abort must return.
  struct Case {
    const char* name;
    bool existed;
    std::function<void(HomeState&)> alter;
    bool removeSnapshot;
    std::string error;
  } cases[] = {
      {"missing snapshot", true, [](HomeState&) {}, true, "No such file"},
      {"other transaction", true, [](HomeState& s) { s.HandoffID = "tx-8"; }, false,
       "handoff snapshot belongs to a different transaction"},
      {"ownership", true, [](HomeState& s) { s.HandoffExisted = false; }, false,
       "handoff ownership snapshot does not match live state"},
      {"legacy", true, [](HomeState& s) { s.HandoffLegacyRestorable = false; }, false,
       "handoff legacy ownership snapshot does not match live state"},
      {"started", true, [](HomeState& s) { s.HandoffStartedAt.reset(); }, false,
       "handoff start timestamp does not match live state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage(c.existed, c.alter);
    if (c.removeSnapshot) {
      ASSERT_FALSE(base::Unlink(GenerationPath(home) + ".handoff"));
    }
    // Without an open handoff the abort would fail for another reason; the last outcome is printed
    // to show why load did not accept it.
    ASSERT_FALSE(srv_.homes[home].HandoffID.empty()) << srv_.homes[home].LastOutcome;
    std::string before = Get("homes/h1/runtime/generation.json");
    Response r = Handle(Op("abort", home, "tx-9"));
    EXPECT_FALSE(r.OK);
    EXPECT_NE(r.Error.find(c.error), std::string::npos) << r.Error;
    EXPECT_EQ(Get("homes/h1/runtime/generation.json"), before);
  }

  // An existing home gets its snapshot back, one generation past the live one.
  stage(true, [](HomeState&) {});
  Response restored = Handle(Op("abort", home, "tx-9"));
  ASSERT_TRUE(restored.OK) << restored.Error;
  // The live generation 7 plus one, not the snapshot's 2 plus one, so generations never run
  // backwards across an abort.
  EXPECT_EQ(restored.State->Generation, 8u);
  EXPECT_EQ(restored.State->Desired, "running");
  EXPECT_TRUE(restored.State->HandoffID.empty());
  EXPECT_FALSE(Exists("homes/h1/runtime/generation.json.handoff"));
  EXPECT_EQ(ReadHomeState(GenerationPath(home))->Generation, 8u);
  // Its release of quiescing starts the restored running home.
  EXPECT_TRUE(WaitRunning(home));

  // A new home leaves the registry as an automatic removal.
  stage(false, [](HomeState&) {});
  // existed is false now, so there is no earlier state to return to and the abort removes the home
  // altogether.
  Response removed = Handle(Op("abort", home, "tx-9"));
  ASSERT_TRUE(removed.OK) << removed.Error;
  EXPECT_FALSE(srv_.homes.count(home));
  EXPECT_EQ(Get("homes/h1/runtime/unregistered"), "automatic\n");
  // An automatic removal does not count as the user's wish, so registerHome takes the home back
  // without an explicit request.
  EXPECT_FALSE(HomeExplicitlyUnregistered(home));
  EXPECT_TRUE(ReadRegistry(paths_.Registry)->Homes.empty());
}

// Covers an unregister whose registry write fails outright, then one whose write reports failure
// after reaching the disk.
TEST_F(SupervisorServer, UnregisterIsDurable) {
  std::string home = P("homes/h1");
  SeedHome(home, {"1.2.3"});
  Put("homes/h1/runtime/generation.json.handoff", "{}");
  WriteRegistryWith({home}, 10);
  // load also publishes the home's recovery evidence, which the later check for its removal
  // depends on.
  ASSERT_FALSE(srv_.load());
  EXPECT_TRUE(HasHomeRecoveryEvidence(home));

  // A failing registry write rolls the staging back.
  srv_.RegistryWriter = [](const std::string&, const Registry&) { return base::Error::New("registry write failed"); };
  Response failed = Handle(Op("unregister", home));
  // After the failure the home must look as if nothing had been asked: state file back in place,
  // no staged copy, no tombstone.
  EXPECT_EQ(failed.Error, "registry write failed");
  EXPECT_TRUE(srv_.homes.count(home));
  EXPECT_TRUE(Exists("homes/h1/runtime/generation.json"));
  EXPECT_FALSE(Exists("homes/h1/runtime/generation.json.unregistering"));
  EXPECT_FALSE(Exists("homes/h1/runtime/unregistered"));
  // One that fails but reached the disk counts as written.
  srv_.RegistryWriter = [](const std::string& path, const Registry& r) {
    (void)WriteRegistry(path, r);
    return base::Error::New("reported failure");
  };

  // A start in flight is cancelled and waited for first.
  auto op = std::make_shared<startOperation>();
  op->done = std::make_shared<base::WakeSignal>();
  bool cancelled = false;
  // Called from within unregister. It marks the start finished and wakes the waiter; without both,
  // unregister would go on waiting.
  op->cancel = [&] {
    cancelled = true;
    op->finished = true;
    op->done->Notify();
  };
  srv_.starting[home] = op;
  Response gone = Handle(Op("unregister", home));
  srv_.starting.erase(home);  // the stand-in start is over
  ASSERT_TRUE(gone.OK) << gone.Error;
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(gone.State->Home, home);
  // The answer describes the home as it is left: not run any more.
  EXPECT_EQ(gone.State->Desired, "stopped");
  EXPECT_FALSE(gone.State->Running);
  EXPECT_EQ(Get("homes/h1/runtime/unregistered"), "explicit\n");
  // Both copies of the live state and of the snapshot have to go, together with the ownership
  // evidence, or a later recovery could find the home again.
  for (const char* f : {"generation.json", "generation.json.previous", "generation.json.handoff",
                        "generation.json.handoff.previous", "ownership-committed"}) {
    EXPECT_FALSE(Exists(std::string("homes/h1/runtime/") + f)) << f;
  }
  auto reg = ReadRegistry(paths_.Registry);
  ASSERT_TRUE(reg);
  // Two past the 10 it began with, read from the file although the writer reported a failure each
  // time.
  EXPECT_EQ(reg->Generation, 12u);
  EXPECT_TRUE(reg->Homes.empty());
  EXPECT_TRUE(reg->PendingCleanup.empty());
  // The per-home index entry under ownership is removed as well; its file name is derived from the
  // home.
  EXPECT_FALSE(Exists("root/ownership/" + base::filepath::Base(homeRecoveryIndexPath(paths_.Registry, home))));
  EXPECT_EQ(Handle(Op("status", home)).Error, "home is not registered with the supervisor");
}

// Each case leaves the files as an interruption would, then loads a new Server and checks how the
// unregistration was settled.
TEST_F(SupervisorServer, LoadSettlesInterruptedUnregistrations) {
  std::string home = P("homes/h1");
  struct Case {
    const char* name;
    std::function<void()> stage;
    // kept means that the home is still registered after the load; pending means that its cleanup
    // has to be tried again later.
    bool kept;
    bool pending;
  };
  std::vector<Case> cases = {
      {"automatic staged before its registry write",
       [&] {
         // The registry still lists the home, so an automatic removal that got no further than
         // staging is undone.
         ASSERT_FALSE(AtomicWriteFile(automaticRemovalMarkerPath(home), "automatic rollback\n", 0600));
         ASSERT_FALSE(stageHomeUnregistration(home, false));
       },
       true, false},
      {"explicit staged",
       [&] { ASSERT_FALSE(stageHomeUnregistration(home, true)); }, false, false},
      {"origin file after staging over explicit",
       [&] {
         // An automatic staging over an explicit tombstone must not lose the user's decision. The
         // origin file preserves it, and the load finishes the removal as explicit.
         ASSERT_FALSE(AtomicWriteFile(unregistrationTombstonePath(home), "explicit\n", 0600));
         ASSERT_FALSE(stageHomeUnregistration(home, false));
         EXPECT_TRUE(Exists("homes/h1/runtime/explicit-intent-origin"));
       },
       false, false},
      {"finalization that fails",
       [&] {
         ASSERT_FALSE(stageHomeUnregistration(home, true));
         // A folder in place of a state file cannot be removed.
         ASSERT_FALSE(base::MkdirAll(GenerationPath(home) + ".handoff/x", 0700));
       },
       false, true},
      {"matching registration marker",
       [&] {
         ASSERT_FALSE(AtomicWriteFile(unregistrationTombstonePath(home), "explicit\n", 0600));
         // The marker equals the registry generation of 4 written below the case table, which
         // proves that the new registration was committed, so the old tombstone is dropped.
         ASSERT_FALSE(AtomicWriteFile(registrationMarkerPath(home), "4\n", 0600));
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(P("homes"));
    (void)base::RemoveAll(P("root"));
    SeedHome(home, {"1.2.3"});
    WriteRegistryWith({home}, 4);
    c.stage();
    // A new Server shares nothing with srv_ but the files, which makes this a restart.
    Server fresh;
    fresh.paths = paths_;
    ASSERT_FALSE(fresh.load());
    EXPECT_EQ(fresh.homes.count(home) == 1, c.kept);
    auto reg = ReadRegistry(paths_.Registry);
    ASSERT_TRUE(reg);
    EXPECT_EQ(!reg->Homes.empty(), c.kept);
    EXPECT_EQ(!fresh.registry.PendingCleanup.empty(), c.pending);
    if (c.kept) {
      EXPECT_FALSE(Exists("homes/h1/runtime/unregistered"));
      EXPECT_FALSE(Exists("homes/h1/runtime/registering"));
      EXPECT_TRUE(Exists("homes/h1/runtime/generation.json"));
      EXPECT_EQ(fresh.homes[home].Active, "1.2.3");
    } else {
      // A home that is dropped keeps its tombstone as the lasting record of the explicit removal,
      // while the helper file is gone.
      EXPECT_EQ(Get("homes/h1/runtime/unregistered"), "explicit\n");
      EXPECT_FALSE(Exists("homes/h1/runtime/explicit-intent-origin"));
    }
    if (c.pending) {
      // Retried at the next load, and done once the obstacle is gone.
      ASSERT_FALSE(base::RemoveAll(GenerationPath(home) + ".handoff"));
      Server again;
      again.paths = paths_;
      ASSERT_FALSE(again.load());
      EXPECT_TRUE(again.registry.PendingCleanup.empty());
      EXPECT_TRUE(ReadRegistry(paths_.Registry)->PendingCleanup.empty());
    }
  }
}

// Four homes with different troubles share one registry, to show that none of them keeps the
// others from loading.
TEST_F(SupervisorServer, LoadDefersIsolatesAndFallsBack) {
  std::string held = P("homes/held"), foreign = P("homes/foreign"), missing = P("homes/missing"),
              bare = P("homes/bare");
  SeedHome(held, {"1.2.3"});
  // With this tombstone the home would normally be dropped at load. The lock held by another
  // process puts that off, so it stays registered and running for now.
  AtomicWriteFile(unregistrationTombstonePath(held), "explicit\n", 0600);
  HomeState other = SeedHome(foreign, {"1.2.3"});
  other.Home = P("homes/someone-else");
  ASSERT_FALSE(WriteHomeState(GenerationPath(foreign), other));
  // Without its backup the foreign state has no good copy to fall back to.
  ASSERT_FALSE(base::Unlink(GenerationPath(foreign) + ".previous"));
  SeedHome(missing, {"1.2.3", "1.3.0", "1.2.9"});
  // The active runtime went away; 1.2.3 is quarantined, 1.3.0 is newest.
  HomeState ms = *ReadHomeState(GenerationPath(missing));
  // This version's binary was never installed. Of the others, 1.2.3 is barred by its quarantine
  // and 1.3.0 is newer than 1.2.9, so 1.3.0 must be chosen.
  ms.Active = "1.4.0";
  ms.Versions["1.4.0"] = P("homes/missing/runtime/versions/1.4.0/pellmor");
  ms.Quarantined["1.2.3"] = "exited_before_ready";
  ASSERT_FALSE(WriteHomeState(GenerationPath(missing), ms));
  // No state and no runtime at all.
  ASSERT_TRUE(ensureHomeRuntimeRoot(bare));
  WriteRegistryWith({held, foreign, missing, bare});

  // Another process holds the held home's lock for the whole load.
  pellmorbus::testing::HeldProcess holder([&] {
    auto l = AcquireHomeMutationLock(held);
    if (!l) return false;
    new HomeMutationLock(std::move(*l));  // held until the process exits
    return true;
  });
  ASSERT_TRUE(holder.Ready());
  {
    // A plain load comes first, to see the foreign state isolated in memory before serving
    // replaces the file.
    Server loaded;
    loaded.paths = paths_;
    ASSERT_FALSE(loaded.load());
    EXPECT_EQ(loaded.homes[foreign].LastOutcome, "state_load_failed: home state belongs to \"" +
                                                     P("homes/someone-else") + "\", not registry home \"" + foreign +
                                                     "\"");
    EXPECT_EQ(loaded.homes[foreign].Desired, "running");
  }
  StartServe();
  // The serving thread is working on these maps, so the lock is held for all the checks that
  // follow.
  std::lock_guard lock(srv_.mu);
  ASSERT_TRUE(srv_.homes.count(held));
  EXPECT_EQ(srv_.homes[held].Desired, "running");
  EXPECT_EQ(srv_.homes[held].LastOutcome.find("state_isolated"), std::string::npos);
  // At start-up the unreadable state is replaced by a fresh one.
  EXPECT_EQ(ReadHomeState(GenerationPath(foreign))->Generation, 1u);
  // The fallback is recorded in full: new active and target version, the missing one quarantined,
  // and the same choice on disk.
  const HomeState& m = srv_.homes[missing];
  EXPECT_EQ(m.Active, "1.3.0");
  EXPECT_EQ(m.TargetVersion, "1.3.0");
  EXPECT_EQ(m.Quarantined.at("1.4.0"), "runtime_missing_on_startup");
  EXPECT_EQ(m.LastOutcome, "recovered_local_fallback: runtime_missing_on_startup");
  EXPECT_EQ(ReadHomeState(GenerationPath(missing))->Active, "1.3.0");
  const HomeState& b = srv_.homes[bare];
  EXPECT_EQ(b.LastOutcome, "runtime_missing: no validated local fallback");
  // Even a home without any runtime gets a state file, so its condition survives a restart.
  auto written = ReadHomeState(GenerationPath(bare));
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->Generation, 1u);
  // The launch may be under way or already done by now, and the home is in a different map for
  // each.
  EXPECT_TRUE(srv_.starting.count(missing) || srv_.children.count(missing));
  EXPECT_FALSE(srv_.starting.count(bare) || srv_.children.count(bare));
}

// Both registry copies are cut off JSON and no home left traces to rebuild from, so Serve must
// return an error instead of starting with an empty registry.
TEST_F(SupervisorServer, CorruptRegistryWithoutCandidatesFails) {
  ASSERT_FALSE(base::MkdirAll(P("root"), 0700));
  Put("root/homes.json", "{");
  Put("root/homes.json.previous", "{");
  EXPECT_EQ(srv_.Serve(base::Background()).Message(),
            "supervisor registry and backup are corrupt and no known home could be recovered");
  EXPECT_FALSE(Exists("root/supervisor.sock"));
}

// Checks three ways a wait can end: by deadline, by getting the lock, and by a context that is
// already cancelled.
TEST(SupervisorContextMutex, WaitersGiveUpWithTheirContext) {
  contextMutex m;
  ASSERT_FALSE(m.Lock(base::Background()));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  // The mutex is still held from the line above, so this wait can end only with its 50 ms
  // deadline.
  EXPECT_TRUE(base::Is(m.Lock(ctx), base::ErrContextDeadlineExceeded));
  cancel();
  // Passes whether the thread blocks first or arrives after the unlock, so no timing is needed.
  std::thread waiter([&] { EXPECT_FALSE(m.Lock(base::Background())); });
  m.Unlock();
  waiter.join();
  // Releases the lock that the other thread took, so ownership is not tied to a thread.
  m.Unlock();
  auto [ended, stop] = base::WithCancel(base::Background());
  stop();
  // The mutex is free at this point, yet a cancelled context is still refused: the context is
  // honoured even when no waiting is needed.
  EXPECT_TRUE(base::Is(m.Lock(ended), base::ErrCanceled));
}

}  // namespace
}  // namespace pellmorsupervisor
