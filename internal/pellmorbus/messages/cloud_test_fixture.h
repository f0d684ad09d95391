// The fixture of the cloud-message, wait and activity tests: a real store
// file, the handlers with the test claim journal (in memory, or on disk in
// the file-journal run), an in-memory metadata store, a
// scripted notification client with the wake capability, and fakes of the
// listener registry and the cloud ingest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/notify/metadata_test_fixture.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/handlers_test_fixture.h"
#include "internal/pellmorbus/notify/journal_test_fixture.h"
#include "internal/pellmorbus/notify/metadata_lease.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/fake_notification_client.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {

// A lease of a mention (or of another type) of the document "roadmap",
// running for ten minutes.
inline CloudNotificationLease MentionLease(std::string claim, std::string notification,
                                           std::string type = "mention") {
  CloudNotificationLease lease;
  lease.ClaimID = std::move(claim);
  lease.NotificationID = std::move(notification);
  lease.ClaimedAt = BusTime(base::Now());
  lease.LeaseExpiresAt = BusTime(base::Now() + std::chrono::minutes(10));
  lease.Notification = {.ID = lease.NotificationID, .Type = std::move(type), .DocSlug = "roadmap",
                        .DocTitle = "Roadmap", .FromHandle = "writer", .Context = "Please look."};
  return lease;
}

class FakeListenRegistry : public MessageListenRegistry {
 public:
  std::function<void()> RegisterPullWaiter(const PullWaiterIdentity& id) override {
    std::lock_guard l(mu);
    registered.push_back(id);
    ++active;
    return [this] {
      std::lock_guard l2(mu);
      --active;
    };
  }
  // Answers the scripted holders in order (the last one repeats), else holder.
  std::optional<std::string> ListenClaimHolder(std::string_view) override {
    std::lock_guard l(mu);
    ++claim_calls;
    if (!script.empty()) {
      auto v = script.front();
      if (script.size() > 1) script.pop_front();
      return v;
    }
    return holder;
  }
  std::mutex mu;
  std::vector<PullWaiterIdentity> registered;
  int active = 0;
  int claim_calls = 0;
  std::optional<std::string> holder;
  std::deque<std::optional<std::string>> script;
};

class FakeIngest : public CloudNotificationIngest {
 public:
  SocketResult<bool> IngestCloudNotification(const base::Context&, const CloudIngestRequest& in) override {
    std::function<SocketResult<bool>(const CloudIngestRequest&)> f;
    {
      std::lock_guard l(mu);
      requests.push_back(in);
      f = on_ingest;
    }
    return f ? f(in) : SocketResult<bool>(false);
  }
  void SyncNotificationWakeSuppression(std::string_view, NotificationWakeCursor*) override {}
  void ClearNotificationWakeSuppression(std::string_view) override {
    std::lock_guard l(mu);
    ++cleared;
  }
  size_t Calls() {
    std::lock_guard l(mu);
    return requests.size();
  }
  std::mutex mu;
  std::vector<CloudIngestRequest> requests;
  int cleared = 0;
  std::function<SocketResult<bool>(const CloudIngestRequest&)> on_ingest;
};

// Native Codex delivery whose cloud steps the tests script (the rest is
// the inert one's).
class ScriptedCodex : public InertNativeCodex {
 public:
  void WakePoller(std::string_view, std::string_view) override {}
  SocketResult<std::function<void()>> LockGenericReceiveAgainstAttempt(const base::Context&, std::string_view,
                                                                      std::string_view) override {
    if (receive_refusal) return std::unexpected(*receive_refusal);
    if (receive_lock) return receive_lock();
    return std::function<void()>([] {});
  }
  std::optional<SocketError> SettleTerminalMessage(std::string_view op, const MessageEnvelope& m) override {
    settled.emplace_back(std::string(op) + ":" + m.id);
    return std::nullopt;
  }
  std::optional<Binding> BindingForCloudIngress(const base::Context&, std::string_view) override { return binding; }
  std::optional<AgentProfile> ResolveBindingCredential(const base::Context&, std::string_view,
                                                       const Binding&) override {
    return credential;
  }
  std::optional<SocketError> FenceBinding(const base::Context&, std::string_view state, std::string_view,
                                          std::string_view, std::string_view, const Binding&) override {
    fenced.emplace_back(state);
    return std::nullopt;
  }
  std::optional<SocketError> receive_refusal;
  // Takes the binding's dispatch lock for a generic receive; answers its unlock.
  std::function<std::function<void()>()> receive_lock;
  std::optional<Binding> binding;
  std::optional<AgentProfile> credential;  // of the binding
  std::vector<std::string> settled, fenced;
};

class CloudHandlersTest : public StoreTest {
 protected:
  static constexpr char kInstructions[] = "Summarize the open reviews.";

  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(OpenOrDie());
    profiles_.bots["alpha"] = {"alpha", "acme.alpha", "", "", {}, {}, true, std::nullopt};
    profiles_.bots["beta"] = {"beta", "acme.beta", "bot_beta", "agt_bot_beta", {}, {}, true, std::string(kInstructions)};
    for (const char* h : {"acme.alpha", "acme.beta"}) {
      profiles_.fingerprints[h] = std::string(64, h[5]);
      // The origin the metadata fixture records for a lease.
      profiles_.agent_profiles[h] =
          AgentProfile{.Handle = h, .AgentID = std::string("agt_") + h, .BaseURL = "https://notes.example"};
    }
    {
      auto full = AccountHomePaths();
      ASSERT_TRUE(full);
      journal_.Open(*full);
      paths_ = *full;
    }
    logger_ = std::make_shared<structuredLogger>(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> l(log_mu_);
          lines_.push_back(nlohmann::json::parse(line));
          events_.push_back(lines_.back()["msg"].get<std::string>());
          log_cv_.notify_all();
        },
        nullptr);
    MessageDaemonRefs refs{paths_,   &*store_, &bus_,  &session_, &identity_, &state_, &profiles_,
                           session_manager_ ? session_manager_ : &sessions_, &codex_, logger_};
    refs.notifications = notifications_ ? notifications_ : &client_;
    refs.claim_journal = &journal_;
    refs.cloud_metadata = cloud_metadata_ ? cloud_metadata_ : &metadata_;
    refs.cloud_ingest = cloud_ingest_ ? cloud_ingest_ : &ingest_;
    refs.listeners = &listeners_;
    refs.handling_report_limit = handling_report_limit_;
    handlers_.emplace(refs);
  }

  nlohmann::json Call(const SocketRequest& req) {
    auto resp = handlers_->Handle(base::Background(), req);
    if (!resp.OK)
      return nlohmann::json{
          {"error", resp.Error->Code}, {"message", resp.Error->Message}, {"retryable", resp.Error->Retryable}};
    return nlohmann::json::parse(*resp.Result);
  }
  nlohmann::json Op(std::string op, std::string id, nlohmann::json extra = nlohmann::json::object(),
                    std::optional<SocketAuth> auth = OwnerAuth()) {
    extra["message_id"] = id;
    if (auth && auth->Mode == "owner" && !extra.contains("bot")) extra["bot"] = "beta";
    return Call(MakeRequest(std::move(op), extra, auth));
  }

  // A cloud message for bot beta; with metadata its claim is known to the
  // client. Answers its id.
  std::string InsertCloud(std::string kind = "doc.mention", Refs refs = {}, bool metadata = true,
                          std::chrono::seconds lease = std::chrono::seconds(600)) {
    auto id = GenerateLocalID("msg", 0);
    EXPECT_TRUE(id.has_value());
    int n = ++cloud_count_;
    CloudMessageInput in = CloudMessageFrom("writer@pellmor", kind, *id, cloud_profile_, "beta", "hello");
    in.bot_id = cloud_bot_id_;
    in.refs = refs;
    in.notification_id = "ntf_" + std::to_string(n);
    in.lease_expires_at = BusTime(base::Now() + lease);
    auto stored = store_->InsertCloudNotificationMessage(ctx_, in);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().Message());
    if (metadata) {
      EXPECT_FALSE(metadata_.Write(testing::CompleteCloudMetadata({.Profile = cloud_profile_, .LocalMessageID = *id, .NotificationID = in.notification_id,
                                    .ClaimID = "clm_" + std::to_string(n)})));
      client_.AddClaim("clm_" + std::to_string(n), in.notification_id);
    }
    return *id;
  }
  // A well-formed agent-team task for bot beta.
  static CloudFerlinsTaskNotification BetaTask(std::optional<std::string> instructions) {
    CloudFerlinsTaskNotification t;
    t.RunID = "flr_" + std::string(32, 'a');
    t.Kind = "scheduled";
    t.OwnerAgentID = "agt_owner";
    t.BotID = "bot_beta";
    t.BotAgentID = "agt_bot_beta";
    t.BotSlug = "beta";
    t.BotName = "Beta";
    t.BotHandle = "acme.beta";
    t.ScheduledFor = "2026-12-15T09:00:00Z";
    t.EnqueuedAt = "2026-12-15T09:00:01Z";
    t.ScheduleVersion = 3;
    t.ExecutionGeneration = 1;
    t.Cron = "0 9 * * *";
    t.Timezone = "UTC";
    t.AgentInstructions = std::move(instructions);
    return t;
  }
  // The refs of that task's notification.
  static Refs TaskRefs(std::optional<std::string> instructions) {
    CloudNotification n;
    n.ID = "ntf_task";
    n.Type = "ferlins_task";
    n.FerlinsTask = BetaTask(std::move(instructions));
    return NormalizeNotificationRefs(n);
  }
  std::string SendLocal(std::string body = "hi") {
    auto sent = Call(MakeRequest("messages.send",
                                 {{"from_bot", "alpha"}, {"to", {"beta"}}, {"body", {{"content", body}}}}));
    return sent["messages"][0]["id"];
  }
  std::string State(const std::string& id) {
    return One("SELECT delivery_state FROM message_recipients WHERE message_id = ?", {id});
  }
  std::string LastEvent(const std::string& id) {
    return One("SELECT redacted_json FROM events WHERE message_id = ? ORDER BY rowid DESC LIMIT 1", {id});
  }
  bool Logged(std::string_view event) {
    std::lock_guard<std::mutex> l(log_mu_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  // Waits for a log line of the event; false only when the bound passes.
  bool WaitLogged(std::string_view event) {
    std::unique_lock<std::mutex> l(log_mu_);
    return log_cv_.wait_for(l, kHangBound,
                            [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  // The data of every log line of the event, in order.
  std::vector<nlohmann::json> LogData(std::string_view event) {
    std::lock_guard<std::mutex> l(log_mu_);
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_)
      if (line["msg"] == event) out.push_back(line["data"]);
    return out;
  }

  Paths paths_;
  std::optional<Store> store_;
  std::mutex bus_, session_, log_mu_;
  std::condition_variable log_cv_;
  std::shared_mutex identity_, state_;
  MessageProfiles profiles_;
  OneSession sessions_;
  ScriptedCodex codex_;
  ScriptedWakeNotificationClient client_;
  TestClaimJournal journal_;
  MemoryPrivateCloudMetadataStore metadata_;
  // Another metadata store for the handlers, set before SetUp (none: metadata_).
  PrivateCloudMetadataStore* cloud_metadata_ = nullptr;
  // Another notification client for the handlers, set before SetUp (none: client_).
  NotificationClient* notifications_ = nullptr;
  // The limit of best-effort reports on tasks of their own, set before SetUp.
  std::chrono::nanoseconds handling_report_limit_ = std::chrono::seconds(10);
  // Another ingest for the handlers, set before SetUp (none: ingest_).
  CloudNotificationIngest* cloud_ingest_ = nullptr;
  // Another session manager for the handlers, set before SetUp (none: sessions_).
  MessageSessionManager* session_manager_ = nullptr;
  FakeIngest ingest_;
  FakeListenRegistry listeners_;
  std::optional<MessageHandlers> handlers_;
  std::vector<std::string> events_;
  std::vector<nlohmann::json> lines_;
  std::shared_ptr<structuredLogger> logger_;
  int cloud_count_ = 0;
  // The recipient profile and bot id of the next InsertCloud.
  std::string cloud_profile_ = "acme.beta";
  std::string cloud_bot_id_ = "bot_beta";
};

}  // namespace pellmorbus::testing
