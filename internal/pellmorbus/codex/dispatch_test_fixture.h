// Native delivery against the fake Codex app-server (through the fake
// `codex` proxy) and a scripted notification client: a bound agent, its
// pinned fake Codex with one thread, and mentions stored as cloud messages
// with their private metadata.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/sqlite.h"
#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/codex/delivery_test_fixture.h"
#include "internal/pellmorbus/messages/cloud_test_fixture.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/notify/metadata_lease.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/fake_codex_app_server.h"
#include "internal/testing/fake_notification_client.h"

namespace pellmorbus::testing {

// A test stores a mention with StoreMention, scripts the lease renewal with RenewAs, runs
// Dispatch, then reads the outcome from the store (Attempt, NewestAttemptOf, AttemptCounts) or
// from the fake server (TurnStarts).
class CodexDispatchTest : public CodexDeliveryTest {
 protected:
  // More of the daemon's composition, before it starts.
  virtual void Compose(DaemonOptions&, MessageServices&) {}

  // The steps depend on each other: the server is started on the home the pinned binding names,
  // and the endpoint can be probed only once that server and the daemon's delivery are set up.
  void SetUp() override {
    CodexDeliveryTest::SetUp();
    binding_ = BindingOf(beta_);
    PinToFakeCodex(binding_, "cx");
    ASSERT_FALSE(server_.Start(binding_.CodexHome));
    server_.AddThread({.ID = kCodexTestThread});
    codex_->Version = "1.2.3";
    codex_->GenerationRoot = P("generations");
    StartWith({beta_}, [&](DaemonOptions& o, MessageServices& services) {
      o.NotificationClient = client_;
      o.CodexAppServerClient = codex_;
      services.claim_journal = std::make_shared<FileClaimOperationJournal>(paths_);
      services.cloud_metadata = std::make_shared<FilePrivateCloudMetadataStore>(paths_);
      // Runs last, so a derived fixture can replace the client, the journal or the metadata store
      // chosen above.
      Compose(o, services);
    });
    // An empty Error means success, so the executable check passes for whatever binding it is
    // given.
    delivery_->trustHooks().boundPellmorExecutableValidator = [](const CodexListenBinding&) { return base::Error(); };
    delivery_->codexClient = codex_;
    delivery_->cloudMetadata = std::make_shared<FilePrivateCloudMetadataStore>(paths_);
    // The endpoint is filled in before PutBinding, so the stored row that Dispatch reads back
    // already carries it.
    auto endpoint = codex_->ProbeEndpointAtGeneration(base::Background(), binding_.CodexHome, binding_.CodexPath,
                                                      binding_.CodexGeneration);
    ASSERT_TRUE(endpoint) << endpoint.error().Message();
    binding_.Endpoint = *endpoint;
    PutBinding(binding_);
  }

  // A mention of the bound agent stored as a cloud message with its
  // metadata; answers the local id.
  std::string StoreMention(const std::string& claim, const std::string& ntf,
                           const std::function<void(CloudNotificationLease&)>& edit = nullptr) {
    CloudNotificationLease lease = MentionLease(claim, ntf);
    lease.Notification.RecipientHandle = beta_.handle;
    // The edit comes after the recipient handle is set and before the message is built, so it can
    // override the handle, and both the stored message and the later renewal carry its changes.
    if (edit) edit(lease);
    client_->AddClaim(claim, ntf);
    auto id = GenerateLocalID("msg", 0);
    EXPECT_TRUE(id);
    BotRegistryEntry bot;
    bot.Name = "beta";
    bot.Handle = beta_.handle;
    AgentProfile agent{.Handle = beta_.handle, .AgentSecret = beta_.Secret(), .BaseURL = beta_.base_url};
    auto built = CloudMessageFromLease(*id, beta_.handle, base::Now(), bot, agent, lease);
    EXPECT_TRUE(built) << built.error().Message();
    // The method returns a value, so ASSERT macros cannot be used here; a failed build is reported
    // above and leaves before the result is dereferenced.
    if (!built) return "";
    // Metadata goes to disk before the row is inserted, so the store does not show a message whose
    // metadata is still to be written.
    EXPECT_FALSE(WritePrivateCloudMessageMetadata(paths_, built->metadata));
    auto stored = daemon_->store().InsertCloudNotificationMessage(base::Background(), built->message);
    EXPECT_TRUE(stored) << stored.error().Message();
    // Keyed by claim: storing the same claim again replaces the lease, and RenewAs throws for a
    // claim that was not stored.
    leases_[claim] = lease;
    return *id;
  }
  // The renewal answers the lease as stored.
  void RenewAs(const std::string& claim) { client_->ScriptRenew(leases_.at(claim)); }

  // Uses the binding as the store holds it now, not the copy in binding_; the fallback only keeps
  // the call going after the expectation has failed.
  CodexListenDelivery::QueueHeadDispatch Dispatch() {
    auto b = Stored(beta_.handle);
    EXPECT_TRUE(b);
    return delivery_->dispatchCodexListenQueueHead(base::Background(), b.value_or(binding_));
  }
  // A store failure and an unknown id both come back as nullopt, but only the store failure fails
  // the test.
  std::optional<CodexListenAttempt> Attempt(const std::string& id) {
    auto a = daemon_->store().CodexListenAttemptByID(base::Background(), id);
    EXPECT_TRUE(a);
    return a ? *a : std::nullopt;
  }
  // The phase and evidence of the message's newest attempt.
  // The first row of a query on a second connection to the store file, its
  // columns as text (empty when there is no row).
  std::vector<std::string> StoredRow(const std::string& sql, const std::string& arg = "") {
    auto db = base::sqlite::Database::Open(paths_.History);
    EXPECT_TRUE(db);
    if (!db) return {};
    // An empty arg means the query has no parameter, so an empty string cannot be bound through
    // this helper.
    auto st = arg.empty() ? db->Query(sql) : db->Query(sql, {arg});
    EXPECT_TRUE(st) << sql;
    if (!st) return {};
    auto row = st->Step();
    if (!row || !*row) return {};
    std::vector<std::string> out;
    for (int i = 0; i < st->ColumnCount(); ++i) out.push_back(st->Text(i));
    return out;
  }
  // The highest rowid counts as newest; a message without attempts gives two empty strings.
  std::pair<std::string, std::string> NewestAttemptOf(const std::string& message_id) {
    auto row = StoredRow(
        "SELECT phase, evidence_code FROM codex_listen_attempts WHERE message_id = ? ORDER BY rowid DESC LIMIT 1",
        message_id);
    if (row.size() < 2) return {"", ""};
    return {row[0], row[1]};
  }
  // One string checks three counts at once. Two attempts that share a client id and a delivery
  // number read "2 attempts, 1 client ids, 1 delivery number"; with no attempts the aggregate
  // still yields a row, so the text starts with "0 attempts".
  std::string AttemptCounts(const std::string& message_id) {
    auto row = StoredRow(
        "SELECT COUNT(*), COUNT(DISTINCT client_user_message_id), COUNT(DISTINCT delivery_attempt) "
        "FROM codex_listen_attempts WHERE message_id = ?",
        message_id);
    if (row.size() < 3) return "";
    return row[0] + " attempts, " + row[1] + " client ids, " + row[2] + " delivery number";
  }
  size_t TurnStarts() {
    size_t n = 0;
    for (const auto& m : server_.Methods()) n += m == "turn/start";
    return n;
  }

  FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta"};
  FakeCodexAppServer server_;
  // Shared by the daemon's options and delivery_, so a change a test makes to it reaches both.
  std::shared_ptr<ExecCodexAppServerClient> codex_ = std::make_shared<ExecCodexAppServerClient>();
  std::shared_ptr<ScriptedWakeNotificationClient> client_ = std::make_shared<ScriptedWakeNotificationClient>();
  std::map<std::string, CloudNotificationLease> leases_;
  // SetUp's copy; it does not follow later changes to the stored row.
  CodexListenBinding binding_;
};

}  // namespace pellmorbus::testing
