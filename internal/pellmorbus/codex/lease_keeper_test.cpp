// Lease keepers and pending terminal replays, stepped through their waits:
// each wait a keeper or replay asks for is recorded and ends only when the
// test lets it, so the delays are read, never slept.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/codex/receipt_test_fixture.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/journal_test_fixture.h"
#include "internal/pellmorbus/session/spool.h"

namespace pellmorbus::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::pair<std::string, std::string> Pair(std::string_view a, std::string_view b) {
  return {std::string(a), std::string(b)};
}

// The waits of keepers and replays: every one is recorded; one Step lets
// one waiter go on; the daemon's end lets every waiter go, unfinished.
class SteppedWaits {
 public:
  bool Wait(const base::Context& ctx, std::chrono::nanoseconds d) {
    auto stop = ctx.AfterFunc([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    asked_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return steps_ > 0 || ctx.Done(); });
    const bool went = !ctx.Done();
    if (went) --steps_;
    lock.unlock();
    stop();
    return went;
  }
  void Step() {
    std::lock_guard lock(mu_);
    ++steps_;
    cv_.notify_all();
  }
  // Waits until n waits were asked for; the asked delays.
  std::vector<std::chrono::nanoseconds> AwaitAsked(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kHangBound, [&] { return asked_.size() >= n; })) << "asked " << asked_.size();
    return asked_;
  }
  size_t Asked() {
    std::lock_guard lock(mu_);
    return asked_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> asked_;
  int steps_ = 0;
};

class CodexLeaseKeeperTest : public CodexReceiptTest {
 protected:
  void SetUp() override {
    CodexReceiptTest::SetUp();
    Stepped(*delivery_);
    client_->OnCall([this](const NotificationCall& c) {
      if (c.Op == "renew") renewals_.Add();
    });
  }
  void Stepped(CodexListenDelivery& d) {
    d.backgroundWait = [this](const base::Context& ctx, std::chrono::nanoseconds delay) {
      return waits_.Wait(ctx, delay);
    };
  }
  // A delivered mention whose content the helper received: the keeper of
  // its attempt waits for its first renewal. Answers the message id.
  std::string Holding(const std::string& claim, const std::string& ntf) {
    auto [id, selector] = Delivered(claim, ntf);
    Received(claim, selector);
    return id;
  }
  // Ends the daemon: every keeper and replay has ended after this.
  void CloseDaemon() { ASSERT_FALSE(daemon_->Close()); }
  // The phase and evidence of an attempt, the binding's state and error, a
  // message's delivery state: read from the store file.
  std::pair<std::string, std::string> StoredAttempt(const std::string& id) {
    auto row = StoredRow("SELECT phase, evidence_code FROM codex_listen_attempts WHERE attempt_id = ?", id);
    return row.size() < 2 ? Pair("", "") : Pair(row[0], row[1]);
  }
  std::pair<std::string, std::string> StoredBindingState() {
    auto row = StoredRow("SELECT state, last_error_code FROM codex_listen_bindings");
    return row.size() < 2 ? Pair("", "") : Pair(row[0], row[1]);
  }
  std::string StoredDeliveryState(const std::string& message_id) {
    auto row = StoredRow("SELECT delivery_state FROM message_recipients WHERE message_id = ?", message_id);
    return row.empty() ? "" : row[0];
  }
  CloudNotificationClaimOperationStart PendingAck(const std::string& message_id, const std::string& claim,
                                                  const std::string& ntf) {
    return ClaimOperationStart("ack", beta_.handle, message_id, claim, ntf, "owner:" + beta_.handle);
  }
  // A new daemon on the same home, with a delivery of its own (stepped,
  // then changed by configure before the daemon starts).
  void RestartDaemon(const std::function<void(CodexListenDelivery&)>& configure) {
    CloseDaemon();
    delivery_ = std::make_shared<CodexListenDelivery>();
    Stepped(*delivery_);
    delivery_->codexClient = codex_;
    delivery_->cloudMetadata = std::make_shared<FilePrivateCloudMetadataStore>(paths_);
    if (configure) configure(*delivery_);
    StartWith({beta_}, [&](DaemonOptions& o, MessageServices& services) {
      o.NotificationClient = client_;
      o.CodexAppServerClient = codex_;
      services.claim_journal = std::make_shared<FileClaimOperationJournal>(paths_);
      services.cloud_metadata = delivery_->cloudMetadata;
    });
  }

  SteppedWaits waits_;
  EventCount renewals_;
};

class CodexLeaseKeeperRetryTest : public CodexLeaseKeeperTest,
                                  public ::testing::WithParamInterface<std::pair<std::chrono::seconds, std::chrono::seconds>> {};

TEST_P(CodexLeaseKeeperRetryTest, RenewsOnTheIntervalAndSoonerAfterARetryableFailure) {
  const auto [setting, retry] = GetParam();
  delivery_->leaseRenewInterval = setting;
  const std::chrono::nanoseconds interval = setting > 0s ? std::chrono::nanoseconds(setting) : 200s;
  const std::string id = Holding("clm_1", "ntf_1");
  const int before = renewals_.Get();
  // The first renewal comes one interval after the content was returned.
  EXPECT_EQ(waits_.AwaitAsked(1).back(), interval);
  client_->ScriptRenew(std::unexpected(ScriptedNotificationClient::Uncertain()));
  waits_.Step();
  EXPECT_EQ(waits_.AwaitAsked(2).back(), std::chrono::nanoseconds(retry));
  waits_.Step();
  EXPECT_EQ(waits_.AwaitAsked(3).back(), interval);
  auto renewals = client_->CallsOf("renew");
  ASSERT_EQ(renewals_.Get(), before + 2);
  EXPECT_EQ(renewals.back().LeaseTTL, 600s);
  EXPECT_NE(renewals.back().OpID, renewals[renewals.size() - 2].OpID);
  EXPECT_EQ(StoredAttempt(CurrentAttempt().AttemptID).first, kCodexAttemptOutputStarted);
  (void)id;
}

INSTANTIATE_TEST_SUITE_P(Intervals, CodexLeaseKeeperRetryTest,
                         ::testing::Values(std::pair{0s, 30s}, std::pair{10s, 10s}));

TEST_F(CodexLeaseKeeperTest, ARenewalTheServiceAnswersReleasedSettlesMessageAndAttempt) {
  const std::string id = Holding("clm_1", "ntf_1");
  const std::string attempt = CurrentAttempt().AttemptID;
  const int wakes = wakes_.Get();
  waits_.AwaitAsked(1);
  // A spool entry left for the message.
  auto spool = messageSpoolPath(paths_, beta_.handle, id);
  ASSERT_TRUE(spool);
  ASSERT_FALSE(base::MkdirAll(std::filesystem::path(*spool).parent_path().string(), 0700));
  std::ofstream(*spool) << "{}\n";
  ASSERT_TRUE(base::Lstat(*spool));
  client_->ScriptRenew(std::unexpected(ScriptedNotificationClient::Refused(409, "LEASE_RELEASED")));
  waits_.Step();
  ASSERT_TRUE(wakes_.WaitAtLeast(wakes + 1));
  CloseDaemon();
  // The keeper stopped: it asked for no further wait.
  EXPECT_EQ(waits_.Asked(), 1u);
  EXPECT_EQ(StoredDeliveryState(id), kStateReleased);
  EXPECT_EQ(StoredAttempt(attempt), Pair(kCodexAttemptAbandoned, "suppress:cloud_claim_released"));
  EXPECT_EQ(StoredBindingState().first, kCodexBindingActive);
  EXPECT_FALSE(base::Lstat(*spool));
}

TEST_F(CodexLeaseKeeperTest, ALostLeaseFencesUnlessAnAckIsUnderWay) {
  const std::string id = Holding("clm_1", "ntf_1");
  const std::string attempt = CurrentAttempt().AttemptID;
  waits_.AwaitAsked(1);
  // During a settlement of the message the loss is taken as transient.
  {
    auto end = delivery_->BeginTerminalSettlement(beta_.handle, id);
    client_->ScriptRenew(std::unexpected(ScriptedNotificationClient::Refused(404, "LEASE_NOT_FOUND")));
    waits_.Step();
    EXPECT_EQ(waits_.AwaitAsked(2).back(), 30s);
    end();
  }
  EXPECT_EQ(CurrentAttempt().Phase, kCodexAttemptOutputStarted);
  EXPECT_EQ(Stored(beta_.handle)->State, kCodexBindingActive);
  // Without one, Codex may still be working on a message it no longer holds.
  client_->ScriptRenew(std::unexpected(ScriptedNotificationClient::Refused(404, "LEASE_NOT_FOUND")));
  const int before = renewals_.Get();
  waits_.Step();
  ASSERT_TRUE(renewals_.WaitAtLeast(before + 1));
  CloseDaemon();
  EXPECT_EQ(waits_.Asked(), 2u);
  EXPECT_EQ(StoredAttempt(attempt), Pair(kCodexAttemptUncertain, "lease_renew_failed"));
  EXPECT_EQ(StoredBindingState(), Pair(kCodexBindingError, "NEEDS_ATTENTION"));
  EXPECT_EQ(StoredDeliveryState(id), kStateClaimed);
}

TEST_F(CodexLeaseKeeperTest, OneKeeperPerAttemptAndOneReplayPerOperation) {
  Holding("clm_1", "ntf_1");
  const CodexListenAttempt attempt = CurrentAttempt();
  waits_.AwaitAsked(1);
  auto binding = Stored(beta_.handle);
  // Started again, also from several threads at once: still one keeper.
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i)
    starters.emplace_back([&] { delivery_->startCodexListenLeaseKeeper(true, *binding, attempt); });
  for (auto& t : starters) t.join();
  std::vector<std::thread> schedulers;
  for (int i = 0; i < 4; ++i)
    schedulers.emplace_back([&] { delivery_->ScheduleCodexPendingTerminalReplay("op_replay0000000000000000"); });
  for (auto& t : schedulers) t.join();
  waits_.AwaitAsked(2);
  CloseDaemon();
  EXPECT_EQ(waits_.Asked(), 2u);
  EXPECT_FALSE(delivery_->codexListenLeaseKeeperRunning(attempt.AttemptID));
  // Once the daemon is closing nothing new starts.
  delivery_->ScheduleCodexPendingTerminalReplay("op_replay1111111111111111");
  delivery_->startCodexListenLeaseKeeper(true, *binding, attempt);
  EXPECT_FALSE(delivery_->codexPendingTerminalReplayRunning("op_replay1111111111111111"));
  EXPECT_FALSE(delivery_->codexListenLeaseKeeperRunning(attempt.AttemptID));
  EXPECT_EQ(waits_.Asked(), 2u);
}

TEST_F(CodexLeaseKeeperTest, APendingAckIsReplayedWithDoublingDelaysUntilDone) {
  auto journal = std::make_shared<FileClaimOperationJournal>(paths_);
  delivery_->claimJournal = journal;
  EventCount replays;
  delivery_->replayTerminalOperation = [&](Daemon&, const base::Context&, std::string_view) { replays.Add(); };
  auto pending_id = GenerateLocalID("msg", 0);
  ASSERT_TRUE(pending_id);
  const CloudNotificationClaimOperationStart start = PendingAck(*pending_id, "clm_9", "ntf_9");
  auto begun = journal->BeginCloudNotificationClaimOperation(start);
  ASSERT_TRUE(begun) << begun.error().Message();
  ASSERT_FALSE(delivery_->restartCodexListenLeaseKeepers(base::Background()));
  const std::vector<std::chrono::nanoseconds> want = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(waits_.AwaitAsked(i + 1).back(), want[i]) << "pass " << i;
    waits_.Step();
    ASSERT_TRUE(replays.WaitAtLeast(static_cast<int>(i) + 1));
  }
  waits_.AwaitAsked(want.size() + 1);
  ASSERT_FALSE(journal->CompleteCloudNotificationClaimOperation(base::Now(), begun->Entry));
  waits_.Step();
  ASSERT_TRUE(replays.WaitAtLeast(static_cast<int>(want.size()) + 1));
  CloseDaemon();
  EXPECT_EQ(waits_.Asked(), want.size() + 1);
  EXPECT_FALSE(delivery_->codexPendingTerminalReplayRunning(begun->Entry.OpID));
}

TEST_F(CodexLeaseKeeperTest, ARestartedDaemonRenewsTheHeldLeaseAtOnce) {
  Holding("clm_1", "ntf_1");
  const std::string attempt = CurrentAttempt().AttemptID;
  ASSERT_EQ(ErrorOf(OutputComplete(attempt)), "ok");
  const size_t asked = waits_.Asked();
  RestartDaemon(nullptr);
  // The keeper renews before it waits at all.
  const int before = renewals_.Get();
  ASSERT_TRUE(renewals_.WaitAtLeast(before + 1));
  EXPECT_EQ(waits_.AwaitAsked(asked + 1).back(), 200s);
  EXPECT_TRUE(delivery_->codexListenLeaseKeeperRunning(attempt));
}

TEST_F(CodexLeaseKeeperTest, AtRestartAPendingAckGetsItsReplayInsteadOfAKeeper) {
  const std::string id = Holding("clm_1", "ntf_1");
  const std::string attempt = CurrentAttempt().AttemptID;
  ASSERT_EQ(ErrorOf(OutputComplete(attempt)), "ok");
  auto journal = std::make_shared<FileClaimOperationJournal>(paths_);
  ASSERT_TRUE(journal->BeginCloudNotificationClaimOperation(PendingAck(id, "clm_1", "ntf_1")));
  const size_t asked = waits_.Asked();
  const int before = renewals_.Get();
  RestartDaemon([&](CodexListenDelivery& d) { d.claimJournal = journal; });
  EXPECT_EQ(waits_.AwaitAsked(asked + 1).back(), 5s);
  CloseDaemon();
  EXPECT_EQ(waits_.Asked(), asked + 1);
  EXPECT_EQ(renewals_.Get(), before);
}

}  // namespace
}  // namespace pellmorbus::testing
