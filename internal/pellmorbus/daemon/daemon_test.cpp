/*
 * Runs a daemon inside the test process on the fixture's home and checks what it answers over its
 * Unix socket and loopback TCP, which files it leaves behind and what it logs. A typical test
 * takes Options(), changes a few fields, starts the daemon, sends requests with Call (through the
 * client) or Raw (a literal line), and compares the parsed JSON with an exact value. The tests
 * share the fixture's paths_ and log_. Clock overrides, probes, operation hooks and read timeouts
 * are set before the start, so the daemon runs with them from its first step. Where work happens
 * on other threads, gates, counters and waits on log lines set the order.
 */
#include "internal/pellmorbus/daemon/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>

#include "internal/base/base_seams.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/base/unix_address.h"
#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/daemon/lifecycle.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/protocol/handshake.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/testing/line_exchange.h"

namespace pellmorbus {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::DaemonTest;

// Pins the shape of the three health answers on a fresh, unpaired home: full, brief and private.
// The comparisons are exact, so a field added to any of them has to be added here too.
TEST_F(DaemonTest, StartsAndAnswersFullAndBriefHealth) {
  auto d = Start();
  ASSERT_TRUE(d);
  EXPECT_EQ(Perm("user/.pellmor-io/daemon.sock"), 0600u);
  // The daemon lives in the test process, so the pid it writes is the test's own getpid().
  EXPECT_EQ(Get("user/.pellmor-io/daemon.pid"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(Perm("user/.pellmor-io/daemon.pid"), 0600u);
  ASSERT_EQ(log_.WithMsg("bus.startup_repair").size(), 1u);
  // The repair line is logged even when there was nothing to repair, with a count of 0 on a fresh
  // home.
  EXPECT_EQ(log_.WithMsg("bus.startup_repair")[0]["data"], (nlohmann::json{{"actions", 0}}));

  SocketResponse full = Call("health", nlohmann::json::object());
  ASSERT_TRUE(full.OK);
  nlohmann::json h = ResultOf(full);
  // Compact, every key in byte order (nothing here has a record of its own).
  ASSERT_TRUE(full.Result);
  // Parsing and printing again sorts the keys, because nlohmann::json keeps objects ordered by
  // key. The text is therefore equal only if the daemon sent sorted keys and no extra spaces.
  EXPECT_EQ(*full.Result, base::JSONCompact(h));
  std::vector<std::string> keys;
  for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "agent_profile_handles", "auto_update", "bots_loaded", "bus_tcp_addr", "daemon_id",
                      "daemon_paired", "features", "notification_pollers", "notification_pollers_enabled", "ok",
                      "pid", "profile_errors", "profile_load_errors", "profiles_loaded", "protocol_version",
                      "queued_mentions", "schema_version", "socket_path", "started_at", "startup_dispatch_errors",
                      "version"}));
  // An unpaired home gives null here, while health.private gives an empty string for the same
  // state. Clients of the two operations see different values, and both are pinned.
  EXPECT_EQ(h["daemon_id"], nullptr);
  EXPECT_EQ(h["daemon_paired"], false);
  EXPECT_EQ(h["startup_dispatch_errors"], nlohmann::json::array());
  EXPECT_EQ(h["schema_version"], kStoreSchemaVersion);
  EXPECT_EQ(h["version"], "1.2.3-test");
  EXPECT_EQ(h["socket_path"], paths_.Socket);
  EXPECT_EQ(h["bus_tcp_addr"], "");
  EXPECT_EQ(h["features"]["ferlins_setup_orientation"], "multiline-v1");
  EXPECT_EQ(h["started_at"].get<std::string>().back(), 'Z');
  // The text must be the daemon's own start instant in the shared format, not merely some time
  // that ends in Z.
  EXPECT_EQ(h["started_at"], base::FormatRFC3339(d->startedAt()));
  // No automatic-update state file yet.
  EXPECT_EQ(h["auto_update"], (nlohmann::json{{"current_version", "1.2.3-test"}, {"latest_version", nullptr},
                                               {"last_update_at", nullptr}, {"update_available", false},
                                               {"last_update_result", "none"}, {"repair_required", false},
                                               {"repair_message", nullptr}}));

  // Object equality also fails on extra keys, so the brief answer has exactly these four fields.
  nlohmann::json brief = ResultOf(Call("health", {{"brief", true}}));
  EXPECT_EQ(brief, (nlohmann::json{{"ok", true}, {"version", "1.2.3-test"}, {"pid", ::getpid()}, {"protocol_version", 1}}));

  // The private form needs the owner's authorization. With no pairing it still succeeds and names
  // the production origin.
  SocketResponse priv = Call("health.private", nlohmann::json::object(), Owner());
  ASSERT_TRUE(priv.OK) << (priv.Error ? priv.Error->Message : "");
  EXPECT_EQ(ResultOf(priv), (nlohmann::json{{"daemon_id", ""}, {"daemon_paired", false}, {"origin", kProductionOrigin}}));
  ASSERT_TRUE(priv.Result);
  EXPECT_EQ(*priv.Result, base::JSONCompact(ResultOf(priv)));
}

// Health reports the pairing file as it is at each request, however it
// changed since the last one: written, replaced, damaged in place (the same
// inode), replaced by a link, removed. The clock runs an hour ahead, so every
// state read counts as settled and is remembered: each step is seen through
// the checks of what was remembered.
TEST_F(DaemonTest, HealthFollowsEveryChangeOfThePairingFile) {
  base::ScopedOverride later(base::Now, [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
  auto d = Start();
  ASSERT_TRUE(d);
  const std::string file = "user/.pellmor-io/bus/daemon-auth.json";
  // Asks both operations at one step and returns both answers. They have to agree on
  // daemon_paired, so a remembered state that went out of date for one of them alone shows up
  // here.
  auto both = [&](const std::string& step) {
    nlohmann::json full = ResultOf(Call("health", nlohmann::json::object()));
    SocketResponse priv = Call("health.private", nlohmann::json::object(), Owner());
    EXPECT_TRUE(priv.OK) << step;
    nlohmann::json p = priv.OK ? ResultOf(priv) : nlohmann::json();
    EXPECT_EQ(full["daemon_paired"], p["daemon_paired"]) << step;
    if (priv.Result) {
      EXPECT_EQ(*priv.Result, base::JSONCompact(p)) << step;  // compact, keys in byte order
    }
    return std::pair{full, p};
  };
  auto paired = [&](const std::string& step, const std::string& id) {
    auto [full, priv] = both(step);
    EXPECT_EQ(full["daemon_id"], id) << step;
    EXPECT_EQ(priv["daemon_id"], id) << step;
    EXPECT_EQ(priv["daemon_paired"], true) << step;
  };
  // The same unpaired state in its two spellings: null in the full answer, an empty id in the
  // private one.
  auto unpaired = [&](const std::string& step) {
    auto [full, priv] = both(step);
    EXPECT_EQ(full["daemon_id"], nullptr) << step;
    EXPECT_EQ(priv, (nlohmann::json{{"daemon_id", ""}, {"daemon_paired", false}, {"origin", kProductionOrigin}}))
        << step;
  };
  // A file that is present but cannot be used is not the same as no file: the private operation
  // fails with AUTH_UNREADABLE, while full health still answers and reports the daemon as
  // unpaired.
  auto unreadable = [&](const std::string& step) {
    SocketResponse priv = Call("health.private", nlohmann::json::object(), Owner());
    ASSERT_TRUE(priv.Error) << step;
    EXPECT_EQ(priv.Error->Code, "AUTH_UNREADABLE") << step;
    nlohmann::json full = ResultOf(Call("health", nlohmann::json::object()));
    EXPECT_EQ(full["daemon_paired"], false) << step;
  };
  DaemonAuth first{.DaemonID = "daemon_1", .Token = "tok_1", .BaseURL = std::string(kProductionOrigin),
                   .Label = "test-computer", .PairedAt = "2026-01-01T00:00:00Z"};
  // The second record differs from the first in one character of the id, daemon_1 against
  // daemon_2, so the length of the two records gives no hint that the file was replaced.
  DaemonAuth second = first;
  second.DaemonID = "daemon_2";

  unpaired("no file");
  unpaired("no file, asked again");
  // The call gives either an error or a flag for whether it inserted. value_or(false) turns an
  // error into false, so both an error and "already there" stop the test.
  ASSERT_TRUE(InsertDaemonAuthForOriginIfAbsent(paths_, first).value_or(false));
  paired("paired", "daemon_1");
  paired("paired, asked again", "daemon_1");
  // The swap names the record it expects to find, so it also confirms that the first pairing is
  // still what the file holds.
  ASSERT_TRUE(CompareAndSwapDaemonAuthForOrigin(kProductionOrigin, paths_, first, second).value_or(false));
  paired("replaced", "daemon_2");
  const std::string kept = Get(file);
  Put(file, "{not json");  // the same file
  unreadable("damaged in place");
  Put(file, kept);
  paired("repaired in place", "daemon_2");
  // A base::Error converts to true when it holds an error, so ASSERT_FALSE around such a call
  // means that it succeeded. The old name has to go first, since symlink() fails on a path that
  // exists.
  ASSERT_FALSE(base::Unlink(P(file)));
  // The link's target is not created in this test. A daemon that followed the link would find no
  // file and answer "unpaired"; the step expects unreadable, so the link itself has to be noticed.
  ASSERT_EQ(::symlink(P("elsewhere.json").c_str(), P(file).c_str()), 0);
  unreadable("a link");
  ASSERT_FALSE(base::Unlink(P(file)));
  unpaired("removed");
}

// Health's auto_update object follows every change of the state file as a
// fresh read of it would answer, with every state settled and remembered (as
// above): written, asked again, replaced, damaged and repaired in place (the
// same inode), replaced by a link and by a directory, removed.
TEST_F(DaemonTest, HealthFollowsEveryChangeOfTheAutoUpdateStateFile) {
  base::ScopedOverride later(base::Now, [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
  auto d = Start();
  ASSERT_TRUE(d);
  const std::string file = "user/.pellmor-io/bus/auto-update-state.json";
  // Compares the daemon's answer with AutoUpdateHealth computed here from the same file.
  // wantResult fixes one field to a literal as well, so the step still fails if both sides were
  // wrong in the same way.
  auto follows = [&](const std::string& step, std::string_view wantResult) {
    nlohmann::json full = ResultOf(Call("health", nlohmann::json::object()));
    EXPECT_EQ(full["auto_update"], AutoUpdateHealth(paths_, "1.2.3-test")) << step;
    EXPECT_EQ(full["auto_update"]["last_update_result"], wantResult) << step;
  };
  // This state leaves the last result at its default, so "no file" and "written" both expect
  // "none". Only the comparison of the whole object can tell those two steps apart.
  AutoUpdateState first{.LatestVersion = "2.0.0", .UpdateAvailable = true};
  AutoUpdateState second{.LatestVersion = "2.1.0", .LastUpdateResult = "success"};

  follows("no file", "none");
  follows("no file, asked again", "none");
  ASSERT_FALSE(WriteAutoUpdateState(paths_, first));
  follows("written", "none");
  follows("written, asked again", "none");
  ASSERT_FALSE(WriteAutoUpdateState(paths_, second));
  follows("replaced", "success");
  const std::string kept = Get(file);
  // JSON cut off after a key. A damaged state is reported as roll_forward_required and not as
  // "none", so it cannot be mistaken for a missing file.
  Put(file, "{\"latest_version\":");  // the same file
  follows("damaged in place", "roll_forward_required");
  follows("damaged, asked again", "roll_forward_required");
  Put(file, kept);
  follows("repaired in place", "success");
  ASSERT_FALSE(base::Unlink(P(file)));
  // The target holds the valid state saved above. If the link were followed the answer would be
  // "success", so the refusal has to come from the link and not from the content.
  Put("elsewhere.json", kept);
  ASSERT_EQ(::symlink(P("elsewhere.json").c_str(), P(file).c_str()), 0);
  follows("a link", "roll_forward_required");
  ASSERT_FALSE(base::Unlink(P(file)));
  // Puts a directory where the state file belongs. It exists but cannot be read as a file, and
  // must count as damaged, not as absent.
  ASSERT_FALSE(base::MkdirAll(P(file), 0700));
  follows("a directory", "roll_forward_required");
  ASSERT_FALSE(base::RemoveAll(P(file)));
  follows("removed", "none");
}

// The owner capability and the bus files of one request are checked in the
// bus directory that request finds: after the directory is swapped for
// another, the old capability is refused and the pairing and auto-update
// state answered are the new directory's; swapped back, the old ones again.
TEST_F(DaemonTest, ARequestChecksTheBusDirectoryItFinds) {
  base::ScopedOverride later(base::Now, [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
  auto d = Start();
  ASSERT_TRUE(d);
  // Kept from before the swap, because OwnerCapability() gives the new directory's capability once
  // the swap is done.
  const std::string oldCap = OwnerCapability();
  const std::string bus = "user/.pellmor-io/bus";
  ASSERT_TRUE(InsertDaemonAuthForOriginIfAbsent(
                  paths_, DaemonAuth{.DaemonID = "daemon_old", .Token = "tok_1", .BaseURL = std::string(kProductionOrigin),
                                     .Label = "test-computer", .PairedAt = "2026-01-01T00:00:00Z"})
                  .value_or(false));
  // Only the old directory gets a state file. The result field then tells the directories apart:
  // "success" for the old one, "none" for the new one.
  ASSERT_FALSE(WriteAutoUpdateState(paths_, AutoUpdateState{.LastUpdateResult = "success"}));
  // One step checks three things that must come from the same directory: the capability is
  // accepted, both health operations give the id, and the auto-update result matches.
  auto answers = [&](const std::string& step, const std::string& cap, const std::string& id, std::string_view result) {
    SocketResponse priv = Call("health.private", nlohmann::json::object(), Owner(cap));
    ASSERT_TRUE(priv.OK) << step;
    EXPECT_EQ(ResultOf(priv)["daemon_id"], id) << step;
    nlohmann::json full = ResultOf(Call("health", nlohmann::json::object()));
    EXPECT_EQ(full["daemon_id"], id) << step;
    EXPECT_EQ(full["auto_update"]["last_update_result"], result) << step;
  };
  // A capability from the directory that is not in place fails authorization with FORBIDDEN; the
  // request does not get as far as the pairing file.
  auto refused = [&](const std::string& step, const std::string& cap) {
    SocketResponse priv = Call("health.private", nlohmann::json::object(), Owner(cap));
    ASSERT_TRUE(priv.Error) << step;
    EXPECT_EQ(priv.Error->Code, "FORBIDDEN") << step;
  };
  answers("old directory", oldCap, "daemon_old", "success");

  // A rename keeps the old directory and its files intact, so the later swap back restores the
  // very same files and not copies of them.
  ASSERT_FALSE(base::Rename(P(bus), P("old-bus")));
  ASSERT_FALSE(base::MkdirAll(P(bus + "/capabilities"), 0700));
  ASSERT_TRUE(EnsureOwnerCapability(paths_));
  const std::string newCap = OwnerCapability();
  // Guards the test's own premise: with equal capabilities, the refusals below would prove
  // nothing.
  ASSERT_NE(newCap, oldCap);
  ASSERT_TRUE(InsertDaemonAuthForOriginIfAbsent(
                  paths_, DaemonAuth{.DaemonID = "daemon_new", .Token = "tok_2", .BaseURL = std::string(kProductionOrigin),
                                     .Label = "test-computer", .PairedAt = "2026-01-01T00:00:00Z"})
                  .value_or(false));
  refused("swapped, the old capability", oldCap);
  answers("swapped", newCap, "daemon_new", "none");

  // The new directory has to be removed first, because a rename onto a directory that is not empty
  // fails.
  ASSERT_FALSE(base::RemoveAll(P(bus)));
  ASSERT_FALSE(base::Rename(P("old-bus"), P(bus)));
  refused("swapped back, the new capability", newCap);
  answers("swapped back", oldCap, "daemon_old", "success");
}

// Sends literal lines past the client, since the client would not build most of these malformed
// requests.
TEST_F(DaemonTest, RawLinesGetTheProtocolsRefusals) {
  auto d = Start();
  ASSERT_TRUE(d);
  struct Case {
    std::string line;
    // The id is echoed only where a valid one could be read. It is expected to be empty for a line
    // that is not JSON, for one over the size limit and for one whose id is itself invalid.
    std::string id, code, message;
  } cases[] = {
      {"not json\n", "", "VALIDATION_ERROR", "invalid json"},
      {std::string(1048576, 'x') + "\n", "", "VALIDATION_ERROR", "request too large"},
      {R"({"id":"req_a1","op":"health","auth":{"mode":"owner","capability":"x"},"params":{}})" "\n", "req_a1",
       "VALIDATION_ERROR", "health must not include auth"},
      {R"({"id":"req_a2","op":"health.private","params":{}})" "\n", "req_a2", "UNAUTHORIZED", "missing auth"},
      {R"({"id":"req_a3","op":"health.private","auth":{"mode":"owner","capability":"pcp_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},"params":{}})" "\n",
       "req_a3", "FORBIDDEN", "invalid owner capability"},
      {R"({"id":"bad id","op":"health","params":{}})" "\n", "", "VALIDATION_ERROR", "invalid request id"},
      {R"({"id":"req_a4","op":"frobnicate","params":{}})" "\n", "req_a4", "VALIDATION_ERROR", "invalid operation"},
  };
  for (const auto& c : cases) {
    nlohmann::json r = Raw(c.line);
    EXPECT_EQ(r["ok"], false) << c.message;
    EXPECT_EQ(r["id"], c.id) << c.message;
    EXPECT_EQ(r["error"]["code"], c.code) << c.message;
    EXPECT_EQ(r["error"]["message"], c.message);
    EXPECT_EQ(r["error"]["retryable"], false);
  }
  // A line of exactly the limit (newline included) is read.
  std::string pad(1048576 - 1, ' ');
  std::string req = R"({"id":"req_big","op":"health","params":{"brief":true}})";
  pad.replace(0, req.size(), req);
  EXPECT_EQ(Raw(pad + "\n")["ok"], true);

  // A known operation without its handler in this build says so.
  std::string cap = OwnerCapability();
  nlohmann::json un = Raw(R"({"id":"req_a5","op":"messages.list","auth":{"mode":"owner","capability":")" + cap +
                          R"("},"params":{}})" "\n");
  EXPECT_EQ(un["error"]["code"], "UNAVAILABLE");
  // This operation answers CONFLICT and not UNAVAILABLE, so it does not belong with the operations
  // that have no handler.
  nlohmann::json reg = Raw(R"({"id":"req_a6","op":"sessions.register","auth":{"mode":"owner","capability":")" + cap +
                           R"("},"params":{"profile":"alpha-one.beta-two","bot_name":"alpha","scope_type":"profile","scope_id":"alpha-one.beta-two"}})" "\n");
  EXPECT_EQ(reg["error"]["code"], "CONFLICT");
}

// Expecting uid + 1 makes the test's own connection look like another user's, with no second
// account needed. The capability sent is valid, so the refusal can only come from the peer check.
TEST_F(DaemonTest, PeerOfAnotherUserIsRefusedEvenWithTheOwnerCapability) {
  DaemonOptions o = Options();
  o.ExpectedUID = static_cast<uint32_t>(::getuid()) + 1;
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  SocketResponse r = Call("health.private", nlohmann::json::object(), Owner());
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "FORBIDDEN");
  EXPECT_EQ(r.Error->Message, "local peer uid mismatch");
  EXPECT_TRUE(Call("health", nlohmann::json::object()).OK);  // health needs no peer check
}

TEST_F(DaemonTest, SecondDaemonOnTheSameHomeIsRefused) {
  auto d = Start();
  ASSERT_TRUE(d);
  // Calls StartDaemon itself because the error text is wanted. The existing socket is reported
  // before the lock is.
  auto second = StartDaemon(base::Background(), Options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "daemon socket already exists: " + paths_.Socket);

  // With the socket gone the lock still stops it.
  ASSERT_FALSE(base::Unlink(paths_.Socket));
  // With the socket file gone the first check finds nothing, so the refusal now comes from the
  // singleton lock. The two messages differ, which shows which guard answered.
  auto third = StartDaemon(base::Background(), Options());
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().Message().find("another pellmor daemon appears to be running for home " + paths_.Home),
            std::string::npos)
      << third.error().Message();
}

// One bad session record does not stop the start: each is moved aside and
// logged with its path and why, before anything lists the sessions, and a
// good record beside them stays.
TEST_F(DaemonTest, UnreadableSessionRecordsAreSetAsideAndTheDaemonStarts) {
  // The records have to be in place before the start, because setting bad ones aside is part of
  // starting.
  ASSERT_FALSE(base::MkdirAll(paths_.Sessions, 0700));
  SessionRecord good = testing::ValidSessionRecord(paths_, "sess_good0123456789abcdef");
  testing::WriteSession(paths_, good);
  std::string full = EncodeSessionRecord(testing::ValidSessionRecord(paths_, "sess_cut00123456789abcdef"));
  auto rec = [&](const std::string& id) { return paths_.Sessions + "/" + id + ".json"; };
  // The first 50 bytes of a valid record, written with the proper mode: the JSON is the only thing
  // wrong with it.
  ASSERT_FALSE(WritePrivateFileAtomic(rec("sess_cut00123456789abcdef"), full.substr(0, 50), 0600));
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened it
  // before checking its type could hang the start.
  ASSERT_EQ(::mkfifo(rec("sess_fifo0123456789abcdef").c_str(), 0600), 0);
  // The link points at the good record, so what it leads to is valid and only its being a link can
  // be the reason.
  ASSERT_FALSE(base::Symlink(rec("sess_good0123456789abcdef"), rec("sess_link0123456789abcdef")));
  ASSERT_FALSE(WritePrivateFileAtomic(rec("sess_open0123456789abcdef"),
                                      EncodeSessionRecord(testing::ValidSessionRecord(paths_, "sess_open0123456789abcdef")),
                                      0600));
  // An explicit chmod is not subject to the umask, so the file really is open to other users
  // whatever the umask of the test run.
  ASSERT_EQ(::chmod(rec("sess_open0123456789abcdef").c_str(), 0666), 0);
  // The expected reason for each record. The size of the map is also the expected number of log
  // lines, so a record added above needs an entry here.
  const std::map<std::string, std::string> why = {
      {"sess_cut00123456789abcdef", "invalid session json"},
      {"sess_fifo0123456789abcdef", "session path is not a regular file"},
      {"sess_link0123456789abcdef", "session file must not be a symlink"},
      {"sess_open0123456789abcdef", "session file must be private"},
  };

  DaemonOptions o = Options();
  std::optional<LenientSessionRecords> seen;
  // The hook runs during the start, once the lock is held. Listing the records at that moment
  // shows that the bad ones were already gone then, and not merely by the time the start returned.
  o.AfterSingletonAcquired = [&](const base::Context&) -> base::Error {
    BASE_ASSIGN_OR_RETURN(seen, ListSessionRecordsLenient(paths_));
    return base::Error();
  };
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  // The value is set only if the hook ran, so this also fails when the daemon starts without
  // calling it.
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->Unreadable.empty());
  ASSERT_EQ(seen->Records.size(), 1u);
  EXPECT_EQ(seen->Records[0].SessionID, good.SessionID);

  auto logged = log_.WithMsg("session.record_set_aside");
  ASSERT_EQ(logged.size(), why.size());
  for (const auto& line : logged) {
    const nlohmann::json& data = line["data"];
    std::string path = data["path"];
    // Each id used here is 25 characters long: "sess_" and 20 more. Cutting the file name there
    // drops ".json".
    std::string id = base::filepath::Base(path).substr(0, 25);
    SCOPED_TRACE(id);
    ASSERT_TRUE(why.contains(id));
    EXPECT_EQ(data["reason"], why.at(id));
    std::string aside = data["aside_path"];
    // The new name is the old path with a suffix, so the record stays in its directory. What
    // follows the dash is left open.
    EXPECT_TRUE(aside.starts_with(path + ".unreadable-")) << aside;
    // Lstat looks at the name itself and does not follow a link, so it is right for the link
    // record as well as for the others.
    EXPECT_FALSE(base::Lstat(path));
    EXPECT_TRUE(base::Lstat(aside));
  }
  // Compares the size with a fresh encoding, to show that the good record was neither moved nor
  // rewritten to another length.
  EXPECT_EQ(base::ReadFile(base::filepath::Join(paths_.Sessions, "sess_good0123456789abcdef.json"))->size(),
            EncodeSessionRecord(good).size());
}

TEST_F(DaemonTest, CloseRemovesOnlyItsOwnFilesOnceAndReleasesTheLock) {
  auto d = Start();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Close());
  // A second Close has nothing left to do and must not report an error.
  EXPECT_FALSE(d->Close());
  EXPECT_FALSE(Exists("user/.pellmor-io/daemon.sock"));
  EXPECT_FALSE(Exists("user/.pellmor-io/daemon.pid"));

  // A socket path replaced by another file stays.
  auto d2 = Start();
  // The same home starts again in the same process, which works only if the first Close let go of
  // the lock.
  ASSERT_TRUE(d2);
  // Removing the socket and writing a plain file gives the path a new owner. Close has to notice
  // that, leave the file alone and still remove its own pid file.
  ASSERT_FALSE(base::Unlink(paths_.Socket));
  Put("user/.pellmor-io/daemon.sock", "not ours");
  EXPECT_FALSE(d2->Close());
  EXPECT_EQ(Get("user/.pellmor-io/daemon.sock"), "not ours");
  EXPECT_FALSE(Exists("user/.pellmor-io/daemon.pid"));
}

TEST_F(DaemonTest, CancellingTheParentContextClosesTheDaemon) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto d = StartDaemon(ctx, Options());
  ASSERT_TRUE(d);
  // No Close has been called yet, so the shutdown awaited next can only come from the cancelled
  // parent context.
  cancel();
  ASSERT_TRUE(log_.WaitFor("bus.stopped"));  // the cancellation began the shutdown
  EXPECT_FALSE((*d)->Close());               // waits for that shutdown to finish
  EXPECT_FALSE(Exists("user/.pellmor-io/daemon.sock"));
  EXPECT_TRUE(Start());  // the lock is free again
}

// Separates closing from releasing the lock: Close returns without an error while the barrier is
// still pending, but the home stays taken until the barrier fires.
TEST_F(DaemonTest, ShutdownBarrierHoldsTheLockUntilItFires) {
  // Shared ownership lets the callback's copy keep the context alive for as long as the options
  // hold the callback.
  auto barrier = std::make_shared<base::CancelContext>(base::WithCancel(base::Background()));
  DaemonOptions o = Options();
  o.ShutdownBarrier = [barrier]() -> std::optional<base::Context> { return barrier->ctx; };
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Close());
  auto blocked = StartDaemon(base::Background(), Options());
  ASSERT_FALSE(blocked);
  // The text is the lock's refusal and not the one about an existing socket, so it is the lock
  // that is still held.
  EXPECT_NE(blocked.error().Message().find("another pellmor daemon"), std::string::npos);
  // Callbacks of a context run in the order they were registered, so this
  // one runs after the daemon's lock release.
  testing::Gate released;
  barrier->ctx.AfterFunc([&] { released.Open(); });
  barrier->cancel();
  // Retrying before the release has run would race with it and could be refused, so the next start
  // waits for the gate.
  ASSERT_TRUE(released.Wait());
  auto again = StartDaemon(base::Background(), Options());
  ASSERT_TRUE(again) << again.error().Message();
  // This daemon came straight from StartDaemon, so it is handed to the fixture's list here.
  daemons_.push_back(*again);
}

TEST_F(DaemonTest, ListenerOptionsAndTheirRefusals) {
  DaemonOptions none = Options();
  // With the Unix listener off and no TCP address set there is nothing to listen on, and the start
  // must fail instead of running unreachable.
  none.DisableUnixListener = true;
  auto d = StartDaemon(base::Background(), std::move(none));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), kNoListenerRefusal);
  EXPECT_FALSE(Exists("user/.pellmor-io/daemon.pid"));  // removed by Close: unchanged

  DaemonOptions wide = Options();
  wide.TCPListenAddr = "0.0.0.0:0";
  auto refused = StartDaemon(base::Background(), std::move(wide));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "refusing to bind bus TCP listener to non-loopback address \"0.0.0.0:0\" without AllowNonLoopbackTCP "
            "(PELLMOR_IO_BUS_TCP_ALLOW_NONLOOPBACK=1)");
  EXPECT_FALSE(Exists("user/.pellmor-io/daemon.sock"));

  DaemonOptions tcp = Options();
  // Port 0 lets the system choose a free port, so test runs cannot collide. The real address is
  // then read from TCPAddr().
  tcp.TCPListenAddr = "127.0.0.1:0";
  auto t = Start(std::move(tcp));
  ASSERT_TRUE(t);
  std::string addr = t->TCPAddr();
  ASSERT_FALSE(addr.empty());
  auto line = testing::ExchangeLine("tcp", addr, R"({"id":"req_t1","op":"health","params":{}})" "\n");
  ASSERT_TRUE(line) << line.error().Message();
  nlohmann::json r = nlohmann::json::parse(*line);
  // A TCP caller without authorization gets a reduced health answer: it is marked as limited and
  // leaves out the pid that the Unix socket reports.
  EXPECT_EQ(r["result"]["limited"], true);
  EXPECT_EQ(r["result"]["version"], "1.2.3-test");
  EXPECT_FALSE(r["result"].contains("pid"));
  EXPECT_EQ(ResultOf(Call("health", nlohmann::json::object()))["bus_tcp_addr"], addr);

  // Over TCP the owner capability crosses only after the handshake; the
  // client proves that, and the request is authorized without a peer check.
  Paths viaTCP = paths_;
  // Calls made with this copy go over TCP. paths_ itself is left unchanged, so other calls keep
  // using the Unix socket.
  viaTCP.BusTCPAddr = addr;
  SocketResponse priv = Call("health.private", nlohmann::json::object(), Owner(), viaTCP);
  EXPECT_TRUE(priv.OK) << (priv.Error ? priv.Error->Message : "");
  // The owner is accepted on this connection, as the call above shows, yet the operation is
  // refused because of the transport.
  SocketResponse drain = Call("listen.codex.drain", nlohmann::json::object(), Owner(), viaTCP);
  ASSERT_TRUE(drain.Error);
  EXPECT_EQ(drain.Error->Message, "native Codex lifecycle ownership requires the owner-only Unix socket");
}

// Makes storage init hang past its limit and checks both halves: the start fails and gives up the
// lock, and the init that finishes later does not get in the way of a fresh start.
TEST_F(DaemonTest, StartupInitPastItsLimitReleasesTheLockAndClosesLateWork) {
  testing::Gate release;
  testing::EventCount late;
  setStartupInitProbe([&] { release.Wait(); });
  setLateSuccessProbe([&] { late.Add(); });
  DaemonOptions o = Options();
  // The same 50ms appears in the expected error text, so the two have to change together.
  o.StartupInitTimeout = milliseconds(50);
  auto d = StartDaemon(base::Background(), std::move(o));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(),
            "daemon startup init did not complete within 50ms (storage/capability init hung); releasing the "
            "singleton lock for a fresh start");
  // The gate is opened only after the start has failed, so the init cannot complete in time and
  // has to take the late path.
  release.Open();
  // The probes capture local objects by reference. Waiting here lets the late init finish with
  // them before they are cleared and the locals go away.
  ASSERT_TRUE(late.WaitAtLeast(1));
  setStartupInitProbe(nullptr);
  setLateSuccessProbe(nullptr);
  EXPECT_EQ(late.Get(), 1);
  // A fresh start on the same home shows that neither the failed start nor its late work still
  // holds the lock.
  EXPECT_TRUE(Start());
}

TEST_F(DaemonTest, WatchdogRebindsARemovedSocket) {
  DaemonOptions o = Options();
  o.SocketWatchdogInterval = milliseconds(20);
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  // Unlinking removes only the name. The daemon still holds its listening socket, but no new
  // client can reach it until the path is bound again.
  ASSERT_FALSE(base::Unlink(paths_.Socket));
  ASSERT_TRUE(log_.WaitFor("bus.socket_watchdog_rebound"));
  EXPECT_EQ(log_.WithMsg("bus.socket_watchdog_rebound")[0]["data"]["socket"], paths_.Socket);
  EXPECT_EQ(Perm("user/.pellmor-io/daemon.sock"), 0600u);
  // The rebound log line alone does not prove service, so a request is sent through the new
  // socket.
  EXPECT_TRUE(Call("health", {{"brief", true}}).OK);
  EXPECT_FALSE(d->Close());
  EXPECT_FALSE(Exists("user/.pellmor-io/daemon.sock"));  // the new socket is ours too
}

// A file that is not a socket is not the daemon's to remove. The watchdog therefore gives up and
// shuts down, and the file keeps its content.
TEST_F(DaemonTest, WatchdogShutsDownWhenARegularFileTakesThePath) {
  DaemonOptions o = Options();
  o.SocketWatchdogInterval = milliseconds(20);
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  ASSERT_FALSE(base::Unlink(paths_.Socket));
  Put("user/.pellmor-io/daemon.sock", "squatter");
  ASSERT_TRUE(log_.WaitFor("bus.socket_watchdog_rebind_failed"));
  ASSERT_TRUE(log_.WaitFor("bus.stopped"));  // the watchdog began the shutdown
  EXPECT_FALSE(d->Close());                  // waits for that shutdown to finish
  EXPECT_FALSE(Exists("user/.pellmor-io/daemon.pid"));
  EXPECT_EQ(Get("user/.pellmor-io/daemon.sock"), "squatter");
  EXPECT_EQ(log_.WithMsg("bus.socket_watchdog_rebind_failed")[0]["level"], "warn");
}

// A second account's home, whose daemon.sock is longer than a socket address
// holds, on the Linux road (/proc names) and the macOS one (the link
// folder): a stale socket there is judged and cleared at start, a live one
// refuses a second daemon, the watchdog rebinds a removed one and gives up
// on a file in its place, and Close removes only its own socket.
TEST_F(DaemonTest, ALongHomesSocketIsPreparedWatchedAndRemovedAsItsOwn) {
  ASSERT_FALSE(base::MkdirAll(P("links"), 0700));
  // Points the link folder at a directory inside the test's own tree, so the links are made there
  // and not in the usual place.
  base::ScopedOverride links(base::UnixSocketLinkRoot, [this] { return P("links"); });
  // The log is shared by both passes, so its lines add up. Pass 1 waits for one line and reads
  // index 0; pass 2 waits for two and reads index 1.
  size_t round = 0;
  for (const bool proc : {true, false}) {
    SCOPED_TRACE(proc ? "/proc names" : "the link folder");
    ++round;
    base::ScopedOverride road(base::UnixSocketProcNames, [proc] { return proc; });
    std::string home = P("user/.pellmor-io/principals/http-127-0-0-1-8080-ag-1234567890ab-");
    // The 64 extra characters push the socket path over the limit, and the different letter gives
    // each pass a home of its own.
    home += std::string(64, proc ? 'f' : 'e');
    Principal p{.Name = "work", .Origin = std::string(kProductionOrigin), .Home = home};
    auto paths = ResolvePathsForPrincipal(p);
    ASSERT_TRUE(paths);
    // The fixture's paths are replaced, so the options and calls below work on the long home.
    paths_ = *paths;
    // Checks the premise: with a path that fits, the pass would test the ordinary road.
    ASSERT_GT(paths_.Socket.size(), base::kUnixSocketPathMax);
    ASSERT_FALSE(EnsureBaseDirs(paths_));
    {
      auto stale = base::ListenUnix(paths_.Socket, 0600);
      ASSERT_TRUE(stale) << stale.error().Message();
    }  // closed: the file stays, nobody listens
    // A leftover pid file beside the stale socket. The later comparison with getpid() shows that
    // the start replaced the 99999.
    ASSERT_FALSE(base::WriteNewFileAndRename(paths_.PID + ".tmp", paths_.PID, "99999\n", 0600));
    // Start takes the options by move, so each start in the pass needs a fresh set with the short
    // watchdog interval.
    auto watched = [&] {
      DaemonOptions o = Options();
      o.SocketWatchdogInterval = milliseconds(20);
      return o;
    };

    auto d = Start(watched());
    ASSERT_TRUE(d);
    EXPECT_TRUE(Call("health", {{"brief", true}}).OK);
    EXPECT_EQ(base::ReadFile(paths_.PID).value_or(""), std::to_string(::getpid()) + "\n");
    auto second = StartDaemon(base::Background(), Options());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "daemon socket already exists: " + paths_.Socket);

    ASSERT_FALSE(base::Unlink(paths_.Socket));
    ASSERT_TRUE(log_.WaitForCount({"bus.socket_watchdog_rebound"}, round));
    EXPECT_EQ(log_.WithMsg("bus.socket_watchdog_rebound")[round - 1]["data"]["socket"], paths_.Socket);
    EXPECT_EQ(base::Lstat(paths_.Socket)->Perm(), 0600u);
    EXPECT_TRUE(Call("health", {{"brief", true}}).OK);
    EXPECT_FALSE(d->Close());
    EXPECT_FALSE(base::Lstat(paths_.Socket)) << "the rebound socket is the daemon's own too";

    // Starting once more on this home also confirms that the Close above left nothing that blocks
    // a start.
    auto again = Start(watched());
    ASSERT_TRUE(again);
    // The file takes the socket's place in one rename: with the socket
    // removed first, a watchdog pass in between would rebind it.
    ASSERT_FALSE(base::WriteNewFileAndRename(paths_.Socket + ".tmp", paths_.Socket, "squatter", 0600));
    ASSERT_TRUE(log_.WaitForCount({"bus.socket_watchdog_rebind_failed"}, round));
    EXPECT_FALSE(again->Close());
    EXPECT_EQ(base::ReadFile(paths_.Socket).value_or(""), "squatter");
  }
}

TEST_F(DaemonTest, PeerGoingAwayCancelsTheRequestAndRequestsOutliveClose) {
  testing::EventCount cancelled;
  std::atomic<bool> storeAnswered{false};
  testing::EventCount entered;
  testing::Gate closing;
  DaemonOptions o = Options();
  // One handler plays two roles, chosen by the request: with a "cursor" it waits to be cancelled,
  // without one it keeps running until the test opens the gate after Close.
  o.Hooks.Operations["messages.list"] = [&](Daemon& d, const base::Context& ctx, const SocketRequest& req) {
    entered.Add();
    if (req.Params->contains("cursor")) {
      // Waits for the peer to leave.
      if (ctx.Wait(testing::kHangBound)) cancelled.Add();
    } else {
      // Keeps running across Close, then touches the store.
      EXPECT_TRUE(closing.Wait());
      // The store is asked with a background context, so an error here comes from the store and
      // not from a cancelled request.
      auto v = d.store().SchemaVersion(base::Background());
      // True means that the store answered with an error, not with a version.
      storeAnswered = !v.has_value();
    }
    return OperationResult::Ok(nlohmann::json::object());
  };
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  std::string cap = OwnerCapability();
  {
    auto conn = base::DialUnix(paths_.Socket, seconds(2));
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Write(R"({"id":"req_w1","op":"messages.list","auth":{"mode":"owner","capability":")" + cap +
                             R"("},"params":{"cursor":"abc"}})" "\n"));
    // The handler has to be running before the peer leaves; otherwise the cancellation might
    // arrive before there was anything to cancel.
    ASSERT_TRUE(entered.WaitAtLeast(1));
    // Closes only the sending side. The daemon sees the end of input, and that alone counts as the
    // peer leaving.
    ASSERT_FALSE(conn->CloseWrite());
    ASSERT_TRUE(cancelled.WaitAtLeast(1));
    EXPECT_EQ(cancelled.Get(), 1);
  }
  auto conn = base::DialUnix(paths_.Socket, seconds(2));
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(R"({"id":"req_w2","op":"messages.list","auth":{"mode":"owner","capability":")" + cap +
                           R"("},"params":{}})" "\n"));
  // The counter runs across both requests, so 2 means that the second one has entered.
  ASSERT_TRUE(entered.WaitAtLeast(2));
  // Close does not wait for the running request: the handler is still blocked on the gate, which
  // is opened further down.
  EXPECT_FALSE(d->Close());
  // The process waits for the request before it exits.
  EXPECT_FALSE(d->WaitForTasks(std::chrono::milliseconds(50)));
  closing.Open();
  conn->SetDeadline(base::DeadlineAfter(seconds(5)));
  base::LineReader reader(*conn);
  // The connection outlives Close, so the request that was already accepted still gets its answer.
  auto line = reader.ReadLine(1 << 20);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*line)["ok"], true);
  EXPECT_TRUE(storeAnswered.load());  // a closed store answered with an error
  // The handler uses local objects by reference, so it has to be finished before the test returns.
  EXPECT_TRUE(d->WaitForTasks(testing::kHangBound));
}

// Requests that wait (more of them than threads wait for connections) keep
// no one else out: a new connection is still answered at once, and every
// waiting request is answered when it may go on.
TEST_F(DaemonTest, WaitingRequestsLeaveTheSocketAnswering) {
  // Has to stay above the number of threads that wait for connections; with fewer held requests a
  // free thread could answer and the test would prove nothing.
  constexpr int kHeld = 9;
  testing::EventCount entered;
  testing::Gate release;
  DaemonOptions o = Options();
  o.Hooks.Operations["messages.list"] = [&](Daemon&, const base::Context&, const SocketRequest&) {
    entered.Add();
    EXPECT_TRUE(release.Wait());
    return OperationResult::Ok(nlohmann::json::object());
  };
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  const std::string line = R"({"id":"req_held","op":"messages.list","auth":{"mode":"owner","capability":")" +
                           OwnerCapability() + R"("},"params":{}})" "\n";
  // Keeps the connections open. Dropping one would look like its peer leaving, and its answer
  // could no longer be read.
  std::vector<base::Conn> held;
  for (int i = 0; i < kHeld; ++i) {
    auto conn = base::DialUnix(paths_.Socket, seconds(2));
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Write(line));
    held.push_back(std::move(*conn));
  }
  // The health request is sent only once all nine handlers are blocked, so it competes with the
  // full load.
  ASSERT_TRUE(entered.WaitAtLeast(kHeld));
  auto health = Raw(R"({"id":"req_h","op":"health","params":{"brief":true}})" "\n");
  EXPECT_EQ(health["ok"], true) << health.dump();
  release.Open();
  for (auto& conn : held) {
    conn.SetDeadline(base::DeadlineAfter(seconds(10)));
    base::LineReader reader(conn);
    auto answer = reader.ReadLine(1 << 20);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(nlohmann::json::parse(*answer)["ok"], true);
  }
}

// Peers that have not sent a whole request line (more of them than threads
// wait for connections, and slower than any bound of the test) keep no one
// out either; a line that comes in pieces is read whole.
TEST_F(DaemonTest, PeersWithoutAWholeLineLeaveTheSocketAnswering) {
  constexpr int kHeld = 9;
  // Sets the read timeout to ten minutes, so no held connection is dropped while the test runs.
  // The destructor puts the old value back even when an ASSERT leaves the test early.
  struct readTimeout {
    std::chrono::nanoseconds saved = detail::socketRequestReadTimeout.load();
    readTimeout() { detail::socketRequestReadTimeout = std::chrono::minutes(10); }
    ~readTimeout() { detail::socketRequestReadTimeout = saved; }
  } longRead;
  auto d = Start();
  ASSERT_TRUE(d);
  std::vector<base::Conn> held;
  for (int i = 0; i < kHeld; ++i) {
    auto conn = base::DialUnix(paths_.Socket, seconds(2));
    ASSERT_TRUE(conn);
    // Of the nine peers, numbers 1, 3, 5 and 7 send the start of a request, and the other five
    // send nothing.
    if (i % 2 == 1) {  // half a line; silent otherwise
      ASSERT_FALSE(conn->Write(R"({"id":"req_half","op":"health")"));
    }
    held.push_back(std::move(*conn));
  }
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(Raw(R"({"id":"req_h","op":"health","params":{"brief":true}})" "\n")["ok"], true);
    ASSERT_TRUE(Call("health.private", nlohmann::json::object(), Owner()).OK);
  }
  // Visits the same odd peers and sends the rest of the line. The id in the answer came in the
  // first piece, so getting it back shows that the daemon kept that piece and joined the two.
  for (int i = 1; i < kHeld; i += 2) {
    ASSERT_FALSE(held[i].Write(R"(,"params":{"brief":true}})" "\n"));
    held[i].SetDeadline(base::DeadlineAfter(seconds(10)));
    base::LineReader reader(held[i]);
    auto answer = reader.ReadLine(1 << 20);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(nlohmann::json::parse(*answer)["id"], "req_half");
  }
}

TEST_F(DaemonTest, DiagnosticRequestsLogStartAndEndWithoutTheCapability) {
  DaemonOptions o = Options();
  o.Hooks.Operations["messages.ack"] = [](Daemon&, const base::Context&, const SocketRequest&) {
    return OperationResult::Fail("CONFLICT", "message state conflict", false);
  };
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  std::string cap = OwnerCapability();
  nlohmann::json r = Raw(R"({"id":"req_d1","op":"messages.ack","auth":{"mode":"owner","capability":")" + cap +
                         R"(","profile":"alpha-one.beta-two"},"params":{"message_id":"msg_0123456789abcdefghij"}})" "\n");
  EXPECT_EQ(r["error"]["code"], "CONFLICT");
  // Both lines are looked up without waiting as soon as the answer has arrived, so the daemon has
  // to log them before it writes the answer.
  auto starts = log_.WithMsg("socket.request.start");
  auto ends = log_.WithMsg("socket.request.end");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  // Exact equality: the line names the caller's mode and profile and the message from the params,
  // and has no field for the capability.
  EXPECT_EQ(starts[0]["data"], (nlohmann::json{{"request_id", "req_d1"},
                                               {"op", "messages.ack"},
                                               {"auth_mode", "owner"},
                                               {"profile", "alpha-one.beta-two"},
                                               {"message_id", "msg_0123456789abcdefghij"}}));
  // A request that ends in an error is logged as a warning.
  EXPECT_EQ(ends[0]["level"], "warn");
  EXPECT_EQ(ends[0]["data"]["error_code"], "CONFLICT");
  EXPECT_EQ(ends[0]["data"]["retryable"], false);
  EXPECT_EQ(ends[0]["data"]["ok"], false);
  // Searches the full text of each captured line, not just the request lines, so the capability
  // may not appear under any field.
  for (const auto& l : log_.Lines()) EXPECT_EQ(l.dump().find(cap), std::string::npos);
  ExpectCanonicalLines({"socket.request.start", "socket.request.end", "socket.response.write"});
  // Health writes no request lines.
  EXPECT_TRUE(Call("health", nlohmann::json::object()).OK);
  EXPECT_EQ(log_.WithMsg("socket.request.start").size(), 1u);
}

TEST_F(DaemonTest, ResponseWriteLinesNameTheRequestAsTheConnectionGatedIt) {
  DaemonOptions o = Options();
  o.Hooks.Operations["messages.ack"] = [](Daemon&, const base::Context&, const SocketRequest&) {
    return OperationResult::Ok(nlohmann::json::object());
  };
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  auto ack = [](const std::string& cap) {
    return R"({"id":"req_w1","op":"messages.ack","auth":{"mode":"owner","capability":")" + cap +
           R"(","profile":"alpha-one.beta-two"},"params":{"message_id":"msg_0123456789abcdefghij"}})" "\n";
  };
  const nlohmann::json named = {{"request_id", "req_w1"},
                                {"op", "messages.ack"},
                                {"auth_mode", "owner"},
                                {"profile", "alpha-one.beta-two"},
                                {"message_id", "msg_0123456789abcdefghij"}};
  std::string cap = OwnerCapability();
  std::string wrong = "pcp_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_EQ(Raw(ack(cap))["ok"], true);
  // Refused by authorization, the request is still named as it passed the gate.
  EXPECT_EQ(Raw(ack(wrong))["error"]["code"], "FORBIDDEN");
  // The write line may be logged after the peer already has its answer, so both are awaited before
  // they are counted.
  ASSERT_TRUE(log_.WaitForCount({"socket.response.write"}, 2));
  auto writes = log_.WithMsg("socket.response.write");
  ASSERT_EQ(writes.size(), 2u);
  for (const auto& w : writes) {
    nlohmann::json data = w["data"];
    EXPECT_EQ(data["phase"], "complete");
    // This reports the writing of the response and not the request's outcome: it is true for the
    // refused request as well.
    EXPECT_EQ(data["ok"], true);
    // The duration changes from run to run, and the other two were just checked. With them
    // removed, what is left can be compared exactly.
    for (const char* key : {"phase", "ok", "duration_ms"}) data.erase(key);
    EXPECT_EQ(data, named);
  }
  for (const auto& l : log_.Lines()) {
    EXPECT_EQ(l.dump().find(cap), std::string::npos);
    // A refused capability must stay out of the log just like the valid one.
    EXPECT_EQ(l.dump().find(wrong), std::string::npos);
  }
  ExpectCanonicalLines({"socket.request.end", "socket.response.write"});
}

TEST_F(DaemonTest, SessionCallersAreAuthorizedByTheirRecordAndCapability) {
  DaemonOptions o = Options();
  o.TCPListenAddr = "127.0.0.1:0";
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  // The record is written after the daemon has started, so authorization has to find it without a
  // restart.
  SessionRecord r = testing::ValidSessionRecord(paths_);
  testing::WriteSession(paths_, r);
  SocketAuth auth = testing::SessionAuth(r);

  // Joins code and message so that one comparison covers both. Where the text does not matter,
  // substr(0, 11) keeps just "UNAVAILABLE", which is 11 characters long.
  auto codeOf = [](const SocketResponse& resp) { return resp.Error ? resp.Error->Code + ": " + resp.Error->Message : "ok"; };
  // Authorized, then answered by the (absent) handler.
  EXPECT_EQ(codeOf(Call("messages.list", nlohmann::json::object(), auth)).substr(0, 11), "UNAVAILABLE");
  EXPECT_EQ(codeOf(Call("health.private", nlohmann::json::object(), auth)),
            "FORBIDDEN: session auth is not allowed for this operation");
  // The principal runtime operations are the owner's, each with its own text.
  const nlohmann::json key = {{"key", "0123456789abcdef01234567"}};
  for (const auto& [op, text] : std::vector<std::pair<std::string, std::string>>{
           {"principal.proxy-stop", "principal proxy stop requires owner auth"},
           {"principal.proxy-refresh", "principal proxy refresh requires owner auth"},
           {"principal.sessions-retire", "principal session retirement requires owner auth"}}) {
    EXPECT_EQ(codeOf(Call(op, key, auth)), "FORBIDDEN: " + text);
  }
  SocketAuth wrong = auth;
  // Keeps the usual prefix and changes the rest, so the record is found but the capability does
  // not match.
  wrong.Capability = std::string(kCapabilityPrefix) + "sessioncapability012345678X";
  EXPECT_EQ(codeOf(Call("messages.list", nlohmann::json::object(), wrong)), "FORBIDDEN: invalid session capability");

  // Over TCP the handshake proves the daemon knows the session's capability.
  Paths viaTCP = paths_;
  viaTCP.BusTCPAddr = d->TCPAddr();
  EXPECT_EQ(codeOf(Call("messages.list", nlohmann::json::object(), auth, viaTCP)).substr(0, 11), "UNAVAILABLE");

  // A dead session may only complete its daily reset.
  r.State = "dead";
  ASSERT_FALSE(WriteSessionRecord(paths_, r));
  // The capability has not changed, yet a dead session gets the same words as a wrong capability,
  // so the caller is not told which of the two it was.
  EXPECT_EQ(codeOf(Call("messages.list", nlohmann::json::object(), auth)), "FORBIDDEN: invalid session capability");
  EXPECT_EQ(codeOf(Call("sessions.reset-complete", nlohmann::json::object(), auth)).substr(0, 11), "UNAVAILABLE");

  // A handshake whose session does not match gets no answer at all.
  auto line = testing::ExchangeLine(
      "tcp", d->TCPAddr(),
      R"({"hs_nonce":"00112233445566778899aabbccddeeff","auth":{"mode":"session","capability":"","profile":"other-one.beta-two","session_id":")" +
          r.SessionID + R"(","session_generation":")" + r.Generation + R"("}})" "\n",
      1 << 16);
  // The session id and generation match the record; the profile does not. An EOF means that the
  // daemon closed the connection, where a timeout would mean that it had merely kept silent.
  ASSERT_FALSE(line);
  EXPECT_TRUE(base::Is(line.error(), base::ErrEOF)) << line.error().Message();

  // The owner's handshake proof is the HMAC of the nonce under the capability.
  auto owner = base::DialUnix(paths_.Socket, seconds(2));
  ASSERT_TRUE(owner);
  owner->SetDeadline(base::DeadlineAfter(seconds(5)));
  // The capability field is left empty, so the secret itself is not sent; the daemon shows that it
  // knows the secret by its proof over the nonce.
  ASSERT_FALSE(owner->Write(R"({"hs_nonce":"n1","auth":{"mode":"owner","capability":""}})" "\n"));
  base::LineReader ownerReader(*owner);
  auto proof = ownerReader.ReadLine(1 << 16);
  ASSERT_TRUE(proof);
  EXPECT_EQ(nlohmann::json::parse(*proof),
            (nlohmann::json{{"hs_proof", detail::handshakeProof(OwnerCapability(), "n1")}}));
}

TEST_F(DaemonTest, ProfilesLoadAtStartAndReloadAnswersTheDifference) {
  // A value set in the environment of the test run must not influence which profiles the daemon
  // loads.
  UnsetEnv("FERLINS_HOME");
  ASSERT_FALSE(base::MkdirAll(paths_.Home + "/agents", 0700));
  auto profile = [](const std::string& handle, const std::string& secret) {
    return "{\"handle\": \"" + handle + "\", \"agent_secret\": \"" + secret +
           "\", \"base_url\": \"https://agents.example\"}\n";
  };
  Put("user/.pellmor-io/agents/alpha-one.beta-two.json", profile("alpha-one.beta-two", "as_secret1"));
  auto d = Start();
  ASSERT_TRUE(d);
  nlohmann::json h = ResultOf(Call("health", nlohmann::json::object()));
  EXPECT_EQ(h["profiles_loaded"], 1);
  EXPECT_EQ(h["agent_profile_handles"], (nlohmann::json{"alpha-one.beta-two"}));
  EXPECT_EQ(h["profile_load_errors"], nlohmann::json::array());
  EXPECT_TRUE(Exists("user/.pellmor-io/bus/config.json"));

  // Added while the daemon runs, so the reload has exactly one difference to report.
  Put("user/.pellmor-io/agents/gamma-one.delta-two.json", profile("gamma-one.delta-two", "as_secret2"));
  SocketResponse r = Call("reload-profiles", nlohmann::json::object(), Owner());
  ASSERT_TRUE(r.OK) << (r.Error ? r.Error->Message : "");
  ASSERT_TRUE(r.Result);
  // The typed record keeps its field order.
  EXPECT_EQ(r.Result->substr(0, 48), R"({"added":["gamma-one.delta-two"],"removed":[],"r)");
  nlohmann::json res = ResultOf(r);
  EXPECT_EQ(res["profiles_loaded"], 2);
  ASSERT_EQ(res["loaded_profiles"].size(), 2u);
  EXPECT_EQ(res["loaded_profiles"][0]["handle"], "alpha-one.beta-two");
  EXPECT_EQ(res["loaded_profiles"][0]["credential_fingerprint"].get<std::string>().size(), 64u);
  // Both secrets begin with "as_secret", so one search covers the two. The answer carries a
  // 64-character fingerprint in place of the secret.
  EXPECT_EQ(r.Result->find("as_secret"), std::string::npos);
}

TEST_F(DaemonTest, SilentOrTruncatedPeersGetInvalidRequestAndMintNeedsNoAuthOnlyOnUnix) {
  auto saved = detail::socketRequestReadTimeout.load();
  // Shortened so that the silent peer below runs into the timeout quickly; its own deadline of 5
  // seconds leaves plenty of room for the answer.
  detail::socketRequestReadTimeout = milliseconds(100);
  DaemonOptions o = Options();
  o.TCPListenAddr = "127.0.0.1:0";
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  // Two ways to send no whole line: the first peer stays silent until the read times out, the
  // second sends a fragment and ends its input. Both get the same answer, and the id is empty even
  // though the fragment had begun one.
  for (bool halfClose : {false, true}) {
    auto conn = base::DialUnix(paths_.Socket, seconds(2));
    ASSERT_TRUE(conn);
    conn->SetDeadline(base::DeadlineAfter(seconds(5)));
    if (halfClose) {
      ASSERT_FALSE(conn->Write(R"({"id":"req_h")"));
      // Only the sending side is closed, so the answer can still be read.
      ASSERT_FALSE(conn->CloseWrite());
    }
    base::LineReader reader(*conn);
    auto line = reader.ReadLine(1 << 16);
    ASSERT_TRUE(line);
    nlohmann::json r = nlohmann::json::parse(*line);
    EXPECT_EQ(r["id"], "");
    EXPECT_EQ(r["error"]["message"], "invalid request");
  }
  detail::socketRequestReadTimeout = saved;

  // The request carries no auth at all. The same line is sent over both transports, so the
  // different answers come from the transport alone.
  std::string mint = R"({"id":"req_m1","op":"agents.mint-ephemeral","params":{"session":"listen-1"}})" "\n";
  EXPECT_EQ(Raw(mint)["error"]["code"], "UNAVAILABLE");  // authorized, no handler in this build
  auto line = testing::ExchangeLine("tcp", d->TCPAddr(), mint, 1 << 16);
  ASSERT_TRUE(line) << line.error().Message();
  nlohmann::json r = nlohmann::json::parse(*line);
  EXPECT_EQ(r["error"]["code"], "UNAUTHORIZED");
  EXPECT_EQ(r["error"]["message"], "missing auth");
}

}  // namespace
}  // namespace pellmorbus
