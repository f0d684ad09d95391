/*
 * Checks transient runtime records from both sides: validation and JSON encoding work on plain
 * records in memory, while the store tests write rows through the fixture's store and read them
 * back with its list calls or with raw SQL. The cases start from the same valid claude record and
 * change only the fields they are about, so a failure points at one rule. Raw SQL also plants rows
 * that the write path would refuse, to show that listing still returns them and that they can be
 * removed. The release test follows a row from the tracked table to the released one.
 */
#include "internal/pellmorbus/store/transient_runtimes.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/pellmorbus/store/transient_test_records.h"

namespace pellmorbus {
namespace {

using testing::StoreTest;

// Both ids satisfy the run id rule (sess_ and at least 20 allowed characters), and A sorts before
// B. The store tests give B the earlier start or release time, so a list ordered by id would fail
// them.
constexpr char kRunA[] = "sess_transientRunAAAAAAAAAAAAA";
constexpr char kRunB[] = "sess_transientRunBBBBBBBBBBBBB";

// Only the id and the start time vary; two records built here share their session name and pane,
// which the store accepts.
TransientRuntimeRecord Record(std::string runID, std::string startedAt) {
  return testing::ClaudeTransientRecord(std::move(runID), "/home/u/.pellmor-io", std::move(startedAt));
}

// Each case applies one mutation to a valid record. The accepted cases matter as much as the
// refused ones, since they pin the combinations that depend on each other: the host decides the
// form of the pane target, and the launch mode decides whether the runtime paths must be set or
// empty.
TEST(TransientRuntimeRecordTest, ValidationCoversEveryRule) {
  using Mutation = std::function<void(TransientRuntimeRecord&)>;
  const struct {
    const char* name;
    Mutation mutate;
    bool valid;
  } cases[] = {
      {"as built", [](auto&) {}, true},
      {"zelk host with its socket", [](auto& r) { r.Host = "zelk"; r.PaneTarget = "/h/bus/zelk/x.sock"; }, true},
      {"docker host", [](auto& r) { r.Host = "docker"; }, true},
      {"task role", [](auto& r) { r.Role = "task"; }, true},
      {"shell launch without paths",
       [](auto& r) {
         // Shell mode needs both paths empty. The later case that clears only RuntimeCommandPath
         // leaves RuntimePath set and is refused, while path mode is refused as soon as
         // RuntimePath is missing.
         r.RuntimeLaunchMode = "shell";
         r.RuntimeCommandPath.clear();
         r.RuntimePath.clear();
       },
       true},
      {"short run id", [](auto& r) { r.RunID = "sess_short"; }, false},
      {"unknown host", [](auto& r) { r.Host = "screen"; }, false},
      {"relative zelk binary", [](auto& r) { r.ZelkBinary = "bin/zelk"; }, false},
      {"unclean zelk binary", [](auto& r) { r.ZelkBinary = "/usr//bin/zelk"; }, false},
      {"bad profile", [](auto& r) { r.Profile = "Acme.alpha"; }, false},
      {"bad role", [](auto& r) { r.Role = "side"; }, false},
      {"bad bot name", [](auto& r) { r.BotName = "-alpha"; }, false},
      {"bot id with a line break", [](auto& r) { r.BotID = "bot\n1"; }, false},
      {"no runtime", [](auto& r) { r.Runtime.clear(); }, false},
      {"no command words", [](auto& r) { r.RuntimeCommand.clear(); }, false},
      {"empty first word", [](auto& r) { r.RuntimeCommand[0].clear(); }, false},
      {"shell launch with a runtime path", [](auto& r) { r.RuntimeLaunchMode = "shell"; r.RuntimeCommandPath.clear(); },
       false},
      {"path launch without a runtime path", [](auto& r) { r.RuntimePath.clear(); }, false},
      {"no command shim", [](auto& r) { r.PellmorCommandPath.clear(); }, false},
      {"no output log", [](auto& r) { r.OutputLogPath.clear(); }, false},
      {"no cwd", [](auto& r) { r.CWD.clear(); }, false},
      {"not alive", [](auto& r) { r.State = "dead"; }, false},
      {"no start time", [](auto& r) { r.StartedAt.clear(); }, false},
      {"bad session name", [](auto& r) { r.SessionName = "other-session"; }, false},
      {"tmux host with a socket target", [](auto& r) { r.PaneTarget = "/h/bus/zelk/x.sock"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh record for every case keeps one mutation from leaking into the next.
    TransientRuntimeRecord r = Record(kRunA, "2031-05-07T05:21:29.000000000Z");
    c.mutate(r);
    base::Error err = detail::validateTransientRuntimeRecord(r);
    // An error converts to true when it is set, so !err means that the record was accepted.
    EXPECT_EQ(!err, c.valid) << c.name;
    if (err) {
      EXPECT_EQ(err.Message(), "invalid transient runtime record") << c.name;
    }
  }
}

// The later run is stored first and has the smaller id, so neither insertion order nor id order
// would give the expected list; only the start time does.
TEST_F(StoreTest, TransientRuntimesRoundTripInStartOrderAndUpsert) {
  Store store = OpenOrDie();
  TransientRuntimeRecord later = Record(kRunA, "2031-05-07T05:21:30.000000000Z");
  TransientRuntimeRecord earlier = Record(kRunB, "2031-05-07T05:21:29.000000000Z");
  earlier.Host = "tmux";
  earlier.Role = "task";
  earlier.BotID = "bot_1";
  earlier.RuntimeLaunchMode = "path";
  // Set so that the comparison below proves that the environment is dropped on the way to the
  // table.
  later.Env = {"PELLMOR_IO_LOCAL_SYNC=1"};
  ASSERT_FALSE(store.PutTransientRuntime(ctx_, later));
  ASSERT_FALSE(store.PutTransientRuntime(ctx_, earlier));

  auto rows = store.ListTransientRuntimeRows(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].RunID, kRunB);
  EXPECT_TRUE((*rows)[0].Valid);
  EXPECT_EQ((*rows)[0].Record, earlier);
  // An empty host is stored as tmux and read back so; Env is never stored.
  TransientRuntimeRecord expected = later;
  expected.Host = "tmux";
  expected.RuntimeLaunchMode = "path";
  expected.Env.clear();
  EXPECT_TRUE((*rows)[1].Valid);
  EXPECT_EQ((*rows)[1].Record, expected);
  // The command is kept as a JSON array of words, so the apostrophe in the last word needs no
  // shell quoting and the word boundaries survive.
  EXPECT_EQ(One("SELECT runtime_command_json FROM transient_runtimes WHERE run_id = ?", {kRunA}),
            R"(["claude","--model","it's"])");

  // The same run id replaces every other column.
  later.PaneTarget = "%99";
  // Moves the start from second 30 to second 28, ahead of kRunB's 29. The row must therefore come
  // first in the next list, while the size of 2 shows that it was replaced and not added.
  later.StartedAt = "2031-05-07T05:21:28.000000000Z";
  ASSERT_FALSE(store.PutTransientRuntime(ctx_, later));
  rows = store.ListTransientRuntimeRows(ctx_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].RunID, kRunA);
  EXPECT_EQ((*rows)[0].Record.PaneTarget, "%99");

  ASSERT_FALSE(store.DeleteTransientRuntime(ctx_, kRunA));
  ASSERT_FALSE(store.DeleteTransientRuntime(ctx_, kRunA));  // a missing row is no error
  EXPECT_EQ(One("SELECT group_concat(run_id) FROM transient_runtimes"), kRunB);
}

// Writes are strict and reads are lenient: a bad record never gets in through PutTransientRuntime,
// but a bad row already in the table is listed with Valid false and does not fail the whole list.
TEST_F(StoreTest, TransientRuntimeWritesRefuseInvalidInputAndListBadRowsAsInvalid) {
  Store store = OpenOrDie();
  TransientRuntimeRecord bad = Record(kRunA, "2031-05-07T05:21:29.000000000Z");
  bad.State = "starting";
  EXPECT_EQ(store.PutTransientRuntime(ctx_, bad).Message(), "invalid transient runtime record");
  // DeleteTransientRuntime wants a well-formed id, and one character after sess_ is too short.
  // DeleteTransientRuntimeRow refuses the empty id here but accepts "odd id" below, because it has
  // to reach malformed rows.
  EXPECT_EQ(store.DeleteTransientRuntime(ctx_, "sess_x").Message(), "invalid transient runtime id");
  EXPECT_EQ(store.DeleteTransientRuntimeRow(ctx_, "").Message(), "invalid transient runtime id");

  ASSERT_FALSE(store.PutTransientRuntime(ctx_, Record(kRunA, "2031-05-07T05:21:29.000000000Z")));
  // Without a WHERE clause this hits kRunA's row alone, as it is the only one so far. The command
  // becomes a JSON object where an array of words is needed.
  ExecRaw("UPDATE transient_runtimes SET runtime_command_json = '{\"claude\":1}', role = '', host = ''");
  ExecRaw("INSERT INTO transient_runtimes (run_id, profile, role, bot_name, session_name, pane_target, runtime, "
          "runtime_command_json, runtime_command_path, pellmor_command_path, output_log_path, runtime_path, cwd, "
          "state, started_at) VALUES ('odd id', 'acme.alpha', 'main', 'alpha', 'pellmor-x1', '%1', 'claude', "
          "'[\"claude\"]', '/c', '/p', '/l', '/r', '/w', 'alive', '2031')");
  auto rows = store.ListTransientRuntimeRows(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  // The start time '2031' is a prefix of kRunA's and so sorts before it, which puts the odd row
  // first.
  EXPECT_EQ((*rows)[0].RunID, "odd id");
  EXPECT_FALSE((*rows)[0].Valid);
  EXPECT_EQ((*rows)[1].RunID, kRunA);
  EXPECT_FALSE((*rows)[1].Valid);
  // An empty role reads back as main and an empty host as tmux, so these two columns are repaired
  // on reading; the command that is no array is what leaves the row invalid.
  EXPECT_EQ((*rows)[1].Record.Role, "main");
  EXPECT_EQ((*rows)[1].Record.Host, "tmux");

  // Start-up reconciliation removes such rows by their raw id.
  ASSERT_FALSE(store.DeleteTransientRuntimeRow(ctx_, "odd id"));
  EXPECT_EQ(One("SELECT COUNT(*) FROM transient_runtimes"), "1");
}

// A released runtime leaves the tracked rows (so no daemon adopts it again)
// and stays findable by its session; a store that has not got the table yet,
// opened read-only as uninstall opens it, lists none.
TEST_F(StoreTest, AReleasedRuntimeMovesOutOfTheTrackedRows) {
  // Release order is the opposite of start order here: b goes at 06:00:00 and a one second later,
  // although a started first. The expected list has b in front, so it follows the release time.
  Store store = OpenOrDie();
  TransientRuntimeRecord a = Record(kRunA, "2031-05-07T05:21:29.000000000Z");
  TransientRuntimeRecord b = Record(kRunB, "2031-05-07T05:21:30.000000000Z");
  a.Host = "zelk";
  a.ZelkBinary = "/opt/zelk/bin/zelk";
  // A zelk host is addressed by a socket path, not by a pane id such as %12; with the default
  // target the record would not pass validation.
  a.PaneTarget = "/home/u/.pellmor-io/bus/zelk/" + a.SessionName + ".sock";
  ASSERT_FALSE(store.PutTransientRuntime(ctx_, a));
  ASSERT_FALSE(store.PutTransientRuntime(ctx_, b));
  const Time at = ParseStoreTime("2031-05-07T06:00:00.000000000Z").value();
  ASSERT_FALSE(store.ReleaseTransientRuntime(ctx_, b, at));
  ASSERT_FALSE(store.ReleaseTransientRuntime(ctx_, a, at + std::chrono::seconds(1)));
  EXPECT_EQ(One("SELECT COUNT(*) FROM transient_runtimes"), "0");
  auto released = store.ListReleasedTransientRuntimes(ctx_);
  ASSERT_TRUE(released) << released.error().Message();
  ASSERT_EQ(released->size(), 2u);
  // ZelkBinary is left out of the expected value and so must come back empty, while b's empty host
  // must come back as tmux.
  EXPECT_EQ((*released)[0], (ReleasedTransientRuntime{.RunID = kRunB, .Host = "tmux", .Profile = b.Profile,
                                                      .BotName = b.BotName, .SessionName = b.SessionName,
                                                      .PaneTarget = b.PaneTarget, .StartedAt = b.StartedAt,
                                                      .ReleasedAt = "2031-05-07T06:00:00.000000000Z"}));
  EXPECT_EQ((*released)[1].Host, "zelk");
  EXPECT_EQ((*released)[1].ZelkBinary, "/opt/zelk/bin/zelk");
  EXPECT_EQ((*released)[1].PaneTarget, a.PaneTarget);
  // The id is checked on release too, so a malformed one gives the id error and not the record
  // error.
  EXPECT_EQ(store.ReleaseTransientRuntime(ctx_, Record("sess_x", "2031"), at).Message(), "invalid transient runtime id");
  ASSERT_FALSE(store.Close());

  ExecRaw("DROP TABLE released_transient_runtimes");
  auto ro = OpenExistingStoreReadOnlyFile(ctx_, path_);
  ASSERT_TRUE(ro) << ro.error().Message();
  auto none = ro->ListReleasedTransientRuntimes(ctx_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  ASSERT_FALSE(ro->Close());
}

// ordered_json keeps the keys in the order of the text, where plain json would sort them, so this
// comparison checks the order as well as the set of keys.
TEST(TransientRuntimeRecordTest, JSONFormLeavesOutEmptyOptionalFields) {
  TransientRuntimeRecord r = Record(kRunA, "2031-05-07T05:21:29.000000000Z");
  auto j = nlohmann::ordered_json::parse(EncodeTransientRuntimeRecord(r));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "profile", "role", "bot_name", "session_name", "pane_target",
                                            "runtime", "runtime_command", "runtime_command_path",
                                            "pellmor_command_path", "output_log_path", "runtime_path", "cwd", "state",
                                            "started_at"}));
  // Optional keys appear once they have a value. The environment is part of the JSON form even
  // though it is never stored in the table.
  r.Host = "zelk";
  r.Env = {"A=1"};
  j = nlohmann::ordered_json::parse(EncodeTransientRuntimeRecord(r));
  EXPECT_EQ(j["host"], "zelk");
  EXPECT_EQ(j["env"], nlohmann::ordered_json::array({"A=1"}));
}

}  // namespace
}  // namespace pellmorbus
