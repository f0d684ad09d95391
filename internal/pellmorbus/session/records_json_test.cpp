// The exact bytes of a session record and of a nudge, and what the reader
// makes of good and bad input: written by hand from the files as they stand.
#include <gtest/gtest.h>

#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/spool.h"

namespace pellmorbus {
namespace {

std::string ReadSessionOutcome(std::string_view text) {
  auto r = DecodeSessionRecord(text);
  return r ? EncodeSessionRecord(*r) : "error: " + r.error().Message();
}

SessionRecord FullSessionRecord() {
  return SessionRecord{
      .SessionID = "ses_1", .Host = "docker", .Profile = "acme.alpha",
      .SyncBinding = PrincipalBindingClaim{.PrincipalID = "pr_1", .Origin = "https://docs.example",
                                           .CredentialID = "cr_1", .DaemonID = "dm_1", .ConfigGeneration = 4},
      .BotName = "alpha", .BotID = "bot_1", .BotAgentID = "ag_1", .ScopeType = "team", .ScopeID = "t_1",
      .FerlinsHome = "/f", .SessionName = "pellmor-alpha", .PaneTarget = "%1", .Generation = "g1",
      .CapabilityFile = "/c/ses_1", .Runtime = "codex", .Model = "m<1>", .AgentInstructionsFingerprint = "fp",
      .RuntimePath = "/bin/codex", .RuntimeSessionRef = "ref", .RuntimeCommandPath = "/bin/codex",
      .RuntimeCommand = {"codex", "--x"}, .RuntimeLaunchMode = "shell", .WorkingDir = "/w", .OutputLogPath = "/l",
      .CreatedAt = "2026-01-02T03:04:05Z", .CreationSequence = 12, .StartupStartedAt = "2026-01-02T03:04:06Z",
      .LastNudge = LastNudgeRecord{.MessageID = "msg_1", .PaneTarget = "%1", .AttemptedAt = "a",
                                   .SucceededAt = "s", .ClaimGeneration = "cg", .AttemptCount = 2,
                                   .NextEligibleAt = "n", .FailureReason = "busy", .Stuck = true},
      .AutomaticNudges = {{"zeta", LastNudgeRecord{.MessageID = "msg_2"}}, {"alpha", LastNudgeRecord{}}},
      .DailyReset = DailyResetRecord{.Date = "2026-01-02", .State = "requested", .Reason = "daily",
                                     .RequestedAt = "r", .PromptedAt = "p", .DeadlineAt = "d", .LogPath = "/lp",
                                     .HostLogPath = "/hlp", .CompletedAt = "c", .ReplacementSessionID = "ses_2"},
      .State = "alive", .RefreshRetryPending = false};
}

constexpr std::string_view kFullSessionRecord = R"J({
  "session_id": "ses_1",
  "host": "docker",
  "profile": "acme.alpha",
  "sync_binding": {
    "principal_id": "pr_1",
    "origin": "https://docs.example",
    "credential_id": "cr_1",
    "daemon_id": "dm_1",
    "config_generation": 4
  },
  "bot_name": "alpha",
  "bot_id": "bot_1",
  "bot_agent_id": "ag_1",
  "scope_type": "team",
  "scope_id": "t_1",
  "ferlins_home": "/f",
  "session_name": "pellmor-alpha",
  "pane_target": "%1",
  "generation": "g1",
  "capability_file": "/c/ses_1",
  "runtime": "codex",
  "model": "m\u003c1\u003e",
  "agent_instructions_fingerprint": "fp",
  "runtime_path": "/bin/codex",
  "runtime_session_ref": "ref",
  "runtime_command_path": "/bin/codex",
  "runtime_command": [
    "codex",
    "--x"
  ],
  "runtime_launch_mode": "shell",
  "working_dir": "/w",
  "output_log_path": "/l",
  "created_at": "2026-01-02T03:04:05Z",
  "creation_sequence": 12,
  "startup_started_at": "2026-01-02T03:04:06Z",
  "last_nudge": {
    "message_id": "msg_1",
    "pane_target": "%1",
    "attempted_at": "a",
    "succeeded_at": "s",
    "claim_generation": "cg",
    "attempt_count": 2,
    "next_eligible_at": "n",
    "failure_reason": "busy",
    "stuck": true
  },
  "automatic_nudges": {
    "alpha": {
      "message_id": null,
      "pane_target": null,
      "attempted_at": null,
      "succeeded_at": null
    },
    "zeta": {
      "message_id": "msg_2",
      "pane_target": null,
      "attempted_at": null,
      "succeeded_at": null
    }
  },
  "daily_reset": {
    "date": "2026-01-02",
    "state": "requested",
    "reason": "daily",
    "requested_at": "r",
    "prompted_at": "p",
    "deadline_at": "d",
    "log_path": "/lp",
    "host_log_path": "/hlp",
    "completed_at": "c",
    "replacement_session_id": "ses_2"
  },
  "state": "alive",
  "refresh_retry_pending": false
})J";

constexpr std::string_view kEmptySessionRecord = R"J({
  "session_id": "",
  "profile": "",
  "bot_name": "",
  "scope_type": "",
  "scope_id": "",
  "ferlins_home": "",
  "session_name": "",
  "pane_target": "",
  "generation": "",
  "capability_file": "",
  "runtime": "",
  "runtime_command": [],
  "created_at": "",
  "last_nudge": {
    "message_id": null,
    "pane_target": null,
    "attempted_at": null,
    "succeeded_at": null
  },
  "state": ""
})J";

TEST(SessionRecordJSONGoldenTest, RecordsAndNudgesWriteTheirExactBytes) {
  EXPECT_EQ(EncodeSessionRecord(FullSessionRecord()), kFullSessionRecord);
  EXPECT_EQ(EncodeSessionRecord(SessionRecord{}), kEmptySessionRecord);
  SessionRecord partial;
  partial.DailyReset = DailyResetRecord{.Date = "2026-01-02"};
  partial.RefreshRetryPending = true;
  std::string text = EncodeSessionRecord(partial);
  EXPECT_NE(text.find(R"J(  "daily_reset": {
    "date": "2026-01-02",
    "state": "",
    "reason": "",
    "requested_at": "",
    "deadline_at": "",
    "log_path": ""
  },
  "state": "",
  "refresh_retry_pending": true
})J"),
            std::string::npos)
      << text;
  // The nudge of a spool entry: one compact line, as nlohmann writes it.
  EXPECT_EQ(EncodeLastNudgeRecord(FullSessionRecord().LastNudge),
            R"({"message_id":"msg_1","pane_target":"%1","attempted_at":"a","succeeded_at":"s","claim_generation":"cg",)"
            R"("attempt_count":2,"next_eligible_at":"n","failure_reason":"busy","stuck":true})");
  EXPECT_EQ(EncodeLastNudgeRecord(LastNudgeRecord{.MessageID = "<m>"}),
            R"({"message_id":"<m>","pane_target":null,"attempted_at":null,"succeeded_at":null})");
}

TEST(SessionRecordJSONGoldenTest, TheReaderTakesAndRefusesWhatItDidBefore) {
  EXPECT_EQ(ReadSessionOutcome(kFullSessionRecord), kFullSessionRecord);
  EXPECT_EQ(ReadSessionOutcome(kEmptySessionRecord), kEmptySessionRecord);
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view outcome;
  };
  const Case cases[] = {
      {"nulls everywhere", R"({"session_id":null,"sync_binding":null,"last_nudge":null,"automatic_nudges":null,
        "daily_reset":null,"refresh_retry_pending":null,"runtime_command":null,"creation_sequence":null})",
       kEmptySessionRecord},
      {"an array", "[]", "error: json: cannot unmarshal array into SessionRecord"},
      {"not JSON", "{\"session_id\":", "error: unexpected end of JSON input"},
      {"a text id", R"({"session_id":1})",
       "error: json: cannot unmarshal number into field session_id of type string"},
      {"the first bad field is named", R"({"state":1,"host":2})",
       "error: json: cannot unmarshal number into field host of type string"},
      {"a binding not an object", R"({"sync_binding":[]})",
       "error: json: cannot unmarshal array into field sync_binding"},
      {"a bad binding generation", R"({"sync_binding":{"config_generation":"4"}})",
       "error: json: cannot unmarshal string into field config_generation of type int64"},
      {"a bad command", R"({"runtime_command":["a",1]})",
       "error: json: cannot unmarshal number into field runtime_command of type string"},
      {"a negative sequence", R"({"creation_sequence":-1})",
       "error: json: cannot unmarshal number into field creation_sequence of type uint64"},
      {"a fractional sequence", R"({"creation_sequence":1.5})",
       "error: json: cannot unmarshal number 1.5 into field creation_sequence of type int64"},
      {"a nudge not an object", R"({"last_nudge":"x"})", "error: json: cannot unmarshal string into LastNudgeRecord"},
      {"a bad nudge count", R"({"last_nudge":{"attempt_count":true}})",
       "error: json: cannot unmarshal bool into field attempt_count of type int64"},
      {"a bad nudge id", R"({"last_nudge":{"message_id":1}})",
       "error: json: cannot unmarshal number into field message_id of type string"},
      {"automatic nudges not an object", R"({"automatic_nudges":[]})",
       "error: json: cannot unmarshal array into field automatic_nudges"},
      {"a bad automatic nudge", R"({"automatic_nudges":{"a":{"stuck":"yes"}}})",
       "error: json: cannot unmarshal string into field stuck of type bool"},
      {"a reset not an object", R"({"daily_reset":1})", "error: json: cannot unmarshal number into field daily_reset"},
      {"a bad reset field", R"({"daily_reset":{"log_path":[]}})",
       "error: json: cannot unmarshal array into field log_path of type string"},
      {"a bad retry flag", R"({"refresh_retry_pending":"no"})",
       "error: json: cannot unmarshal string into field refresh_retry_pending of type bool"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadSessionOutcome(c.input), c.outcome) << c.name;
}

TEST(SessionRecordJSONGoldenTest, SpoolEntriesWriteTheirExactBytes) {
  MessageSpoolEntry e{.host = "zelk", .message_id = "msg_1", .profile = "acme.alpha", .bot_name = "alpha",
                      .source = "local", .kind = "message", .delivery_state = "claimed",
                      .created_at = "2026-01-02T03:04:05Z", .updated_at = "2026-01-02T03:04:06Z",
                      .lease_expires_at = "2026-01-02T03:05:06Z", .session_id = "ses_1", .generation = "g<1>",
                      .pane_target = "%1",
                      .last_nudge = SpoolLastNudge{.json = R"({"message_id":"msg_1","pane_target":null})"}};
  EXPECT_EQ(encodeMessageSpoolEntry(e), R"J({
  "version": 1,
  "host": "zelk",
  "message_id": "msg_1",
  "profile": "acme.alpha",
  "bot_name": "alpha",
  "source": "local",
  "kind": "message",
  "delivery_state": "claimed",
  "created_at": "2026-01-02T03:04:05Z",
  "updated_at": "2026-01-02T03:04:06Z",
  "lease_expires_at": "2026-01-02T03:05:06Z",
  "session_id": "ses_1",
  "generation": "g<1>",
  "pane_target": "%1",
  "last_nudge": {
    "message_id": "msg_1",
    "pane_target": null
  }
}
)J");
  MessageSpoolEntry bare;
  bare.last_nudge.json = "[1]";  // not an object: an empty one
  EXPECT_EQ(encodeMessageSpoolEntry(bare), R"J({
  "version": 1,
  "message_id": "",
  "profile": "",
  "bot_name": "",
  "source": "",
  "kind": "",
  "delivery_state": "",
  "created_at": "",
  "updated_at": "",
  "last_nudge": {}
}
)J");
  // A new entry (never nudged), and entries with text to escape or an
  // optional set but empty: the lines of each between the braces.
  auto text = [](const std::vector<std::string>& lines) {
    std::string out = "{\n";
    for (size_t i = 0; i < lines.size(); ++i) out += "  " + lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
    return out + "}\n";
  };
  MessageSpoolEntry fresh{.message_id = "msg_2", .profile = "acme.beta", .bot_name = "beta", .source = "local",
                          .kind = "message", .delivery_state = "unclaimed", .created_at = "2026-01-02T03:04:05.000000000Z",
                          .updated_at = "2026-01-02T03:04:06.000000000Z"};
  const std::vector<std::string> freshLines = {
      R"("version": 1)",        R"("message_id": "msg_2")",        R"("profile": "acme.beta")",
      R"("bot_name": "beta")",  R"("source": "local")",            R"("kind": "message")",
      R"("delivery_state": "unclaimed")", R"("created_at": "2026-01-02T03:04:05.000000000Z")",
      R"("updated_at": "2026-01-02T03:04:06.000000000Z")", R"("last_nudge": {})"};
  EXPECT_EQ(encodeMessageSpoolEntry(fresh), text(freshLines));
  // freshLines with the version, host, creation time and the lines before
  // the nudge of another entry.
  auto edited = [&](std::string created, std::vector<std::string> beforeNudge) {
    std::vector<std::string> lines = freshLines;
    lines[0] = R"("version": 2)";
    lines.insert(lines.begin() + 1, R"("host": "tmux")");
    lines[8] = R"("created_at": )" + created;
    lines.insert(lines.end() - 1, beforeNudge.begin(), beforeNudge.end());
    return text(lines);
  };
  MessageSpoolEntry odd = fresh;
  odd.version = 2;
  odd.host = "tmux";
  odd.created_at = "a\"b\\c\td\u00e9";
  odd.lease_expires_at = "2026-01-02T03:05:06Z";
  odd.pane_target = "";
  EXPECT_EQ(encodeMessageSpoolEntry(odd),
            edited("\"a\\\"b\\\\c\\td\u00e9\"", {R"("lease_expires_at": "2026-01-02T03:05:06Z")", R"("pane_target": "")"}));
  odd.created_at = fresh.created_at;
  odd.pane_target.reset();
  odd.session_id = "sess_1";
  odd.generation = "gen_1";
  EXPECT_EQ(encodeMessageSpoolEntry(odd),
            edited("\"2026-01-02T03:04:05.000000000Z\"", {R"("lease_expires_at": "2026-01-02T03:05:06Z")",
                                                          R"("session_id": "sess_1")", R"("generation": "gen_1")"}));
}

}  // namespace
}  // namespace pellmorbus
