// The exact bytes of the store's Codex and transient-runtime records (one
// compact line each, as nlohmann writes it): written by hand from the files
// as they stand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/store/internal.h"
#include "internal/pellmorbus/store/codex_records.h"
#include "internal/pellmorbus/store/transient_runtimes.h"

namespace pellmorbus {
namespace {

// The text must be valid RFC 3339, since the parse result is dereferenced without a check.
base::TimePoint StoreAt(std::string_view text) { return *base::ParseRFC3339(text); }

// The binding and the attempt are each encoded twice: once filled, which pins key names, order and
// escaping, and once default-constructed, which pins the keys that disappear when unset.
TEST(StoreRecordJSONGoldenTest, CodexRecordsWriteTheirExactBytes) {
  // UID is the largest 32-bit unsigned value and Device the largest 64-bit one. A signed
  // conversion would print -1, and a double, exact only to 53 bits, would round Device.
  CodexEndpointSnapshot endpoint{.SocketPath = "/run/codex.sock", .UID = 4294967295u, .Mode = 16777600u,
                                 .Device = 18446744073709551615u, .Inode = 42, .UserAgent = "codex<1>",
                                 .CodexHome = "/h/.codex"};
  // The angle brackets in user_agent must stay unescaped, and the keys follow a fixed order rather
  // than the alphabet.
  EXPECT_EQ(EncodeCodexEndpointSnapshot(endpoint),
            R"({"socket_path":"/run/codex.sock","uid":4294967295,"mode":16777600,"device":18446744073709551615,)"
            R"("inode":42,"user_agent":"codex<1>","codex_home":"/h/.codex"})");

  // CredentialFingerprint and NotificationCutoffRowID hold values that are absent from the
  // expected text, so the test fails if the encoder starts to write them. UpdatedAt lies one
  // nanosecond past the second, which catches times cut to microseconds.
  CodexListenBinding b{.BindingID = "cbd_1", .Profile = "acme.alpha", .Origin = "https://docs.example",
                       .CredentialRef = "bus/credentials/a", .CredentialFingerprint = "never written",
                       .PellmorHome = "/h/.pellmor-io", .PellmorPath = "/usr/bin/pellmor", .HelperGeneration = "hg1",
                       .CodexHome = "/h/.codex", .CodexPath = "/usr/bin/codex", .CodexGeneration = "cg1",
                       .Endpoint = endpoint, .ThreadID = "thr_1", .Generation = "g1", .State = "active",
                       .NotificationCutoffAt = StoreAt("2026-01-02T03:04:05.5Z"), .NotificationCutoffID = "ntf_0",
                       .NotificationCutoffRowID = 9, .DeliveryAttempt = 3, .CurrentAttemptID = "cat_1",
                       .LastMessageID = "msg_1", .LastDeliveryAt = StoreAt("2026-01-02T03:04:06Z"),
                       .LastErrorCode = "E", .LastErrorMessage = "went & came",
                       .CreatedAt = StoreAt("2026-01-02T03:04:00Z"),
                       .UpdatedAt = StoreAt("2026-01-02T03:04:07.000000001Z")};
  // Times carry exactly nine fraction digits, so .5Z becomes .500000000Z. The nested endpoint has
  // the same keys and order as when it is encoded alone.
  EXPECT_EQ(EncodeCodexListenBinding(b),
            R"({"binding_id":"cbd_1","profile":"acme.alpha","origin":"https://docs.example",)"
            R"("credential_ref":"bus/credentials/a","pellmor_home":"/h/.pellmor-io","pellmor_path":"/usr/bin/pellmor",)"
            R"("helper_generation":"hg1","codex_home":"/h/.codex","codex_path":"/usr/bin/codex",)"
            R"("codex_generation":"cg1","endpoint":{"socket_path":"/run/codex.sock","uid":4294967295,)"
            R"("mode":16777600,"device":18446744073709551615,"inode":42,"user_agent":"codex<1>",)"
            R"("codex_home":"/h/.codex"},"thread_id":"thr_1","generation":"g1","state":"active",)"
            R"("notification_cutoff_at":"2026-01-02T03:04:05.500000000Z","notification_cutoff_id":"ntf_0",)"
            R"("delivery_attempt":3,"current_attempt_id":"cat_1","last_message_id":"msg_1",)"
            R"("last_delivery_at":"2026-01-02T03:04:06.000000000Z","last_error_code":"E",)"
            R"("last_error_message":"went & came","created_at":"2026-01-02T03:04:00.000000000Z",)"
            R"("updated_at":"2026-01-02T03:04:07.000000001Z"})");
  // An unset last_delivery_at vanishes, as do notification_cutoff_id, current_attempt_id,
  // last_message_id and both last_error keys. The cutoff, created and updated times are instead
  // written as the 1970 epoch, and the other texts stay as empty strings.
  EXPECT_EQ(EncodeCodexListenBinding(CodexListenBinding{}),
            R"({"binding_id":"","profile":"","origin":"","credential_ref":"","pellmor_home":"","pellmor_path":"",)"
            R"("helper_generation":"","codex_home":"","codex_path":"","codex_generation":"",)"
            R"("endpoint":{"socket_path":"","uid":0,"mode":0,"device":0,"inode":0,"user_agent":"",)"
            R"("codex_home":""},"thread_id":"","generation":"","state":"",)"
            R"("notification_cutoff_at":"1970-01-01T00:00:00.000000000Z","delivery_attempt":0,)"
            R"("created_at":"1970-01-01T00:00:00.000000000Z","updated_at":"1970-01-01T00:00:00.000000000Z"})");

  // SelectorHash is another value that must stay out of the JSON, whereas SelectorConsumedAt is
  // written.
  CodexListenAttempt a{.AttemptID = "cat_1", .BindingID = "cbd_1", .BindingGeneration = "g1", .DeliveryAttempt = 2,
                       .MessageID = "msg_1", .NotificationID = "ntf_1", .ClaimID = "clm_1", .OperationID = "op_1",
                       .ClientUserMessageID = "cum_1", .SubmissionTurnID = "turn_1", .ContainingTurnID = "turn_0",
                       .SelectorHash = "never written", .SelectorConsumedAt = StoreAt("2026-01-02T03:04:05Z"),
                       .Phase = "submitting", .EvidenceCode = "submit_begin",
                       .CreatedAt = StoreAt("2026-01-02T03:04:01Z"), .UpdatedAt = StoreAt("2026-01-02T03:04:02Z")};
  EXPECT_EQ(EncodeCodexListenAttempt(a),
            R"({"attempt_id":"cat_1","binding_id":"cbd_1","binding_generation":"g1","delivery_attempt":2,)"
            R"("message_id":"msg_1","notification_id":"ntf_1","claim_id":"clm_1","operation_id":"op_1",)"
            R"("client_user_message_id":"cum_1","submission_turn_id":"turn_1","containing_turn_id":"turn_0",)"
            R"("selector_consumed_at":"2026-01-02T03:04:05.000000000Z","phase":"submitting",)"
            R"("evidence_code":"submit_begin","created_at":"2026-01-02T03:04:01.000000000Z",)"
            R"("updated_at":"2026-01-02T03:04:02.000000000Z"})");
  // Four keys of the full form are dropped when unset: submission_turn_id, containing_turn_id,
  // selector_consumed_at and evidence_code. The remaining texts, such as phase, stay as empty
  // strings.
  EXPECT_EQ(EncodeCodexListenAttempt(CodexListenAttempt{}),
            R"({"attempt_id":"","binding_id":"","binding_generation":"","delivery_attempt":0,"message_id":"",)"
            R"("notification_id":"","claim_id":"","operation_id":"","client_user_message_id":"","phase":"",)"
            R"("created_at":"1970-01-01T00:00:00.000000000Z","updated_at":"1970-01-01T00:00:00.000000000Z"})");
}

TEST(StoreRecordJSONGoldenTest, TransientRuntimeRecordsWriteTheirExactBytes) {
  // StartedAt is a text here, not a time point, so it is expected back exactly as given, without
  // the nine fraction digits of the Codex records.
  TransientRuntimeRecord r{.RunID = "sess_1", .Host = "zelk", .ZelkBinary = "/usr/bin/zelk", .Profile = "acme.alpha",
                           .Role = "task", .BotName = "alpha", .BotID = "bot_1", .BotAgentID = "ag_1",
                           .SessionName = "pellmor-alpha", .PaneTarget = "%1", .Runtime = "claude",
                           .RuntimeCommand = {"claude", "it's"}, .RuntimeCommandPath = "/bin/claude",
                           .PellmorCommandPath = "/bin/pellmor", .OutputLogPath = "/l", .RuntimePath = "/bin/claude",
                           .CWD = "/w", .Env = {"A=1", "B=<2>"}, .State = "alive",
                           .StartedAt = "2026-01-02T03:04:05Z", .RuntimeLaunchMode = "shell"};
  EXPECT_EQ(EncodeTransientRuntimeRecord(r),
            R"({"run_id":"sess_1","host":"zelk","zelk_binary":"/usr/bin/zelk","profile":"acme.alpha",)"
            R"("role":"task","bot_name":"alpha","bot_id":"bot_1","bot_agent_id":"ag_1",)"
            R"("session_name":"pellmor-alpha","pane_target":"%1","runtime":"claude",)"
            R"("runtime_command":["claude","it's"],)"
            R"("runtime_command_path":"/bin/claude","pellmor_command_path":"/bin/pellmor","output_log_path":"/l",)"
            R"("runtime_path":"/bin/claude","cwd":"/w","env":["A=1","B=<2>"],"state":"alive",)"
            R"("started_at":"2026-01-02T03:04:05Z","runtime_launch_mode":"shell"})");
  // The two lists differ when empty: runtime_command is still written as [], while env is left
  // out. Also dropped are host, zelk_binary, bot_id, bot_agent_id, pellmor_command_path,
  // output_log_path and runtime_launch_mode.
  EXPECT_EQ(EncodeTransientRuntimeRecord(TransientRuntimeRecord{}),
            R"({"run_id":"","profile":"","role":"","bot_name":"","session_name":"","pane_target":"","runtime":"",)"
            R"("runtime_command":[],"runtime_command_path":"","runtime_path":"","cwd":"","state":"",)"
            R"("started_at":""})");
}

// An event's data and an outbox payload are stored as the compact encoding of
// the json object of their members, byte for byte.
TEST(StoreRecordJSONGoldenTest, EventDataAndOutboxPayloadMatchTheirJsonEncoding) {
  // The first case must give {}. The third needs escapes for a quote, a backslash, a line break
  // and a control byte, and its lone 0xff is not valid UTF-8, so the encoder has to match
  // base::JSONCompact on bad input too. 1 << 40 is 1099511627776, past the 32-bit range.
  const std::vector<detail::EventData> events = {
      {},
      {{"message_id", std::string("msg_1")}, {"profile", std::string("acme.beta")}},
      {{"z", std::string("q\"uo\\te\n\u00e9\x01\xff")}, {"attempt", int64_t{-3}}, {"a", int64_t{1} << 40}},
  };
  for (const auto& data : events) {
    // A plain nlohmann::json object sorts its keys, so the third case is expected in the order a,
    // attempt, z.
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : data) {
      if (const auto* s = std::get_if<std::string>(&v)) {
        j[k] = *s;
      } else {
        // std::get throws if the value is not an int64_t, so a case with another kind of value
        // would fail rather than be skipped.
        j[k] = std::get<int64_t>(v);
      }
    }
    EXPECT_EQ(detail::EncodeEventData(data), base::JSONCompact(j));
  }
  // Empty lists must come out as [], not as null or a missing key.
  const std::vector<detail::OutboxPayload> payloads = {
      {{}, {}, ""},
      {{"bot:b1", "profile:acme.\"x"}, {"msg_1", "msg_2"}, "ab12"},
  };
  for (const auto& p : payloads) {
    // ordered_json keeps the order of insertion; the sorting json type would put fingerprint first
    // and the comparison would fail.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["recipients"] = p.recipients;
    j["message_ids"] = p.message_ids;
    j["fingerprint"] = p.fingerprint;
    EXPECT_EQ(detail::EncodeOutboxPayload(p), base::JSONCompact(j));
    // The text is also read back, but only message_ids is compared. The ASSERT ends the test
    // before a failed result is dereferenced.
    auto back = detail::DecodeOutboxPayload(detail::EncodeOutboxPayload(p));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->message_ids, p.message_ids);
  }
}

}  // namespace
}  // namespace pellmorbus
