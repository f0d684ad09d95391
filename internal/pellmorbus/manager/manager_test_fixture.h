// A daemon with the session manager wired in as bus run wires it: the
// message handlers, an in-memory claim journal and metadata store, a
// scripted notification client, and the fixture agents alpha (unmanaged)
// and beta (managed) loaded.
#pragma once

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/sqlite.h"
#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/messages/repair.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/notify/metadata_test_fixture.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/fake_notification_client.h"
#include "internal/testing/fake_session_controller.h"
#include "internal/testing/profile_fixture.h"

namespace pellmorbus::testing {

class ManagerDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    alpha_ = FixtureAgent{.handle = "acme.alpha", .bot_name = "alpha"};
    beta_ = FixtureAgent{.handle = "acme.beta", .bot_name = "beta", .managed_session = true};
    ASSERT_FALSE(WriteFixtureAgents(paths_, {alpha_, beta_}));
    journal_ = std::make_shared<MemoryClaimOperationJournal>();
    metadata_ = std::make_shared<MemoryPrivateCloudMetadataStore>();
    client_ = std::make_shared<ScriptedNotificationClient>();
  }
  // The session manager's timings go back to what they were before the
  // test changed any.
  void TearDown() override {
    // The daemon's threads read the timings until it has closed.
    DaemonTest::TearDown();
    sessionManagerTimings() = savedTimings_;
  }

  // Starts the daemon; the manager serves it once it is up.
  void StartManaged() {
    DaemonOptions o = Options();
    o.NotificationClient = client_;
    if (now_) o.Now = now_;
    if (tmux_) o.Tmux = tmux_;
    if (zelk_) o.Zelk = zelk_;
    if (dockerHost_) o.Docker = dockerHost_;
    MessageServices services;
    services.claim_journal = journal_;
    services.cloud_metadata = metadata_;
    manager_ = InstallSessionManager(o.Hooks, paths_, services);
    RepairServices repair;
    repair.liveness = SessionManagerLiveness(manager_);
    InstallRepairHooks(o.Hooks, std::move(repair));
    InstallMessageHooks(o.Hooks, services);
    InstallPrincipalReloadSweep(o.Hooks, manager_);
    if (configure_) configure_(o);
    daemon_ = Start(std::move(o));
    ASSERT_TRUE(daemon_);
    ASSERT_EQ(manager_->daemon(), daemon_.get());
  }

  // Starts the daemon with the scripted host as its tmux and zelk.
  void StartOnScriptedHost() {
    host_ = std::make_shared<ScriptedSessionController>();
    tmux_ = host_;
    zelk_ = host_;
    StartManaged();
  }
  // Starts the daemon with the scripted host as its tmux and its Docker
  // controller.
  void StartOnScriptedDockerHost() {
    host_ = std::make_shared<ScriptedSessionController>();
    tmux_ = host_;
    dockerHost_ = host_;
    StartManaged();
  }

  // A session record of beta (with its capability file) named after its id.
  SessionRecord WriteSession(const std::string& id, const std::string& created, const std::string& state = "alive",
                             const std::string& host = "tmux") {
    auto s = WriteFixtureSession(paths_, beta_, id, "gen_0123456789abcdef");
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return {};
    SessionRecord r = s->record;
    r.SessionName = "pellmor-beta-" + id.substr(id.size() - 12);
    r.CreatedAt = created;
    r.State = state;
    if (host == "zelk") r = OnZelk(r);
    r.Host = host;
    EXPECT_FALSE(WriteSessionRecord(paths_, r));
    return r;
  }

  // A local message from alpha to beta; its id.
  std::string SendLocal(const std::string& body = "hi") {
    auto r = Call("messages.send", {{"from_bot", "alpha"}, {"to", {"beta"}}, {"body", {{"format", "markdown"}, {"content", body}}}}, Owner());
    EXPECT_TRUE(r.OK) << (r.Error ? r.Error->Message : "");
    return r.OK ? ResultOf(r)["messages"][0]["id"].get<std::string>() : "";
  }

  // The same message stored without being handed to a session (no
  // dispatch, so no launch); its id.
  std::string StoreLocal(const std::string& body = "hi") {
    LocalMessageInput in;
    in.from_profile = alpha_.handle;
    in.from_bot_agent_id = alpha_.BotAgentID();
    in.recipients = {{beta_.handle, "beta", beta_.bot_id, beta_.BotAgentID()}};
    in.body_content = body;
    auto stored = daemon_->store().InsertLocalMessages(base::Background(), in);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().Message());
    return stored && !stored->messages.empty() ? stored->messages[0].id : "";
  }

  // A cloud message for beta whose lease runs for lease; with metadata its
  // claim is known to the client. Its id.
  std::string InsertCloud(bool metadata = true, std::chrono::seconds lease = std::chrono::seconds(600)) {
    auto id = GenerateLocalID("msg", 0);
    EXPECT_TRUE(id.has_value());
    int n = ++cloudCount_;
    CloudMessageInput in = DocMention(*id, beta_.handle, "beta");
    in.bot_id = beta_.bot_id;  // as intake stores the recipient's identity
    in.bot_agent_id = beta_.BotAgentID();
    in.notification_id = "ntf_" + std::to_string(n);
    in.lease_expires_at = BusTime(base::Now() + lease);
    auto stored = daemon_->store().InsertCloudNotificationMessage(base::Background(), in);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().Message());
    if (metadata) {
      PrivateCloudMessageMetadata m{
          .Profile = beta_.handle, .LocalMessageID = *id, .NotificationID = in.notification_id, .ClaimID = ClaimOf(n)};
      m.BaseURL = beta_.base_url;  // the origin of the profile it came from
      EXPECT_FALSE(metadata_->Write(CompleteCloudMetadata(m)));
      client_->AddClaim(ClaimOf(n), in.notification_id);
    }
    return *id;
  }
  static std::string ClaimOf(int n) { return "clm_" + std::to_string(n); }

  // Claims a message of beta under the holder of the session (id,
  // generation). Without the session fields (recordSession) the store lets
  // one holder keep several claims, as a session can after a relaunch.
  void Claim(const std::string& id, const std::string& session, const std::string& generation,
             bool recordSession = false) {
    ClaimRequest c;
    c.profile = beta_.handle;
    c.message_id = id;
    c.claim_holder = sessionClaimHolder(session, generation);
    if (recordSession) {
      c.session_id = session;
      c.session_generation = generation;
      c.session_scope_type = "profile";
      c.session_scope_id = beta_.handle;
    }
    auto claimed = daemon_->store().ClaimMessage(base::Background(), c);
    ASSERT_TRUE(claimed.has_value()) << id << ": " << claimed.error().Message();
  }

  // The record moved to a zelk host, with what a zelk record must carry.
  SessionRecord OnZelk(SessionRecord r) {
    r.Host = "zelk";
    r.PaneTarget.clear();  // a zelk pane is its control socket
    r.RuntimeSessionRef = "0b6f3c2e-8f7a-4c1d-9e2b-3a4d5e6f7a8b";
    r.OutputLogPath = paths_.Bus + "/runtime-logs/" + r.SessionID + ".log";
    return r;
  }

  // A Docker record of beta under claim, created at second `sequence` of
  // 2031 with that creation sequence.
  SessionRecord Docker(const std::string& id, uint64_t sequence, const std::string& state,
                       const PrincipalBindingClaim& claim) {
    SessionRecord r = WriteSession(id, "2031-01-01T00:00:0" + std::to_string(sequence) + "Z", state);
    r.Host = "docker";
    r.SyncBinding = claim;
    r.CreationSequence = sequence;
    EXPECT_FALSE(WriteSessionRecord(paths_, r));
    return r;
  }

  // The auth of a session-mode request of s, with the capability its file
  // holds.
  static SocketAuth AuthFromCapabilityFile(const SessionRecord& s) {
    std::ifstream capFile(s.CapabilityFile);
    std::string cap;
    std::getline(capFile, cap);
    return FixtureSession{s, cap}.Auth();
  }

  // The record file as written (decoded without the reader's checks).
  SessionRecord Stored(const std::string& sessionID) {
    std::ifstream f(paths_.Sessions + "/" + sessionID + ".json");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto r = DecodeSessionRecord(text);
    EXPECT_TRUE(r.has_value()) << sessionID;
    return r ? *r : SessionRecord{};
  }

  // The scripted host's calls that start with prefix, in order.
  std::vector<std::string> CallsStartingWith(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& c : host_->Calls()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  MessageEnvelope Message(const std::string& id) {
    auto m = daemon_->store().GetMessage(base::Background(), beta_.handle, id);
    EXPECT_TRUE(m.has_value()) << id;
    return m ? *m : MessageEnvelope{};
  }

  // Runs one statement on a second connection to the store file.
  void Exec(const std::string& sql, base::sqlite::Args args) {
    auto db = base::sqlite::Database::Open(paths_.History, {});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    auto done = db->Exec(sql, args);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  FixtureAgent alpha_, beta_;
  std::shared_ptr<MemoryClaimOperationJournal> journal_;
  std::shared_ptr<MemoryPrivateCloudMetadataStore> metadata_;
  std::shared_ptr<ScriptedNotificationClient> client_;
  // The daemon's tmux, zelk and Docker controllers when set before
  // StartManaged.
  std::shared_ptr<TmuxController> tmux_, zelk_, dockerHost_;
  std::shared_ptr<ScriptedSessionController> host_;  // StartOnScriptedHost
  // Changes the options last, before the daemon starts.
  std::function<void(DaemonOptions&)> configure_;
  Clock now_;  // the daemon's clock when set before StartManaged
  std::shared_ptr<SessionManager> manager_;
  std::shared_ptr<Daemon> daemon_;
  int cloudCount_ = 0;
  SessionManagerTimings savedTimings_ = sessionManagerTimings();
};

}  // namespace pellmorbus::testing
