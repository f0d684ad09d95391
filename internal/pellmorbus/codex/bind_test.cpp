// Bind, status, stop and abandon of native Codex bindings through the
// daemon's socket: the fake Codex app-server behind the fake `codex` proxy,
// and the real notification client against the fake service.
#include "internal/pellmorbus/codex/bind.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/sys.h"
#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/codex/delivery_test_fixture.h"
#include "internal/pellmorbus/messages/cloud_ingest.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/fake_codex_app_server.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_notify.h"

namespace pellmorbus::testing {
namespace {

using nlohmann::json;

// Contains hex letters, so the upper-case bind below really sends a different spelling of the same
// id.
constexpr const char* kThread = "0190b6f8-7c1d-7a2e-9f00-0000000000b1";

// nlohmann::json keeps object keys sorted by default, so expected lists must be written in
// alphabetical order.
std::vector<std::string> Keys(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Runs two agents, alpha and beta, against one fake service and one fake app-server that holds a
// single eligible thread. Binds go through Bind with a profile-scoped owner, the other verbs
// through Lookup; Stored and Cursors then show what really reached the store and the service.
class CodexBindTest : public CodexDeliveryTest {
 protected:
  void SetUp() override {
    CodexDeliveryTest::SetUp();
    svc_ = FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    // The secret and origin are set before the daemon starts with these agents, and the service
    // learns the same secret, so the real notification client is accepted.
    for (FixtureAgent* a : {&alpha_, &beta_}) {
      a->secret = "as_" + a->bot_name + "_secret";
      a->base_url = svc_->BaseURL();
      svc_->Notifications().AddAgent(a->handle, "agt_" + a->bot_name, a->secret);
    }
    codexHome_ = P("cx");
    ASSERT_FALSE(base::MkdirAll(codexHome_, 0700));
    // The fake executable and the running app-server must both exist before the first bind, which
    // pins the one and probes the other.
    ASSERT_TRUE(InstallFakeCodex(codexHome_, "1.0.0"));
    ASSERT_FALSE(server_.Start(codexHome_));
    server_.AddThread(Thread(kThread));
    codex_->Version = "1.2.3";
    codex_->GenerationRoot = P("generations");
    // The delivery and the daemon options below receive the same client and ingest objects;
    // separate instances would let the two sides work with different settings.
    delivery_->codexClient = codex_;
    delivery_->cloudIngest = ingest_;
    // Points the helper lookup at the fake runtime program instead of whatever executable hosts
    // the tests.
    delivery_->trustHooks().pellmorExecutablePath = [] { return base::Result<std::string>(FakeRuntimeProgram()); };
    StartWith({alpha_, beta_}, [&](DaemonOptions& o, MessageServices& services) {
      o.NotificationClient = NewVersionedHTTPNotificationClient("1.2.3-test");
      o.CodexAppServerClient = codex_;
      services.claim_journal = std::make_shared<FileClaimOperationJournal>(paths_);
      services.cloud_metadata = std::make_shared<FilePrivateCloudMetadataStore>(paths_);
      services.cloud_ingest = ingest_;
    });
  }

  // With its defaults this thread passes every eligibility check, so a refusal case has to spoil
  // just one property.
  static FakeCodexThread Thread(const std::string& id) {
    return FakeCodexThread{.ID = id, .Path = "/work/.codex/sessions/" + id + ".jsonl"};
  }
  // Bind compares the profile in the owner auth with the one in the request; plain Owner() carries
  // none and is refused with FORBIDDEN.
  SocketAuth OwnerOf(const std::string& profile) {
    SocketAuth a = Owner();
    a.Profile = profile;
    a.profilePresent = true;
    return a;
  }
  SocketResponse Bind(const FixtureAgent& a, const std::string& thread = kThread) {
    return Call("listen.codex.bind", json{{"profile", a.handle}, {"thread", thread}, {"codex_home", codexHome_}},
                OwnerOf(a.handle));
  }
  // These verbs address a binding by its thread, so the auth names no profile.
  SocketResponse Lookup(const std::string& verb, json params = json::object(), const std::string& thread = kThread) {
    params["thread"] = thread;
    return Call("listen.codex." + verb, params, Owner());
  }
  // A failed call is recorded without ending the test; the null json returned makes the caller's
  // comparisons fail instead of crashing.
  json Status(json params = json::object()) {
    SocketResponse r = Lookup("status", std::move(params));
    EXPECT_TRUE(r.OK) << (r.Error ? r.Error->Code + ": " + r.Error->Message : "");
    return r.OK ? ResultOf(r) : json();
  }
  // Binds alpha and answers the public binding.
  json Armed() {
    SocketResponse r = Bind(alpha_);
    EXPECT_TRUE(r.OK) << (r.Error ? r.Error->Code + ": " + r.Error->Message : "");
    return r.OK ? ResultOf(r)["binding"] : json();
  }
  // Earlier cursors stay in the list after a re-arm, so the count tells how many cutoffs were
  // taken in total.
  size_t Cursors(const FixtureAgent& a) { return svc_->Notifications().Cursors(a.handle).size(); }
  // An attempt in flight on alpha's binding.
  CodexListenAttempt PutAttempt() {
    // The attempt goes straight into the store, bypassing delivery, so the test can hold work in
    // flight without a message being sent to the app-server.
    auto b = Stored(alpha_.handle);
    EXPECT_TRUE(b);
    CodexListenAttempt a = CodexTestAttempt(*b, "op_status000000000000000001", "msg_status");
    base::Error err = daemon_->store().PutCodexListenAttempt(base::Background(), *b, a);
    EXPECT_FALSE(err) << err.Message();
    return a;
  }
  // Success reads as "OK", so a call that should have been refused shows up plainly in the failed
  // comparison.
  static std::string CodeOf(const SocketResponse& r) { return r.Error ? r.Error->Code : "OK"; }

  FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
  FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta"};
  std::unique_ptr<FakeService> svc_;
  std::string codexHome_;
  FakeCodexAppServer server_;
  // Shared ownership, because the delivery and the daemon options keep this client as well.
  std::shared_ptr<ExecCodexAppServerClient> codex_ = std::make_shared<ExecCodexAppServerClient>();
  std::shared_ptr<HandlersCloudIngest> ingest_ = std::make_shared<HandlersCloudIngest>();
};

// Three binds of one thread: the first writes, the second must change nothing, and the third must
// replace the generation because the pinned executable differs.
TEST_F(CodexBindTest, BindArmsOnceAndReArmsAfterACodexUpdate) {
  SocketResponse first = Bind(alpha_);
  ASSERT_TRUE(first.OK) << first.Error->Code << ": " << first.Error->Message;
  json result = ResultOf(first);
  EXPECT_EQ(result["status"], "armed");
  EXPECT_EQ(result["armed"], true);
  json view = result["binding"];
  // The list is exact, so a stored field such as the credential reference or the cutoff id would
  // fail the test if it appeared in the public view.
  EXPECT_EQ(Keys(view), (std::vector<std::string>{"app_server_user_agent", "binding_id", "created_at", "generation",
                                                  "notification_cutoff_at", "origin", "pellmor_home", "profile",
                                                  "state", "thread_id", "updated_at"}));
  EXPECT_TRUE(view["binding_id"].get<std::string>().starts_with("sess_")) << view;
  EXPECT_TRUE(view["generation"].get<std::string>().starts_with("gen_")) << view;
  EXPECT_EQ(view["state"], "active");
  EXPECT_EQ(view["profile"], alpha_.handle);
  EXPECT_EQ(view["origin"], svc_->BaseURL());
  EXPECT_EQ(view["pellmor_home"], paths_.Home);

  // The cutoff is the service's cursor, activated.
  auto cursors = svc_->Notifications().Cursors(alpha_.handle);
  // Each entry pairs the cursor id with whether it was activated; a cursor created but left
  // inactive would fail the next check.
  ASSERT_EQ(cursors.size(), 1u);
  EXPECT_TRUE(cursors[0].second);
  auto stored = Stored(alpha_.handle);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->NotificationCutoffID, cursors[0].first);
  // The binding records the path of the agent's profile file, which later steps read again, and
  // not the secret itself.
  EXPECT_EQ(stored->CredentialRef, ProfilePath(alpha_));

  // Again, the thread id in upper case: the same binding, nothing written,
  // no new cursor.
  std::string upper = kThread;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  SocketResponse again = Bind(alpha_, upper);
  ASSERT_TRUE(again.OK) << again.Error->Message;
  EXPECT_EQ(ResultOf(again)["binding"], view);
  EXPECT_EQ(Cursors(alpha_), 1u);
  // An equal update time is the evidence that the second bind skipped the write; an equal view
  // alone could also come from rewriting the same values.
  EXPECT_EQ(Stored(alpha_.handle)->UpdatedAt, stored->UpdatedAt);

  // A Codex update: the same binding id, a new generation, a new cursor.
  ASSERT_TRUE(InstallFakeCodex(codexHome_, "2.0.0"));
  // Thread, profile and home are unchanged, so the new executable is the sole reason for this bind
  // to write.
  SocketResponse rearmed = Bind(alpha_);
  ASSERT_TRUE(rearmed.OK) << rearmed.Error->Message;
  json next = ResultOf(rearmed)["binding"];
  EXPECT_EQ(next["binding_id"], view["binding_id"]);
  EXPECT_NE(next["generation"], view["generation"]);
  EXPECT_EQ(Cursors(alpha_), 2u);
  // The service lists cursors in the order they were made, so index 1 is the one from the re-arm.
  EXPECT_EQ(Stored(alpha_.handle)->NotificationCutoffID, svc_->Notifications().Cursors(alpha_.handle)[1].first);
}

// Alpha holds kThread throughout and each case tries to bind beta, which therefore must end with
// no binding at all.
TEST_F(CodexBindTest, BindRefusals) {
  ASSERT_TRUE(Bind(alpha_).OK);
  struct Case {
    std::string name;
    // Receives the id chosen for the case and prepares the app-server or daemon state before the
    // bind; an empty body leaves the id unknown to the app-server, unless it is alpha's thread.
    std::function<void(const std::string& thread)> arrange;
    std::string code;
    std::string message;
    bool retryable = false;
    bool ownerWithoutProfile = false;
  };
  // A thread of the case's id, edited.
  auto thread = [&](std::function<void(FakeCodexThread&)> edit) {
    // The edit is captured by value because the returned function runs later, in the loop, when
    // the parameter of this outer lambda no longer exists.
    return [this, edit](const std::string& t) {
      FakeCodexThread th = Thread(t);
      edit(th);
      server_.AddThread(th);
    };
  };
  const std::string ineligible = "Codex thread must be a loaded, persisted root thread that accepts direct input";
  // The lifecycle drain must stay last: nothing in the loop lifts it, so a case placed after it
  // would meet the drain as well.
  const std::vector<Case> cases = {
      {"a second profile on a bound thread", [&](const std::string&) {}, "THREAD_BUSY",
       "Codex thread is already bound to another Pellmor handle"},
      {"a thread that is not loaded", thread([](FakeCodexThread& t) { t.Statuses = {"notLoaded"}; }),
       "THREAD_INELIGIBLE", ineligible},
      {"a sub-agent thread", thread([](FakeCodexThread& t) { t.ParentThreadID = kThread; }), "THREAD_INELIGIBLE",
       ineligible},
      {"an ephemeral thread", thread([](FakeCodexThread& t) { t.Ephemeral = true; }), "THREAD_INELIGIBLE",
       ineligible},
      {"an unknown thread", [&](const std::string&) {}, "THREAD_NOT_FOUND",
       "Codex thread is not loaded; resume it and run $listen again"},
      {"an app-server without the pid backend",
       [&](const std::string& t) {
         // The thread itself is eligible here, so the refusal can come only from the backend named
         // in the daemon's version report.
         server_.AddThread(Thread(t));
         ASSERT_FALSE(WriteFakeCodexDaemonVersion(
             codexHome_, {.JSON = R"({"status":"running","backend":"launchd","socketPath":")" + server_.ControlPath() +
                                  R"("})"}));
       },
       "THREAD_INELIGIBLE",
       "Codex thread must be attached to the native shared app-server daemon; compatible externally owned "
       "app-servers are not eligible"},
      {"owner auth without a profile", [&](const std::string& t) { server_.AddThread(Thread(t)); }, "FORBIDDEN",
       "owner profile does not match Codex listen profile", false, true},
      {"a lifecycle drain",
       [&](const std::string& t) {
         // Again an eligible thread, so that the drain alone explains the refusal. It is the one
         // retryable case, since a drain is expected to pass.
         server_.AddThread(Thread(t));
         ASSERT_TRUE(Call("listen.codex.drain", json::object(), Owner()).OK);
       },
       "UPSTREAM_ERROR", "native Codex listener is fail-closed pending durable state reconciliation", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The busy case reuses alpha's thread and does not advance n; the others get fresh ids ending
    // in 100, 101 and so on. One digit is appended, so more than ten fresh ids would make the last
    // group longer than a UUID allows.
    const std::string id =
        c.code == "THREAD_BUSY" ? kThread : "0190b6f8-7c1d-7a2e-9f00-00000000010" + std::to_string(n++);
    c.arrange(id);
    json params = {{"profile", beta_.handle}, {"thread", id}, {"codex_home", codexHome_}};
    SocketResponse r = Call("listen.codex.bind", params, c.ownerWithoutProfile ? Owner() : OwnerOf(beta_.handle));
    ASSERT_FALSE(r.OK);
    EXPECT_EQ(r.Error->Code, c.code);
    EXPECT_EQ(r.Error->Message, c.message);
    EXPECT_EQ(r.Error->Retryable, c.retryable);
    (void)WriteFakeCodexDaemonVersion(codexHome_, {});
  }
  // Nothing was written for beta, and no cursor was made for it.
  EXPECT_FALSE(Stored(beta_.handle));
  // A cutoff cursor would show here if a refusal came too late, after bind had already started to
  // change the service's state.
  EXPECT_EQ(Cursors(beta_), 0u);
}

// One binding is walked through its states in sequence. Each step builds on what the previous one
// left in the store, so the blocks cannot be reordered or run alone.
TEST_F(CodexBindTest, StatusReportsTheDerivedStates) {
  // Unbound: exactly two keys.
  EXPECT_EQ(Status(), (json{{"status", "stopped"}, {"live", false}}));

  json view = Armed();
  json armed = Status();
  EXPECT_EQ(armed["status"], "armed");
  EXPECT_EQ(armed["live"], true);
  EXPECT_EQ(armed["binding"], view);
  EXPECT_FALSE(armed.contains("attempt"));

  // No new bind happens here: "busy" is derived from the thread status read live from the
  // app-server.
  server_.ScriptThreadRead({.Status = "active"});
  EXPECT_EQ(Status()["status"], "busy");

  // A caller that names a generation gets an answer for that generation or a refusal, not the
  // state of a newer binding.
  SocketResponse stale = Lookup("status", json{{"generation", "gen_0000000000000000"}});
  EXPECT_EQ(CodeOf(stale), "GENERATION_MISMATCH");

  // The control socket made anew: the endpoint changed, and the binding is
  // fenced.
  ASSERT_FALSE(server_.RecreateSocket());
  // This status call is not a pure read: it notices the changed endpoint and stores the fence,
  // which the last call of this block then finds already in place.
  json moved = Status();
  EXPECT_EQ(moved["status"], "restart_required");
  EXPECT_EQ(moved["live"], false);
  EXPECT_EQ(moved["binding"]["state"], "restart_required");
  EXPECT_EQ(moved["binding"]["last_error_code"], "RESTART_REQUIRED");
  EXPECT_EQ(Stored(alpha_.handle)->State, "restart_required");
  EXPECT_EQ(Status()["status"], "restart_required");

  // Re-armed, with work in flight.
  view = Armed();
  // The view was refreshed just above because re-arming issues a new generation, and stop and
  // abandon below are checked against it.
  CodexListenAttempt attempt = PutAttempt();
  // Work in flight takes the place of "armed" in the status while the binding stays live.
  json inFlight = Status();
  EXPECT_EQ(inFlight["status"], "in_flight");
  EXPECT_EQ(inFlight["live"], true);
  EXPECT_EQ(inFlight["attempt"]["attempt_id"], attempt.AttemptID);
  EXPECT_EQ(inFlight["attempt"]["message_id"], "msg_status");
  EXPECT_EQ(inFlight["attempt"]["phase"], "pre_accept");

  // Stop refuses while content may be held; abandon settles it for good.
  EXPECT_EQ(CodeOf(Lookup("stop", json{{"generation", view["generation"]}})), "IN_FLIGHT");
  // The generation is right and only the attempt id is wrong; the refusal uses the same code for
  // both mismatches.
  EXPECT_EQ(CodeOf(Lookup("abandon", json{{"generation", view["generation"]}, {"attempt_id", "op_other00000000000000001"}})),
            "GENERATION_MISMATCH");
  SocketResponse abandoned =
      Lookup("abandon", json{{"generation", view["generation"]}, {"attempt_id", attempt.AttemptID}});
  ASSERT_TRUE(abandoned.OK) << abandoned.Error->Message;
  EXPECT_EQ(ResultOf(abandoned), (json{{"status", "stopped"},
                                       {"abandoned", true},
                                       {"attempt_id", attempt.AttemptID},
                                       {"message_id", "msg_status"}}));
  json afterAbandon = Status();
  EXPECT_EQ(afterAbandon["status"], "stopped");
  EXPECT_EQ(afterAbandon["binding"]["last_error_code"], "ABANDONED");
  // Suppression is looked up by binding id and message id, without a generation. Since a re-arm
  // keeps the binding id, the abandoned message stays suppressed afterwards.
  auto suppressed = daemon_->store().CodexListenMessageTerminallySuppressed(
      base::Background(), view["binding_id"].get<std::string>(), "msg_status");
  ASSERT_TRUE(suppressed);
  EXPECT_TRUE(*suppressed);

  // Re-armed, then the app-server down: stale, not fenced.
  view = Armed();
  server_.Stop();
  // The generation matches, so the call gets past that check and reports the failed probe.
  json down = Status(json{{"generation", view["generation"]}});
  EXPECT_EQ(down["status"], "stale");
  EXPECT_EQ(down["live"], false);
  EXPECT_EQ(down["probe_error"], "CODEX_UNAVAILABLE");
  // An unreachable app-server does not prove that anything pinned has changed, so the binding must
  // stay active and be usable once the server returns.
  EXPECT_EQ(Stored(alpha_.handle)->State, "active");

  // The credential file removed: needs_attention, fenced, and the same
  // again from the stored state.
  ASSERT_FALSE(base::Remove(ProfilePath(alpha_)));
  // The app-server is still down, yet the answer is no longer "stale": a missing credential
  // outranks a failed probe.
  json gone = Status();
  EXPECT_EQ(gone["status"], "needs_attention");
  EXPECT_EQ(gone["binding"]["state"], "error");
  EXPECT_EQ(gone["binding"]["last_error_code"], "CREDENTIAL_INVALID");
  EXPECT_EQ(Stored(alpha_.handle)->LastErrorCode, "CREDENTIAL_INVALID");
  EXPECT_EQ(Status()["status"], "needs_attention");

  // A current attempt without its record.
  const std::string lost = "op_missing00000000000000001";
  // The update needs no WHERE clause because alpha's binding is the only row. It leaves the
  // binding pointing at an attempt that has no record.
  ExecSQL("UPDATE codex_listen_bindings SET current_attempt_id = '" + lost + "'");
  EXPECT_EQ(Status()["attempt"], (json{{"attempt_id", lost}, {"metadata_missing", true}}));
  // Both ids match the binding this time, so the refusal is CONFLICT rather than a mismatch:
  // without the record, abandon cannot tell which message to settle.
  SocketResponse unknown = Lookup("abandon", json{{"generation", view["generation"]}, {"attempt_id", lost}});
  EXPECT_EQ(CodeOf(unknown), "CONFLICT");
  EXPECT_EQ(unknown.Error ? unknown.Error->Message : "", "Codex listen attempt metadata changed");
}

TEST_F(CodexBindTest, StopAndTheDrainingAdvice) {
  // Stopping a thread that has no binding succeeds with "missing" set, and the generation then has
  // nothing to be compared with.
  SocketResponse missing = Lookup("stop", json{{"generation", "gen_0000000000000000"}});
  ASSERT_TRUE(missing.OK);
  EXPECT_EQ(ResultOf(missing), (json{{"status", "stopped"}, {"stopped", false}, {"missing", true}}));

  json view = Armed();
  // Guards a newer binding against a stop meant for an older one.
  EXPECT_EQ(CodeOf(Lookup("stop", json{{"generation", "gen_0000000000000000"}})), "GENERATION_MISMATCH");
  SocketResponse stopped = Lookup("stop", json{{"generation", view["generation"]}});
  ASSERT_TRUE(stopped.OK) << stopped.Error->Message;
  EXPECT_EQ(ResultOf(stopped)["stopped"], true);
  EXPECT_EQ(ResultOf(stopped)["binding"]["state"], "stopped");
  EXPECT_EQ(Stored(alpha_.handle)->State, "stopped");
  EXPECT_EQ(Status()["status"], "stopped");
  // Stopping a stopped binding of that generation is fine.
  EXPECT_TRUE(Lookup("stop", json{{"generation", view["generation"]}}).OK);

  // While drained, with and without a binding, the generation unchecked.
  ASSERT_TRUE(Call("listen.codex.drain", json::object(), Owner()).OK);
  const std::string advice = "A Pellmor lifecycle operation is active; wait for it to finish, then check status again.";
  // This is the generation that stop refused above. The stopped binding is still reported, so the
  // caller can see what the drain concerns.
  json drained = Status(json{{"generation", "gen_0000000000000000"}});
  EXPECT_EQ(drained["status"], "draining");
  EXPECT_EQ(drained["live"], false);
  EXPECT_EQ(drained["binding"]["binding_id"], view["binding_id"]);
  EXPECT_EQ(drained["recovery"], advice);
  EXPECT_EQ(drained["repair_required"], false);
  SocketResponse unbound = Lookup("status", json::object(), "0190b6f8-7c1d-7a2e-9f00-0000000000c1");
  ASSERT_TRUE(unbound.OK);
  // Compared as a whole object, which also proves that no "binding" key appears for an unbound
  // thread.
  EXPECT_EQ(ResultOf(unbound), (json{{"status", "draining"},
                                     {"live", false},
                                     {"repair_required", false},
                                     {"repair_takeover_ready", false},
                                     {"recovery", advice}}));
}

// A drain whose owner is gone can be taken over: the advice names the
// binding's home quoted for a POSIX shell.
TEST_F(CodexBindTest, TheTakeoverAdviceQuotesTheHomeForAShell) {
  // Written directly into the store, since the home under test contains an apostrophe and differs
  // from the one the daemon runs in.
  CodexListenBinding b = BindingOf(alpha_, "sess_q", kCodexTestGeneration, kThread);
  b.PellmorHome = "/srv/it's home";
  PutBinding(b);
  // The owner: a child that lives until its pipe closes.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The daemon's threads are running, so the child may use only async-signal-safe calls: close,
  // read and _exit. It closes its own copy of the write end first; otherwise its read would never
  // see end of file.
  const pid_t owner = ::fork();
  if (owner == 0) {
    char c;
    ::close(pipefd[1]);
    (void)!::read(pipefd[0], &c, 1);
    ::_exit(0);
  }
  ::close(pipefd[0]);
  // The drain has to begin while the child is alive, because its pid is recorded as the owner.
  // Closing the parent's write end afterwards lets the child exit.
  auto lease =
      BeginCodexListenDrainAtPathWithOwnerState(base::Background(), owner, std::chrono::system_clock::now(), paths_);
  ::close(pipefd[1]);
  int status = 0;
  // Reaping makes the pid disappear; an unreaped zombie still answers kill(pid, 0). It comes
  // before the lease assertion, so a failure there leaves no child behind.
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(lease) << lease.error().Message();

  json drained = Status();
  EXPECT_EQ(drained["status"], "draining");
  EXPECT_EQ(drained["repair_takeover_ready"], true);
  EXPECT_EQ(drained["binding"]["binding_id"], "sess_q");
  // A single quote cannot be escaped inside single quotes, so it's becomes 'it'\''s': close the
  // quote, add an escaped apostrophe, open it again.
  const std::string q = R"('/srv/it'\''s home')";
  EXPECT_EQ(drained["recovery"], "The previous lifecycle owner exited before mutation; retry pellmor bus install --home " +
                                     q + " or pellmor upgrade --home " + q + ".");
}

}  // namespace
}  // namespace pellmorbus::testing
