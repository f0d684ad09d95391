// Crash safety: a child process sends and acknowledges messages and is
// killed with SIGKILL at a random point; the store must always reopen and
// hold every send and acknowledgement that had returned success, and nothing
// half-written.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/run_size.h"

namespace pellmorbus {
namespace {

using testing::StoreTest;

void WriteLine(int fd, const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::_exit(3);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The child's work, in a process forked from the test (no exec, so a kill
// point costs a fork rather than a start of the whole test binary). It opens
// the store itself and reports each operation on the report descriptor only
// after the store returned success; it never returns. Its keys carry the
// kill point's round, not only its pid: a pid can come back during a run, and
// a reused key would replay an earlier child's send.
[[noreturn]] void RunChild(const std::string& path, int fd, int round) {
  base::Context ctx;
  auto store = OpenStoreFile(ctx, path);
  if (!store) ::_exit(2);
  WriteLine(fd, "open");
  for (int i = 0;; ++i) {
    LocalMessageInput in;
    in.from_profile = "sender.bot";
    in.recipients = {{"alpha.bot", "alpha", "", ""}, {"beta.bot", "beta", "bot-b", ""}};
    in.body_content = fmt::format("message {} {} {}", round, ::getpid(), i);
    in.refs = Refs{{"n", static_cast<double>(i)}};
    in.idempotency_key = fmt::format("op_crash{:04}{:010}{:08}", round, ::getpid(), i);
    auto sent = store->InsertLocalMessages(ctx, in);
    if (!sent) {
      WriteLine(fd, "error send: " + sent.error().Message());
      ::_exit(4);
    }
    WriteLine(fd, "sent " + in.idempotency_key + " " + sent->messages[0].id + " " + sent->messages[1].id);
    ClaimRequest claim{"alpha.bot", sent->messages[0].id, "owner:alpha.bot"};
    if (auto claimed = store->ClaimMessage(ctx, claim); !claimed) {
      WriteLine(fd, "error claim: " + claimed.error().Message());
      ::_exit(5);
    }
    WriteLine(fd, "received " + sent->messages[0].id);
    if (auto acked = store->FinishClaimedMessage(ctx, "alpha.bot", sent->messages[0].id, "owner:alpha.bot", "acked",
                                                 "", Time{});
        !acked) {
      WriteLine(fd, "error ack: " + acked.error().Message());
      ::_exit(6);
    }
    WriteLine(fd, "acked " + sent->messages[0].id);
  }
}

class StoreCrashTest : public StoreTest {
 protected:
  // Starts the child; returns its pid and the read end of its report pipe.
  std::pair<pid_t, int> StartChild(int round) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      RunChild(path_, fds[1], round);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
  }
};

// Kill points spread over sends, receives and acks (the child is killed a
// random number of reports and microseconds in): 120 in the suite,
// PELLMOR_STORE_CRASH_KILL_POINTS=200 (or more) for the full run. They are
// dealt in equal runs to kStoreCrashShards cases, each killing writers of a
// store of its own, so that no one case runs them all.
constexpr int kStoreCrashShards = 4;

class StoreCrashShardTest : public StoreCrashTest, public ::testing::WithParamInterface<int> {};

TEST_P(StoreCrashShardTest, KilledWriterLosesNothingItReported) {
  const int kKillPoints = testing::RunSize("PELLMOR_STORE_CRASH_KILL_POINTS", 120);
  const int perShard = (kKillPoints + kStoreCrashShards - 1) / kStoreCrashShards;
  const int firstRound = GetParam() * perShard;
  const int endRound = std::min(kKillPoints, firstRound + perShard);
  if (firstRound >= endRound) GTEST_SKIP() << "a run of " << kKillPoints << " kill points leaves this case none";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}, kill points {} to {}", seed, firstRound, endRound - 1));
  std::mt19937 rng(seed);
  std::vector<std::string> sent_keys;
  std::vector<std::string> sent_ids;
  std::vector<std::string> received_ids;
  std::vector<std::string> acked_ids;
  std::map<std::string, int> killed_after;  // the last report before each kill
  auto check = [&](Store& store, int round) {
    for (size_t i = 0; i < sent_ids.size(); ++i) {
      const std::string profile = i % 2 == 0 ? "alpha.bot" : "beta.bot";
      ASSERT_TRUE(store.GetMessage(ctx_, profile, sent_ids[i]).has_value())
          << "kill point " << round << ": lost " << sent_ids[i];
    }
    for (const auto& id : received_ids) {
      auto state = store.GetMessage(ctx_, "alpha.bot", id)->delivery.state;
      EXPECT_TRUE(state == "claimed" || state == "acked") << "kill point " << round << ": lost the claim of " << id;
    }
    // The outbox's key is its primary key: present means stored once.
    const std::vector<std::string> stored_keys = Rows("SELECT idempotency_key FROM outbox");
    const std::set<std::string> outbox(stored_keys.begin(), stored_keys.end());
    for (const auto& key : sent_keys) {
      ASSERT_TRUE(outbox.contains(key)) << "kill point " << round << ": the outbox lost " << key;
    }
    for (const auto& id : acked_ids) {
      EXPECT_EQ(store.GetMessage(ctx_, "alpha.bot", id)->delivery.state, "acked") << "kill point " << round << ": " << id;
    }
  };
  size_t acked_checked = 0;  // the acknowledgements checked after an earlier kill
  for (int round = firstRound; round < endRound; ++round) {
    auto [pid, fd] = StartChild(round);
    const int wait_for = std::uniform_int_distribution<int>(1, 12)(rng);
    const int extra_us = std::uniform_int_distribution<int>(0, 2000)(rng);
    FILE* in = ::fdopen(fd, "r");
    ASSERT_NE(in, nullptr);
    char buf[512];
    int seen = 0;
    std::string last = "open";
    std::string child_error;
    auto take = [&](const std::string& line) {
      if (line.rfind("error ", 0) == 0) child_error = line;
      std::istringstream fields(line);
      std::string kind;
      fields >> kind;
      last = kind;
      if (kind == "sent") {
        std::string key, a, b;
        fields >> key >> a >> b;
        sent_keys.push_back(key);
        sent_ids.push_back(a);
        sent_ids.push_back(b);
      } else if (kind == "received") {
        std::string id;
        fields >> id;
        received_ids.push_back(id);
      } else if (kind == "acked") {
        std::string id;
        fields >> id;
        acked_ids.push_back(id);
      }
    };
    while (seen < wait_for && ::fgets(buf, sizeof buf, in)) {
      take(buf);
      ++seen;
    }
    ::usleep(static_cast<useconds_t>(extra_us));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Lines written before the kill were reported successes too.
    while (::fgets(buf, sizeof buf, in)) take(buf);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with status " << status << ": " << child_error;
    ::fclose(in);
    killed_after[last]++;

    // Reopening always succeeds and the file is sound.
    auto store = OpenStoreFile(ctx_, path_);
    ASSERT_TRUE(store.has_value()) << "kill point " << round << ": " << store.error().Message();
    // Every acknowledgement reported since the last kill holds, with its
    // event (the full check below looks at all of them again).
    for (; acked_checked < acked_ids.size(); ++acked_checked) {
      const std::string& id = acked_ids[acked_checked];
      EXPECT_EQ(store->GetMessage(ctx_, "alpha.bot", id)->delivery.state, "acked") << id;
    }
    // (The event checks take the events of one type as a set: events has no
    // index on message_id, and a correlated lookup per row made each check
    // quadratic in the messages of the run.)
    EXPECT_EQ(One("SELECT COUNT(*) FROM message_recipients r WHERE r.delivery_state = 'acked' AND r.message_id "
                  "NOT IN (SELECT e.message_id FROM events e WHERE e.event_type = 'message.acked' "
                  "AND e.message_id IS NOT NULL)"),
              "0")
        << "kill point " << round << ": an acknowledged message without its message.acked event";
    // Nothing half-written: every message has its recipient row and its sent
    // event, every outbox row names stored messages, and each send is whole.
    EXPECT_EQ(One("SELECT COUNT(*) FROM messages m WHERE NOT EXISTS (SELECT 1 FROM message_recipients r "
                  "WHERE r.message_id = m.id AND r.profile = m.profile) OR m.id NOT IN (SELECT e.message_id "
                  "FROM events e WHERE e.event_type = 'message.sent' AND e.message_id IS NOT NULL)"),
              "0");
    EXPECT_EQ(One("SELECT COUNT(*) FROM message_recipients r WHERE NOT EXISTS (SELECT 1 FROM messages m "
                  "WHERE m.id = r.message_id)"),
              "0");
    EXPECT_EQ(One("SELECT COUNT(*) FROM outbox o, json_each(o.recipient_profiles_json, '$.message_ids') j "
                  "WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = j.value)"),
              "0");
    EXPECT_EQ(std::stoi(One("SELECT COUNT(*) FROM messages")), 2 * std::stoi(One("SELECT COUNT(*) FROM outbox")))
        << "kill point " << round << ": a send stored without its outbox row, or the reverse";
    // The full per-message check now and then, and at the end.
    if ((round - firstRound) % 25 == 24 || round + 1 == endRound) {
      EXPECT_EQ(One("PRAGMA integrity_check"), "ok");
      check(*store, round);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::string spread;
  for (const auto& [kind, n] : killed_after) spread += fmt::format(" {} after {}", n, kind);
  std::printf("store crash test: %d kill points:%s\n", endRound - firstRound, spread.c_str());
  RecordProperty("kill_points", endRound - firstRound);
  EXPECT_GT(sent_ids.size(), 0u);
  EXPECT_GT(acked_ids.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Shards, StoreCrashShardTest, ::testing::Range(0, kStoreCrashShards));

}  // namespace
}  // namespace pellmorbus
