/*
 * Drives the Ferlins setup from its smallest parts up to the whole command. The first suite calls
 * the selector, telemetry and device-code functions directly, with a fake HTTP service behind the
 * last two. FerlinsSetupProgramTest then goes through the complete flow against that fake, with a
 * helper thread playing the owner who approves the code, and reads the result back from the
 * registry, profiles, bindings and telemetry records. FerlinsSetupHomeTest works in process on a
 * temporary home to check registry reconciliation and the handling of failures. Seams replace the
 * poll wait, the reload authorization and the terminal check where real ones would be slow or out
 * of reach.
 */
#include "cmd/pellmor/ferlins_setup/setup.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/shell/ferlins_http.h"
#include "cmd/pellmor/commands/service_program_fixture.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "cmd/pellmor/workers/ferlins_register.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_ferlins.h"
#include "internal/testing/program.h"
#include "internal/testing/stdout_capture.h"
#include "internal/testing/wait.h"
#include "internal/testing/result.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::FakeFerlinsBot;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::ReadFileOrEmpty;
using ::testing::HasSubstr;

TEST(FerlinsSetupPartsTest, SelectorTable) {
  // With no separate owner, the bot text is split at its dot and a leading @ is dropped. With an
  // owner given, the bot text is taken whole, so "x.y" stays a slug that contains a dot.
  struct Case {
    std::string owner, bot, wantOwner, wantSlug, err;
  } cases[] = {
      {"", "docs-team.reviewer", "docs-team", "reviewer", ""},
      {"", "@docs-team.reviewer", "docs-team", "reviewer", ""},
      {"docs-team", "reviewer", "docs-team", "reviewer", ""},
      {"@docs-team", "x.y", "docs-team", "x.y", ""},
      {"", "reviewer", "", "", "owner handle is required; pass --bot <owner.slug> or --owner <handle>"},
      {"ab", "reviewer", "", "", "invalid owner handle"},
      {"", " ", "", "", "--bot is required"},
      {"docs-team", "a b", "", "", "invalid bot slug"},
  };
  for (const auto& c : cases) {
    auto got = ParseFerlinsBotSelector(c.owner, c.bot);
    // A filled err marks a row that must fail, and its message is compared whole, so a change of
    // wording breaks the table.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.bot;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Owner, c.wantOwner);
    EXPECT_EQ(got->Slug, c.wantSlug);
  }
}

TEST(FerlinsSetupPartsTest, TelemetrySummariesCodesAndRecords) {
  // What could identify a person or machine is replaced by a placeholder while the words around it
  // stay readable. Secrets with a known prefix keep it (as_, fla_), so a reader can still tell
  // which kind was there; the bare run of 40 letters becomes [token].
  struct Case {
    std::string text, summary;
  } cases[] = {
      {R"(open C:\Users\user1\Pellmor Docs\notes.md failed: denied)", "open [path] failed: denied"},
      {"copy /tmp/a.txt to /tmp/b.txt", "copy [path] to [path]"},
      {"a/b", "a[path]"},
      {"write /srv/data: denied", "write [path]: denied"},
      {"write /srv/data (read-only)", "write [path])"},
      {"mail bob@example.com token " + std::string(40, 'k'), "mail [email] token [token]"},
      {"see https://svc.example/x?y (now)", "see [url] (now)"},
      {"secret as_abcDEF123 and fla_attempt000001", "secret as_[redacted] and fla_[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FerlinsTelemetryReasonSummaryText(c.text), c.summary) << c.text;
  // 35 times "abcd " is 175 bytes. Five more letters reach the limit of 180 exactly and six pass
  // it; the cut text keeps its first 180 bytes and gains three dots.
  std::string words;
  for (int i = 0; i < 35; ++i) words += "abcd ";
  EXPECT_EQ(FerlinsTelemetryReasonSummaryText(words + "abcde"), words + "abcde");  // 180 bytes: whole
  EXPECT_EQ(FerlinsTelemetryReasonSummaryText(words + "abcdef"), words + "abcde...");  // 181: cut
  // The hash has a fixed length of 24 characters, but an empty reason gives an empty hash, so
  // records without a reason do not all share one value.
  EXPECT_EQ(FerlinsTelemetryReasonHash("x").size(), 24u);
  EXPECT_EQ(FerlinsTelemetryReasonHash(""), "");

  // The failure code is worked out from the error's wording, so rewording a poll or request
  // message can change the code that telemetry reports.
  EXPECT_EQ(FerlinsSetupFailureCode(base::Error::New("Ferlins setup poll failed: HTTP 503")), "poll_http_error");
  EXPECT_EQ(FerlinsTelemetryHTTPStatus("Ferlins setup poll failed: HTTP 503"), 503);
  EXPECT_EQ(FerlinsSetupFailureCode(base::Error::New("Ferlins setup request failed: x (BOT_NOT_FOUND, HTTP 404)")),
            "request_http_error");
  // The status is found both as a bare "HTTP 503" at the end and inside the parentheses after a
  // service code.
  EXPECT_EQ(FerlinsTelemetryHTTPStatus("x (BOT_NOT_FOUND, HTTP 404)"), 404);
  // This text also speaks of an owner handle; the timeout still decides the code.
  EXPECT_EQ(FerlinsSetupFailureCode(base::Errorf("Ferlins setup timed out, owner handle: %w",
                                                 base::ErrContextDeadlineExceeded)),
            "approval_timeout");

  // The record: "debug" sent as "info", empty texts dropped, numbers kept.
  auto svc = pellmorbus::testing::FakeService::Start();
  ASSERT_TRUE(svc);
  base::HTTPClient client(std::chrono::seconds(5));
  // The base URL is passed with a final slash on purpose: the record must arrive at the fake all
  // the same.
  EmitFerlinsSetupTelemetryWithLevelDefault(base::Background(), &client, (*svc)->BaseURL() + "/", "debug", "e",
                                            json{{"a", ""}, {"n", 0}, {"z", nullptr}, {"t", "x"}});
  auto records = (*svc)->Ferlins().LogRecords();
  ASSERT_EQ(records.size(), 1u);
  json r = json::parse(records[0].JSON);
  EXPECT_EQ(r["level"], "info");
  // The empty text and the null are gone, while the number 0 stays because zero is a real value.
  EXPECT_EQ(r["data"], json({{"n", 0}, {"t", "x"}}));
  EXPECT_EQ(r["v"], 1);
  EXPECT_EQ(r["side"], "client");
  EXPECT_EQ(r["component"], "page");
}

TEST(FerlinsSetupPartsTest, PollWaitsAnswersAndRedirects) {
  auto svc = pellmorbus::testing::FakeService::Start();
  ASSERT_TRUE(svc);
  auto& f = (*svc)->Ferlins();
  base::HTTPClient client(std::chrono::seconds(10));
  auto start = StartFerlinsSetup(base::Background(), client, (*svc)->BaseURL(), "alice", "helper", "", "");
  ASSERT_TRUE(start) << start.error().Message();
  // An interval of zero would make the client poll without pause, so the start response carries 3
  // seconds instead.
  EXPECT_EQ(start->Interval, 3);  // 0 from the service

  std::vector<int64_t> waits;
  std::function<void()> onWait;
  // The seam notes each wait and returns true at once, so no real time passes; onWait then sets up
  // what the next poll will meet.
  base::ScopedOverride wait(FerlinsSetupPollWait, [&](const base::Context&, std::chrono::seconds s) {
    waits.push_back(s.count());
    if (onWait) onWait();
    return true;
  });
  // pending (3 s), a 429 with 7, a non-JSON 429 (keeps 7), a non-JSON 200, approval.
  std::string poll = "/auth/ferlins/local-setup/device-codes/" + start->UserCode + "/poll";
  // Scripted after the start request, so the first poll receives it. That is why the first
  // recorded wait is already 7 and not the 3 of the start response.
  f.ScriptSlowDown(7, 1);
  int n = 0;
  // n counts finished waits, so each step takes effect on the poll that follows it: the third poll
  // meets the unreadable 429, the fourth the unreadable 200, and the fifth the approval.
  onWait = [&] {
    ++n;
    if (n == 2) f.ScriptSlowDown(9, 1, true);
    if (n == 3) (*svc)->ScriptAnswer(poll, pellmorbus::testing::UnreadableAnswer(200));
    if (n == 4) f.ApproveSetup(start->UserCode, FakeFerlinsBot{.BotAgentID = "ag_b", .BotHandle = "alice.helper"});
  };
  auto approved = PollFerlinsSetup(base::Background(), client, (*svc)->BaseURL(), *start);
  ASSERT_TRUE(approved) << approved.error().Message();
  EXPECT_EQ(approved->BotHandle, "alice.helper");
  // Four waits lie between five polls. The 9 of the unreadable 429 does not appear since its body
  // could not be read, and neither a pending answer nor an unreadable 200 brings the wait back to
  // 3.
  EXPECT_EQ(waits, (std::vector<int64_t>{7, 7, 7, 7}));

  // 410 and 503; a same-origin 307 is followed, a cross-origin one is not.
  onWait = nullptr;
  auto again = StartFerlinsSetup(base::Background(), client, (*svc)->BaseURL(), "alice", "helper", "", "");
  // The path contains the user code, so a new code needs its own path for scripted answers.
  std::string poll2 = "/auth/ferlins/local-setup/device-codes/" + again->UserCode + "/poll";
  (*svc)->ScriptAnswer(poll2, FakeHTTPResponse{503, {}, "{}"});
  EXPECT_FAILS_WITH(PollFerlinsSetup(base::Background(), client, (*svc)->BaseURL(), *again),
                    "Ferlins setup poll failed: HTTP 503");
  (*svc)->ScriptAnswer(poll2, pellmorbus::testing::RedirectAnswer("https://elsewhere.example/poll", 307));
  // The device code travels in the request body, so following this redirect would hand it to
  // another origin. The 307 is reported as a plain HTTP failure instead.
  EXPECT_FAILS_WITH(PollFerlinsSetup(base::Background(), client, (*svc)->BaseURL(), *again),
                    "Ferlins setup poll failed: HTTP 307");
  (*svc)->Route("POST", "/moved/poll", [&](const pellmorbus::testing::FakeHTTPRequest& req) {
    // A 307 keeps the method and the body, so the new address must receive the same POST with the
    // device code in it.
    const std::string want = json{{"device_code", again->DeviceCode}}.dump();
    EXPECT_EQ(req.Body, want);
    return FakeHTTPResponse{410, {}, "{}"};
  });
  (*svc)->ScriptAnswer(poll2, pellmorbus::testing::RedirectAnswer("/moved/poll", 307));
  // The 410 comes from the redirect's target, so this message also proves that the redirect was
  // followed.
  EXPECT_FAILS_WITH(PollFerlinsSetup(base::Background(), client, (*svc)->BaseURL(), *again),
                    "Ferlins setup code expired");
}

// Fixture for tests of the whole command against the fake service. Tests put the home and sync
// configuration in place first, then call SetupThroughDaemon, which starts the daemon, the
// approver and the command in that order.
class FerlinsSetupProgramTest : public ServiceOriginProgramTest {
 protected:
  // Library sync configured for the fake, as a sign-in leaves it.
  void ConfigureSync() {
    Paths paths = HomePaths();
    // The returned error is true when something failed, so ASSERT_FALSE here means the
    // configuration was written.
    ASSERT_FALSE(pellmorsync::detail::writeConfig(
        paths, pellmorsync::Config{.Version = 1,
                                   .BaseURL = svc_->BaseURL(),
                                   .Root = P("docs"),
                                   .Scope = std::string(pellmorsync::kScopeReadTeamWiki),
                                   .ScopeLabel = "Team wiki"}));
  }
  // Approves the first setup code as soon as it exists (the program polls).
  std::thread Approver(FakeFerlinsBot bot) {
    // The bot is captured by value because the parameter is gone once Approver returns. The thread
    // uses svc_ through this, so the caller must join it before the fixture is torn down.
    return std::thread([this, bot] {
      (void)pellmorbus::testing::WaitUntil([&] {
        auto codes = svc_->Ferlins().SetupCodes();
        // Approval can be refused while the code is not ready, so its result is part of the
        // condition and the attempt is repeated.
        return !codes.empty() && svc_->Ferlins().ApproveSetup(codes[0].UserCode, bot);
      });
    });
  }
  // With the daemon started (PELLMOR_IO_LOCAL_SYNC_V2=v2) and, when
  // completionHandle is given, the service's completion naming it with
  // completion's fields: `ferlins setup --bot alice.helper --json`, its code
  // approved as soon as it exists.
  pellmorbus::testing::ProgramOutcome SetupThroughDaemon(const std::string& v2,
                                                         const std::string& completionHandle = "",
                                                         const std::string& completion = "", bool asJSON = true) {
    // The daemon and the command get the same sync setting; with different ones they would not
    // agree on how profiles are bound.
    StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", v2}}));
    // One second between polls keeps the test short, since the program runs with its real wait
    // here.
    svc_->Ferlins().SetSetupInterval(1);
    if (!completionHandle.empty()) svc_->Ferlins().SetCompletion(completionHandle, completion);
    // Started before Run, because Run returns only after the command has ended, and the command
    // waits for this approval.
    std::thread approve = Approver(Bot());
    Args args = {"ferlins", "setup", "--bot", "alice.helper", "--ferlins-home", P("team")};
    if (asJSON) args.push_back("--json");
    auto o = Run(args, Env({{"PELLMOR_IO_LOCAL_SYNC_V2", v2}}));
    // Joined before returning, as destroying a std::thread that is still joinable ends the whole
    // test process.
    approve.join();
    return o;
  }
  // The bot the owner approves. Its handle matches the alice.helper that the command asks for, so
  // a test that wants a rename has to set it through the completion.
  FakeFerlinsBot Bot() {
    return FakeFerlinsBot{.OwnerAgentID = "ag_owner",
                          .BotID = "bot_1",
                          .BotAgentID = "ag_bot1",
                          .BotSlug = "helper",
                          .BotHandle = "alice.helper",
                          .BotName = "Helper",
                          .AgentInstructions = "check the inbox"};
  }
};

TEST_F(FerlinsSetupProgramTest, JSONSetupPrintsTwoEventsAndRegistersTheBot) {
  InitHome({});
  ConfigureSync();
  auto o = SetupThroughDaemon("0");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < o.out.size();) {
    size_t nl = o.out.find('\n', at);
    lines.push_back(o.out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << o.out;
  json first = json::parse(lines[0]), done = json::parse(lines[1]);
  EXPECT_EQ(first["event"], "approval_required");
  EXPECT_TRUE(first["verification_uri"].get<std::string>().starts_with(svc_->BaseURL() + "/"));
  // Checked on the raw line because json sorts its keys when parsing. Position 1 is right after
  // the opening brace, so "event" is the first key printed.
  EXPECT_EQ(lines[0].find("\"event\""), 1u);  // the approval event keeps its key order
  EXPECT_EQ(done["event"], "setup_complete");
  EXPECT_EQ(done["bot"], "helper");
  EXPECT_EQ(done["handle"], "alice.helper");
  // Only their presence is tested. Even daemon_reload_error has to be there after a successful
  // run, so that scripts can rely on a fixed set of keys.
  for (const char* key : {"ok", "profile_path", "registry_path", "sync_root", "cloud_setup", "daemon_reload",
                          "daemon_reload_error", "daemon_orientation", "setup_orientation", "setup_run_command"}) {
    EXPECT_TRUE(done.contains(key)) << key;
  }
  auto registry = pellmorbus::DecodeFerlinsRegistryEntries(ReadFileOrEmpty(P("team/registry.json")));
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->size(), 1u);
  EXPECT_EQ((*registry)[0].Handle, "alice.helper");
  // The completion was reported, and the events reached /api/logs.
  EXPECT_EQ(svc_->Ferlins().Completions().size(), 1u);
  std::vector<std::string> msgs;
  for (const auto& r : svc_->Ferlins().LogRecords()) msgs.push_back(r.Msg);
  // Other records are sent along the way, so the list is searched and not compared whole.
  EXPECT_THAT(msgs, ::testing::Contains("ferlins_local_setup_finished"));
}

// For a person: the approval link and code on standard error, then a summary
// naming the files written and the command that starts the bot.
TEST_F(FerlinsSetupProgramTest, APersonSeesTheApprovalThenASummary) {
  InitHome({});
  ConfigureSync();
  auto o = SetupThroughDaemon("0", "", "", /*asJSON=*/false);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.err, HasSubstr("Open this URL to approve connecting this computer to alice.helper:\n" +
                               svc_->BaseURL() + "/"));
  // Standard output is compared whole, so the approval text must not leak into it. The last line
  // has the --home form that StartCommandTable expects for paths without a principal name.
  EXPECT_EQ(o.out, "Ferlins setup finished.\n"
                   "Connected bot: helper (alice.helper)\n\n"
                   "Local paperwork, now pleasantly filed:\n"
                   "  credentials: " + home_ + "/agents/alice.helper.json\n"
                   "  bot registry: " + P("team/registry.json") + "\n\n"
                   "Runtime prep:\n"
                   "  startup note: queued for automatic delivery when the bot starts\n\n"
                   "Next:\n"
                   "  start: pellmor run --home " + home_ + " helper\n");
}

// Another bot of the home whose profile is cut short does not stop the setup:
// it completes, and the warning names that bot's file.
TEST_F(FerlinsSetupProgramTest, AnotherBotsTruncatedProfileDoesNotStopTheSetup) {
  InitHome({});
  ConfigureSync();
  // The broken profile is put in place before the daemon starts, so both the daemon and the setup
  // meet it.
  std::string broken = BrokenOtherBot(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  auto o = SetupThroughDaemon("0");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.err, HasSubstr("pellmor ferlins setup: warning: Ferlins bot \"other\" is not loaded (credential "
                               "profile not loaded): " + broken + ": invalid profile json"));
  auto registry = pellmorbus::DecodeFerlinsRegistryEntries(ReadFileOrEmpty(P("team/registry.json")));
  ASSERT_TRUE(registry);
  // Both entries are present: the unreadable profile costs the other bot no registry entry.
  ASSERT_EQ(registry->size(), 2u);
  EXPECT_EQ((*registry)[0].Handle, "alice.helper");
  EXPECT_EQ((*registry)[1].Handle, "alice.other");
}

// With local sync v2 on a paired home: the profile is bound to the daemon,
// its binding published, and the completion's reconciliation finds the
// pairing lifecycle it expects (the command succeeds).
TEST_F(FerlinsSetupProgramTest, WithLocalSyncV2APairedHomeGetsABoundProfile) {
  InitHome({});
  // Paired before the daemon starts and before setup runs; the ID is what the profile and its
  // binding must both carry.
  std::string daemonID = Pair();
  ConfigureSync();
  // The completion repeats the handle the bot already has, so nothing is moved. The alias
  // "assistant" occurs only in the completion, which makes it a mark that the reconciliation got
  // through.
  auto o = SetupThroughDaemon("1", "alice.helper", R"({"slugAliases":["assistant"]})");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // With exceptions off, a missing or damaged file gives a discarded value, and the is_object
  // check below fails cleanly instead of throwing.
  json profile = json::parse(ReadFileOrEmpty(home_ + "/agents/alice.helper.json"), nullptr, false);
  ASSERT_TRUE(profile.is_object());
  EXPECT_EQ(profile.value("agent_id", ""), "ag_bot1");
  EXPECT_EQ(profile.value("daemon_id", ""), daemonID);
  EXPECT_FALSE(profile.value("credential_kind", "").empty());
  json bindings = json::parse(ReadFileOrEmpty(home_ + "/sync/bindings.json"), nullptr, false);
  bool bound = false;
  for (const auto& b : bindings.value("bindings", json::array())) {
    // One binding must meet all four conditions; matches spread over several bindings do not
    // count.
    bound = bound || (b["profile"] == "alice.helper" && b["principal_id"] == "ag_bot1" && b["enabled"] == true &&
                      b["daemon_id"] == daemonID);
  }
  EXPECT_TRUE(bound) << bindings.dump();
  auto registry = pellmorbus::DecodeFerlinsRegistryEntries(ReadFileOrEmpty(P("team/registry.json")));
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->size(), 1u);
  EXPECT_THAT((*registry)[0].SlugAliases, ::testing::ElementsAre("assistant"));  // the reconciliation ran
}

// A completion may name another handle than the one approved. The bot then moves to it: its entry
// is replaced, its credentials go to a new file, and the old names keep leading to it.
TEST_F(FerlinsSetupProgramTest, ANewHandleFromTheCompletionMovesTheBot) {
  InitHome({});
  ConfigureSync();
  auto o = SetupThroughDaemon("0", "alice.helper2", R"({"slugAliases":["assistant"]})");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  auto registry = pellmorbus::DecodeFerlinsRegistryEntries(ReadFileOrEmpty(P("team/registry.json")));
  ASSERT_TRUE(registry);
  // Still one entry: a move that added a second would leave the same bot registered twice.
  ASSERT_EQ(registry->size(), 1u);
  EXPECT_EQ((*registry)[0].Handle, "alice.helper2");
  EXPECT_THAT((*registry)[0].HandleAliases, ::testing::ElementsAre("alice.helper"));
  EXPECT_THAT((*registry)[0].SlugAliases, ::testing::ElementsAre("assistant"));
  EXPECT_THAT(ReadFileOrEmpty(home_ + "/agents/alice.helper2.json"), HasSubstr("agent_secret"));
  // The old profile file remains but points to the new handle, so a lookup by the earlier name
  // still finds the bot.
  EXPECT_THAT(ReadFileOrEmpty(home_ + "/agents/alice.helper.json"), HasSubstr("\"alias_of\": \"alice.helper2\""));
}

TEST_F(FerlinsSetupProgramTest, FailuresBeforeAndAfterArming) {
  // A capital-letter runtime fails before telemetry is armed: no record.
  auto runtime = Run({"ferlins", "setup", "--bot", "alice.helper", "--runtime", "Claude"}, Env());
  EXPECT_EQ(runtime.code, 1);
  EXPECT_TRUE(Has(runtime.err, "invalid Ferlins runtime"));
  // Has to be checked before the next run, which does send a record.
  EXPECT_TRUE(svc_->Ferlins().LogRecords().empty());

  // Without library sync: the sign-in message and a failure record.
  auto unsynced = Run({"ferlins", "setup", "--bot", "alice.helper"}, Env());
  EXPECT_EQ(unsynced.code, 1);
  EXPECT_TRUE(Has(unsynced.err, "sign in so this computer can read the bot's instructions")) << unsynced.err;
  // No terminal: no diagnostic bundle.
  EXPECT_FALSE(Has(unsynced.out, "diagnostic bundle"));

  // Never approved: the time-out message, failure code approval_timeout.
  ConfigureSync();
  // No approver thread is started, so the two seconds run out. The suggested command names
  // `--runtime claude` although no runtime was passed: it spells out the default.
  auto timedOut = Run({"ferlins", "setup", "--bot", "alice.helper", "--timeout", "2s"}, Env());
  EXPECT_EQ(timedOut.code, 1);
  EXPECT_TRUE(Has(timedOut.err, "Ferlins setup timed out waiting for approval for alice.helper. Rerun `pellmor "
                                "ferlins setup --bot alice.helper --runtime claude` to mint a fresh code"))
      << timedOut.err;
  // The records of the earlier failed run are in the same list, so both the message and the
  // failure code are matched.
  bool timeoutRecord = false;
  for (const auto& r : svc_->Ferlins().LogRecords()) {
    json j = json::parse(r.JSON);
    if (r.Msg == "ferlins_cli_setup_failed" && j["data"]["failure_code"] == "approval_timeout") timeoutRecord = true;
  }
  EXPECT_TRUE(timeoutRecord);
}

// Inside a managed session that offers no authorization of its own, both
// profile reloads are refused as owner-only: each sends its warning record
// and setup still completes (in process, through the reload's auth seam).
TEST_F(FerlinsSetupProgramTest, RefusedManagedSessionReloadsWarnAndSetupCompletes) {
  InitHome({});
  ConfigureSync();
  // Set in this process, not handed to a child: the command is called as a function here, since a
  // separate program would not see the overridden seams.
  SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "0");
  SetEnv("PELLMOR_IO_CLI_LAUNCHER", PELLMOR_BINARY);
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  int refused = 0;
  base::ScopedOverride auth(ReloadFerlinsProfilesAuth, [&](const Paths&) -> base::Result<pellmorbus::SocketAuth> {
    ++refused;
    return std::unexpected(base::Error::New("owner-only command is not allowed from a managed session"));
  });
  // Returns at once while the context is alive, so polling repeats quickly until the approver
  // thread has done its part, and still stops when the context ends.
  base::ScopedOverride wait(FerlinsSetupPollWait, [](const base::Context& ctx, std::chrono::seconds) {
    return !ctx.Err();
  });
  std::thread approve = Approver(Bot());
  pellmorbus::testing::StdoutCapture capture(P("setup.out"));
  base::Error err = RunFerlinsSetupCommand({"--bot", "alice.helper", "--json", "--ferlins-home", P("team")});
  std::string out = capture.Finish();
  approve.join();
  ASSERT_FALSE(err) << err.Message() << "\n" << out;
  // One refusal for each of the two reloads; the first does not keep the second from being tried.
  EXPECT_EQ(refused, 2);
  // Guards the subtraction below, which would wrap around for an output shorter than two
  // characters.
  ASSERT_GE(out.size(), 2u);
  // Starts before the final newline to find the one that ends the line before. For "a\nb\n" the
  // search starts at 2 and finds 1, so the last line begins at 2. With a single line nothing is
  // found and the text is taken from 0.
  const size_t last = out.rfind('\n', out.size() - 2);
  json done = json::parse(out.substr(last == std::string::npos ? 0 : last + 1));
  EXPECT_EQ(done["event"], "setup_complete") << out;
  EXPECT_EQ(done["handle"], "alice.helper");
  const std::string refusal = "owner-only command is not allowed from a managed session";
  size_t warnings = 0;
  for (const auto& r : svc_->Ferlins().LogRecords()) {
    json j = json::parse(r.JSON);
    if (j["data"].value("warning_code", "") != "daemon_reload_managed_session") continue;
    ++warnings;
    EXPECT_EQ(r.Level, "warn");
    EXPECT_EQ(r.Msg, "ferlins_cli_setup_warning");
    EXPECT_EQ(j["data"]["outcome"], "warning");
    // "Ferlins daemon profile reload failed <phase>: <refusal>"
    EXPECT_GT(j["data"]["reason_length"].get<size_t>(), refusal.size() + 38) << r.JSON;
  }
  EXPECT_EQ(warnings, 2u);
  auto registry = pellmorbus::DecodeFerlinsRegistryEntries(ReadFileOrEmpty(P("team/registry.json")));
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->size(), 1u);
}

// Adds nothing to its base but a suite name of its own; paths_, home_ and the profile helpers come
// from there.
class FerlinsSetupHomeTest : public pellmorbus::testing::ProfileHomeTest {};

TEST_F(FerlinsSetupHomeTest, StartCommandTable) {
  // A copy, changed step by step below: each expectation builds on the fields set or cleared
  // before it.
  Paths p = paths_;
  p.Principal.Origin = "https://svc.example";
  p.Principal.Name = "work";
  EXPECT_EQ(FerlinsSetupRunCommand("helper", p), "pellmor --origin https://svc.example --account work run helper");
  // The default guide is started without its name.
  EXPECT_EQ(FerlinsSetupRunCommand(" Default ", p), "pellmor --origin https://svc.example --account work run");
  // The origin is still set, yet without an account name the command falls back to --home. With
  // the home gone too there is nothing to select by, and the answer is empty.
  p.Principal.Name = "";
  EXPECT_EQ(FerlinsSetupRunCommand("helper", p), "pellmor run --home " + home_ + " helper");
  p.Home = "";
  EXPECT_EQ(FerlinsSetupRunCommand("helper", p), "");
}

TEST_F(FerlinsSetupHomeTest, ReconciliationRules) {
  SetEnv("XDG_CACHE_HOME", P("cache"));
  std::string team = P("team");
  ASSERT_FALSE(base::Mkdir(team, 0700));
  PutProfile("alice.helper");
  // The aliases are deliberately not in alphabetical order, so a rewrite that sorted them would
  // show up in the comparisons below.
  pellmorbus::BotRegistryEntry entry{.Name = "helper", .BotAgentID = "ag_bot1", .Handle = "alice.helper",
                                     .SlugAliases = {"beta", "alpha"}, .CredentialProfile = AgentPath("alice.helper"),
                                     .AgentInstructions = ""};
  Put("team/registry.json", pellmorbus::EncodeFerlinsRegistry({entry}));
  std::string before = Get("team/registry.json");
  auto run = [&](const json& reply) {
    // Without an expected lifecycle the pairing check is left out, so these cases work on a home
    // that is not paired yet.
    return ReconcileFerlinsRegistryAfterCompletion(team, "https://agents.example", "as_secret1", reply, paths_, entry,
                                                   std::nullopt);
  };
  // No metadata object, a handle differing in case only, an equal alias
  // merge: nothing changes.
  for (json reply : {json{{"bot_handle", "alice.other"}}, json{{"bot_handle", "ALICE.helper"}, {"metadata", json::object()}},
                     json{{"metadata", {{"slugAliases", {"beta", "alpha"}}}}}}) {
    auto got = run(reply);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, entry);
    // The bytes are compared, not just the decoded entries, so a rewrite in another layout would
    // fail as well.
    EXPECT_EQ(Get("team/registry.json"), before);
  }
  // Items that are not strings, and blank ones, are dropped without an error; the rest keep their
  // order.
  EXPECT_EQ(FerlinsStringSliceFromAny(json::array({"x", 1, " ", "y"})), (std::vector<std::string>{"x", "y"}));
  // Another order is rewritten in the reply's.
  auto reordered = run(json{{"metadata", {{"slugAliases", json::array({"alpha", 3, "beta"})}}}});
  ASSERT_TRUE(reordered) << reordered.error().Message();
  EXPECT_THAT(reordered->SlugAliases, ::testing::ElementsAre("alpha", "beta"));

  // A profile written under the new handle after its state was taken: kept,
  // and the registry stays as it was.
  {
    // The override writes the competing profile in the gap between reading the states and taking
    // the locks. It lasts for this block only, so later calls are not disturbed.
    base::ScopedOverride<void(std::string_view)> racer(FerlinsReconcilePoint, [&](std::string_view point) {
      if (point == "states_read") PutAgentFile("alice.newer.json", ProfileText("alice.newer", "", "as_newer"));
    });
    // Read again because the reordering above has already changed the file from what before holds.
    std::string kept = Get("team/registry.json");
    auto raced = run(json{{"bot_handle", "alice.newer"}, {"metadata", json::object()}});
    ASSERT_FALSE(raced);
    EXPECT_TRUE(base::Is(raced.error(), ErrFerlinsPrimaryProfileChanged)) << raced.error().Message();
    EXPECT_THAT(raced.error().Message(),
                ::testing::EndsWith("; preserving the newer profile at " + AgentPath("alice.newer")));
    EXPECT_THAT(pellmorbus::testing::ReadFileOrEmpty(AgentPath("alice.newer")), HasSubstr("as_newer"));
    EXPECT_EQ(Get("team/registry.json"), kept);
  }

  // A pairing lifecycle that moved since the registration fails before the
  // reply is looked at: even a new handle changes nothing.
  ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(
      paths_, pellmorbus::DaemonAuth{.DaemonID = "dmn_1", .Token = "dtok_x", .BaseURL = "https://agents.example",
                                     .Label = "t"}));
  auto epoch = pellmorbus::readAgentEnrollmentLifecycleEpoch(paths_);
  ASSERT_TRUE(epoch) << epoch.error().Message();
  std::string registry = Get("team/registry.json");
  // Each case changes one half only: a later epoch with the right daemon, then the right epoch
  // with another daemon. Either difference alone must be enough to refuse.
  for (FerlinsCompletionLifecycle moved : {FerlinsCompletionLifecycle{*epoch + 1, "dmn_1"},
                                           FerlinsCompletionLifecycle{*epoch, "dmn_other"}}) {
    auto refused = ReconcileFerlinsRegistryAfterCompletion(team, "https://agents.example", "as_secret1",
                                                           json{{"bot_handle", "alice.renamed"}, {"metadata", json::object()}},
                                                           paths_, entry, moved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "pairing lifecycle changed before Ferlins completion reconciliation");
    EXPECT_EQ(Get("team/registry.json"), registry);
    // No profile may exist under the new handle, which shows that the refusal came before any file
    // was written.
    EXPECT_FALSE(base::Lstat(AgentPath("alice.renamed")));
  }
}

// A failure after telemetry is armed, with both streams terminals: the
// diagnose runs for the selected home and origin; --json never runs it.
TEST_F(FerlinsSetupHomeTest, AFailureAtATerminalRunsTheDiagnose) {
  SetEnv("XDG_CACHE_HOME", P("cache"));
  auto svc = pellmorbus::testing::FakeService::Start();
  ASSERT_TRUE(svc);
  // The origin comes from the environment and not from a flag, yet it must appear as --base-url in
  // the diagnose arguments.
  SetEnv("PELLMOR_IO_BASE_URL", (*svc)->BaseURL());
  std::vector<Args> diagnosed;
  base::ScopedOverride prompt(FerlinsSetupCanPrompt, [] { return true; });
  // Records the arguments and then fails, so the test also covers a diagnose that does not work.
  base::ScopedOverride diagnose(FerlinsSetupRunDiagnose, [&](const Args& a) {
    diagnosed.push_back(a);
    return base::Error::New("bundle refused");
  });
  pellmorbus::testing::StdoutCapture capture(P("setup.out"));
  base::Error err = RunFerlinsSetupCommand({"--bot", "alice.helper", "--home", home_});
  std::string out = capture.Finish();
  ASSERT_TRUE(err);  // library sync is not configured
  // The caller still gets the setup's own error; the failed diagnose is only mentioned in the
  // output.
  EXPECT_THAT(err.Message(), HasSubstr("sign in so this computer can read the bot's instructions"));
  ASSERT_EQ(diagnosed.size(), 1u);
  EXPECT_EQ(diagnosed[0], (Args{"--home", home_, "--base-url", (*svc)->BaseURL()}));
  EXPECT_THAT(out, HasSubstr("\nCreating a Pellmor diagnostic bundle for this setup failure.\n"));
  EXPECT_THAT(out, HasSubstr("Could not create diagnostics automatically: bundle refused\n"));

  pellmorbus::testing::StdoutCapture quiet(P("setup-json.out"));
  // The terminal check still answers true here, so --json alone is what keeps the diagnose from
  // running, and the count stays at 1.
  EXPECT_TRUE(RunFerlinsSetupCommand({"--bot", "alice.helper", "--home", home_, "--json"}));
  (void)quiet.Finish();
  EXPECT_EQ(diagnosed.size(), 1u);
}

}  // namespace
}  // namespace pellmor::cmd
