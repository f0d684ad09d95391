/*
 * Drives the validation gate with whole request lines and compares the refusal it gives, and
 * checks a few neighbouring text rules directly. Small builders assemble JSON from fragments, Gate
 * decodes and validates the line, and RunCases compares the outcome with the expected message.
 * Since the gate stops at its first refusal, a case with several faults also fixes the order of
 * the checks. The fixed ids and tokens below are well-formed, so that a refusal comes from the
 * part a case changes.
 */
#include "internal/pellmorbus/protocol/gate.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/agent_text.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using nlohmann::json;

// What a caller would be told about one line. The default value stands for a request that passed,
// which lets Gate return an empty one on success.
struct Outcome {
  std::string code;  // "" when the gate passes
  std::string message;
  bool retryable = false;
};

// What the daemon answers for a request line before authorisation and
// dispatch: the decoding failure, or the gate's first refusal.
Outcome Gate(const std::string& line) {
  // The two failures are kept apart: a line that cannot be decoded has no base::Error to classify,
  // so its outcome is written out here, while a refusal by the gate goes through
  // classifySocketValidationError.
  auto req = DecodeSocketRequest(line);
  if (!req) return {"VALIDATION_ERROR", "invalid json", false};
  auto decoded = detail::validateAndDecodeSocketRequest(std::move(*req));
  // The decoded request is dropped; tests that look at its Params call the gate themselves.
  if (decoded) return {};
  auto se = detail::classifySocketValidationError(decoded.error());
  return {se.Code, se.Message, se.Retryable};
}

// Twenty-four characters after the prefix, which meets both the 20-byte minimum for auth and the
// token's own minimum of 20 after its prefix. The same value serves as the secret that message
// bodies and model names must not hold.
const std::string kGateCap = std::string(kCapabilityPrefix) + std::string(24, 'c');
// The profile of both the owner and the session builders, so a params profile equal to it agrees
// with the auth, and "other-bot.team-one" does not.
const std::string kGateProfile = "alpha-bot.team-one";
// Also used as the run_id of runtime.stop, which accepts this form.
const std::string kGateSession = "sess_" + std::string(24, 's');
const std::string kGateGen = "gen_" + std::string(20, 'g');
const std::string kGateMsg = "msg_" + std::string(24, 'm');
const std::string kOp = "op_" + std::string(24, 'o');
const std::string kThread = "0123abcd-0000-1111-2222-333344445555";

// The extra text goes in raw before the closing brace, so it has to bring its own leading comma.
// For example, ,"profile":null yields an owner auth whose profile key is present but null.
std::string OwnerAuth(const std::string& extra = "") {
  return R"({"mode":"owner","capability":")" + kGateCap + "\"" + extra + "}";
}
// Owner auth with a profile, needed wherever the gate compares the caller's profile with params
// or, as for runtime.stop, asks for one.
std::string OwnerP() { return OwnerAuth(R"(,"profile":")" + kGateProfile + "\""); }
// Holds all four values a session auth must have. Cases that leave one of them out spell the JSON
// by hand.
std::string SessionAuth() {
  return R"({"mode":"session","capability":")" + kGateCap + R"(","profile":")" + kGateProfile + R"(","session_id":")" +
         kGateSession + R"(","session_generation":")" + kGateGen + "\"}";
}

// The id, auth and params are raw JSON, not text to be quoted. This lets a case send the number 7
// as an id or null as auth. The operation name is put between quotes without escaping.
std::string Line(const std::string& op, const std::string& auth, const std::string& params,
                 const std::string& id = "\"req_test-1\"") {
  std::string s = "{\"id\":" + id + ",\"op\":\"" + op + "\"";
  // Empty text leaves the key out, while "null" writes it with a null value. The gate tells these
  // apart: health passes without auth but refuses "auth": null.
  if (!auth.empty()) s += ",\"auth\":" + auth;
  if (!params.empty()) s += ",\"params\":" + params;
  return s + "}";
}

// Owner request with params.
std::string O(const std::string& op, const std::string& params) { return Line(op, OwnerP(), params); }
// Session request with params.
std::string S(const std::string& op, const std::string& params) { return Line(op, SessionAuth(), params); }

// Quotes and escapes a value through the JSON writer, for use inside a hand-written fragment.
std::string Q(const std::string& s) { return json(s).dump(); }

// One request line and the exact message expected for it.
struct Case {
  std::string line;
  std::string message;  // "" when the request passes
};

// Each failed comparison prints its line, since a table holds many cases and the loop goes on
// after a mismatch.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Outcome got = Gate(c.line);
    // The message is compared for passing cases too: an empty expectation fails as soon as the
    // gate refuses.
    EXPECT_EQ(got.message, c.message) << c.line;
    if (!c.message.empty()) {
      // A missing auth is the one refusal in these tables with a code of its own; the others share
      // VALIDATION_ERROR. The expected code is derived from the message, so cases need not state
      // it.
      EXPECT_EQ(got.code, c.message == "missing auth" ? "UNAUTHORIZED" : "VALIDATION_ERROR") << c.line;
      EXPECT_FALSE(got.retryable);
    }
  }
}

// The byte-by-byte checks of a request id and of a capability token accept
// exactly what their patterns accept: every byte class at each place, both
// length bounds, a wrong or missing prefix and a trailing line feed.
TEST(GateTest, HandCheckedShapesAgreeWithTheirPatterns) {
  // The patterns serve as the reference here, and the hand-written checks are what is being
  // tested.
  const Patterns& p = BusPatterns();
  // One row for each hand-written check, so that both go through the same generated texts.
  struct Shape {
    const base::Pattern* pattern;
    // A plain function pointer is enough, because the lambdas in the rows capture nothing.
    bool (*check)(std::string_view);
    std::string prefix;
    // Both bounds count the bytes after the prefix, not the whole text.
    size_t min, max;
    // Set for the request id, because isSafeSocketRequestID refuses on either ground and the
    // pattern alone would then expect too much.
    bool secretScan;  // a text holding a secret value is refused as well
  } shapes[] = {
      {&p.socketRequestIDPattern, [](std::string_view s) { return detail::isSafeSocketRequestID(s); }, "req_", 1, 116,
       true},
      {&p.capabilityTokenPattern, [](std::string_view s) { return detail::isCapabilityToken(s); },
       std::string(kCapabilityPrefix), 20, 128, false},
  };
  std::string bytes;
  // All 256 byte values, including NUL, the line feed and the bytes above 127, which may be
  // negative as char.
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  for (const Shape& shape : shapes) {
    // Prefix faults: no text at all, the prefix with nothing after it, the prefix without its
    // first byte, and a stray byte ahead of it.
    std::vector<std::string> texts = {"", shape.prefix, shape.prefix.substr(1) + "a", "x" + shape.prefix + "a"};
    // Both sides of each bound. For the request id these are 0, 1, 2, 115, 116 and 117 bytes after
    // the prefix; for the capability 19, 20, 21, 127, 128 and 129.
    for (size_t n : {shape.min - 1, shape.min, shape.min + 1, shape.max - 1, shape.max, shape.max + 1}) {
      texts.push_back(shape.prefix + std::string(n, 'a'));
      // A line feed at the end is tried at each length because some pattern engines let an end
      // anchor match just before it.
      texts.push_back(shape.prefix + std::string(n, 'a') + "\n");
      std::string upper = shape.prefix;
      // The cast is needed because toupper is undefined for negative values other than EOF.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // An upper-case prefix with a valid tail shows that the prefix is compared with regard to
      // case.
      texts.push_back(upper + std::string(n, 'a'));
    }
    for (char c : bytes) {
      // The filler alone already exceeds the minimum and stays far below the maximum: 2 bytes plus
      // the tested one for a request id, 21 plus one for a capability. So the length cannot be the
      // reason for a refusal, only the byte.
      texts.push_back(shape.prefix + std::string(shape.min + 1, 'a') + c);
      // The same byte directly after the prefix, with capital letters as filler so that both cases
      // of letter occur.
      texts.push_back(shape.prefix + c + std::string(shape.min + 1, 'Z'));
    }
    // A two-byte UTF-8 letter, to show that bytes outside ASCII are refused as a sequence too.
    texts.push_back(shape.prefix + std::string(shape.min, 'a') + "\xc3\xa9");
    for (const std::string& t : texts) {
      // FullMatch asks for the whole text to match, so bytes before or after a valid form count
      // against it.
      bool want = shape.pattern->FullMatch(t) && !(shape.secretScan && detail::containsSecretValue(t));
      EXPECT_EQ(shape.check(t), want) << shape.pattern->String() << " / " << t;
    }
  }
}

// Checks the operation names and their session flags against a list written out here, apart from
// the gate's own table.
TEST(GateTest, OperationTable) {
  EXPECT_TRUE(detail::isSocketOperation("health"));
  EXPECT_FALSE(detail::isSocketOperation("messages.delete"));
  // The counts are taken from this list, so a new operation has to be added to it by hand and both
  // totals below adjusted.
  int count = 0, session = 0;
  for (const char* op :
       {"health", "health.private", "reload-profiles", "messages.send", "messages.wait", "messages.receive",
        "messages.renew", "messages.ack", "messages.release", "messages.list", "messages.sent", "messages.repair",
        "activity.complete", "sessions.register", "sessions.start", "sessions.stop", "sessions.reset-complete",
        "sessions.status", "sessions.nudge", "runtime.start", "runtime.stop", "runtime.status", "runtime.list",
        "listen.handles", "listen.claim", "listen.release", "listen.codex.bind", "listen.codex.status",
        "listen.codex.stop", "listen.codex.abandon", "listen.codex.receive", "listen.codex.output-complete",
        "listen.codex.drain", "listen.codex.resume-admission", "listen.codex.cancel-owned-drain",
        "listen.codex.complete-controlled-startup", "agents.mint-ephemeral", "sync.manifest", "sync.read",
        "sync.snapshot", "sync.archive", "principal.proxy-stop", "principal.proxy-refresh",
        "principal.sessions-retire"}) {
    // A name dropped from the gate's table or spelled differently there fails here and is printed.
    EXPECT_TRUE(detail::isSocketOperation(op)) << op;
    count++;
    if (detail::isSessionSocketOperation(op)) session++;
  }
  EXPECT_EQ(count, 44);
  // Thirteen operations open to owner and session alike, plus the four of sync.
  EXPECT_EQ(session, 17);
}

// Covers what is refused before the operation's parameters are looked at: undecodable lines,
// request ids, operation names and the form of auth.
TEST(GateTest, EnvelopeAndAuth) {
  // Has to stay below the 20-byte minimum with the prefix included, so it depends on the prefix
  // being at most four bytes long.
  std::string cap19 = std::string(kCapabilityPrefix) + std::string(15, 'c');
  // Several cases carry more than one fault to fix the order. The session auth with the short
  // capability also has a bad profile and no ids, yet only the capability is reported. The next
  // ones add one valid field at a time, and the refusal moves on from profile to session id to
  // generation. For messages.ack, an auth that is null, absent or an array counts as missing,
  // whereas an empty object is an auth with an invalid mode.
  RunCases({
      {"[1]", "invalid json"},
      {"{", "invalid json"},
      {Line("health", "", "{}"), ""},
      {Line("health", "null", "{}"), "health must not include auth"},
      {Line("health", "\"x\"", "{}"), "health must not include auth"},
      {Line("health", "", "{}", "7"), "invalid request id"},
      {Line("health", "", "{}", "\"req_a_b\""), "invalid request id"},
      {Line("health", "", "{}", "\"req_" + std::string(117, 'a') + "\""), "invalid request id"},
      {Line("health", "", "{}", "\"req_" + std::string(116, 'a') + "\""), ""},
      {Line("nope", OwnerAuth(), "{}"), "invalid operation"},
      {Line("messages.ack", "null", "{}"), "missing auth"},
      {Line("messages.ack", "", "{}"), "missing auth"},
      {Line("messages.ack", "[]", "{}"), "missing auth"},
      {Line("agents.mint-ephemeral", "", R"({"session":"tok"})"), ""},
      {Line("agents.mint-ephemeral", OwnerAuth(), R"({"session":"tok"})"), ""},
      {Line("messages.ack", "{}", "{}"), "invalid auth mode"},
      {Line("messages.ack", R"({"mode":5})", "{}"), "invalid auth mode"},
      {Line("messages.ack", R"({"mode":"admin","capability":")" + kGateCap + "\"}", "{}"), "invalid auth mode"},
      {Line("health.private", R"({"mode":"owner","capability":")" + cap19 + "\"}", "{}"),
       "invalid owner capability"},
      {Line("health.private", OwnerAuth(R"(,"session_id":null)"), "{}"),
       "owner auth must not include session fields"},
      {Line("health.private", OwnerAuth(R"(,"session_generation":")" + kGateGen + "\""), "{}"),
       "owner auth must not include session fields"},
      {Line("health.private", OwnerAuth(R"(,"profile":null)"), "{}"), "invalid owner profile"},
      {Line("health.private", OwnerAuth(R"(,"profile":"Bad")"), "{}"), "invalid owner profile"},
      {Line("health.private", OwnerAuth(), "{}"), ""},
      {Line("messages.ack",
            R"({"mode":"session","capability":")" + cap19 + R"(","profile":"bad"})",
            "{}"),
       "invalid session capability"},
      {Line("messages.ack", R"({"mode":"session","capability":")" + kGateCap + "\"}", "{}"), "invalid session profile"},
      {Line("messages.ack",
            R"({"mode":"session","capability":")" + kGateCap + R"(","profile":")" + kGateProfile + R"(","session_id":null})",
            "{}"),
       "invalid session id"},
      {Line("messages.ack",
            R"({"mode":"session","capability":")" + kGateCap + R"(","profile":")" + kGateProfile + R"(","session_id":")" +
                kGateSession + "\"}",
            "{}"),
       "invalid session generation"},
  });
}

// Covers the decoding of params and the rules that tie them to the caller, then the path for
// requests built in-process.
TEST(GateTest, ParamsDecodingAndScope) {
  // Params must be an object: null, an array, a string holding "{}" and an absent key are refused
  // alike. Many later cases come in pairs that differ only in the caller or in one value. An owner
  // stopping a session must select it, while a session sending the same empty params passes. In
  // activity.complete the owner is refused when params lack the profile, when they name another
  // one, and when the auth has none; only agreement on both sides passes.
  RunCases({
      {Line("health.private", OwnerAuth(), "null"), "invalid params"},
      {Line("health.private", OwnerAuth(), "[]"), "invalid params"},
      {Line("health.private", OwnerAuth(), ""), "invalid params"},
      {Line("health.private", OwnerAuth(), "\"{}\""), "invalid params"},
      {Line("health.private", OwnerAuth(), R"({"x":1})"), "unexpected param"},
      {S("messages.sent", "{}"), "session auth is not allowed for this operation"},
      {S("messages.send", R"({"to":["beta-bot"],"body":{"format":"markdown","content":"hi"}})"), ""},
      {O("sync.read", R"({"slug":"abc"})"), "principal sync broker requires session auth"},
      {O("sync.read", R"({"slug":"A"})"), "invalid sync document slug"},  // params come first
      {S("sync.read", R"({"slug":"abc"})"), ""},
      {S("reload-profiles", "{}"), "session reload requires ferlins_home"},
      {S("reload-profiles", R"({"ferlins_home":"~/team"})"), ""},
      {O("reload-profiles", "{}"), ""},
      {O("activity.complete", R"({"message_id":")" + kGateMsg + "\"}"), "owner profile does not match activity profile"},
      {O("activity.complete", R"({"message_id":")" + kGateMsg + R"(","profile":"other-bot.team-one"})"),
       "owner profile does not match activity profile"},
      {Line("activity.complete", OwnerAuth(), R"({"message_id":")" + kGateMsg + R"(","profile":")" + kGateProfile + "\"}"),
       "owner profile does not match activity profile"},
      {O("activity.complete", R"({"message_id":")" + kGateMsg + R"(","profile":")" + kGateProfile + "\"}"), ""},
      {S("activity.complete", R"({"message_id":")" + kGateMsg + "\"}"), ""},
      {O("sessions.nudge", R"({"message_id":")" + kGateMsg + "\"}"), "missing session selector"},
      {O("sessions.nudge", R"({"message_id":")" + kGateMsg + R"(","bot":"beta-bot"})"), ""},
      {O("sessions.stop", "{}"), "missing session selector"},
      {S("sessions.stop", "{}"), ""},
      {O("runtime.list", R"({"profile":"other-bot.team-one"})"), "owner profile does not match runtime profile"},
      {Line("runtime.list", OwnerAuth(), R"({"profile":")" + kGateProfile + "\"}"),
       "owner profile does not match runtime profile"},
      {O("runtime.list", R"({"profile":")" + kGateProfile + "\"}"), ""},
      {Line("runtime.stop", OwnerAuth(), R"({"run_id":")" + kGateSession + "\"}"), "runtime stop requires owner profile"},
      {O("runtime.stop", R"({"run_id":")" + kGateSession + "\"}"), ""},
  });
  // A request built in-process carries Params instead of a params key.
  SocketRequest req;
  // The id and operation are valid and health needs no auth, so the envelope passes and params
  // alone decide the outcome.
  req.ID = "req_inproc";
  req.Op = "health";
  // The gate takes its request by value and req is copied into the call, so the same req can be
  // completed and sent again below.
  EXPECT_FAILS_WITH(detail::validateAndDecodeSocketRequest(req), "invalid params");
  // An empty object is enough for health; what was refused above was having no params at all.
  req.Params = std::make_shared<const json>(json::object());
  EXPECT_TRUE(detail::validateAndDecodeSocketRequest(req).has_value());
  // The decoded request carries the params object.
  auto ok = DecodeSocketRequest(Line("health", "", R"({"brief":true})"));
  // Moved from here on; ok must not be read again.
  auto decoded = detail::validateAndDecodeSocketRequest(std::move(*ok));
  // An assertion, because the next line dereferences the result and could not run after a refusal.
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ((*decoded->Params)["brief"], true);
}

// Goes through the parameter rules by operation. The caller is chosen so that its own rules do not
// interfere, and one parameter at a time is then bent out of shape.
TEST(GateTest, ParameterRules) {
  // A member without braces, to be joined with others into an object. Its format and content are
  // valid, so send cases that use it fail on something else.
  const std::string body = R"("body":{"format":"markdown","content":"hi"})";
  // A list of 51 recipients, each of which is accepted alone, so its refusal is due to the count.
  std::string to51 = "[";
  // The comma goes before every entry but the first, which keeps the array valid JSON.
  for (int i = 0; i < 51; i++) to51 += std::string(i ? "," : "") + "\"beta-bot\"";
  to51 += "]";
  // A valid message id as a bare member; cases open the brace before it and append the parameter
  // under test.
  const std::string m = R"("message_id":")" + kGateMsg + "\"";
  // Sixty-four lower-case hex digits, used as credential fingerprint and as sync hash. Capitals of
  // the same length are refused for both.
  const std::string fp = std::string(64, 'a');
  // Accepted as a principal runtime key; swapping the last letter for a capital is refused
  // although the length stays the same.
  const std::string key24 = std::string(24, 'a');
  // Numeric limits are tried on both sides where they matter: a lease_ttl_ms of 1000 and of
  // 3600000 passes, 999 and 3600001 do not. 1e3 passes because its value is whole, while 1500.5 is
  // refused. Null is not treated alike everywhere: thread_id accepts it, bot and refs do not. A
  // model given as empty text passes when requested_model_set is true, but the flag without a
  // model is refused. Parameters unknown to an operation are refused even when another operation
  // takes them, as lease_ttl_ms is for messages.ack but not for messages.renew.
  RunCases({
      // health
      {Line("health", "", R"({"brief":"yes"})"), "invalid brief"},
      {Line("health", "", R"({"brief":false})"), ""},
      // messages.send
      {O("messages.send", "{\"to\":[\"beta-bot\"]," + body + "}"), ""},
      {O("messages.send", "{\"to\":[\"@beta-bot\"," + Q(kGateProfile) + "]," + body + "}"), ""},
      {O("messages.send", "{\"to\":[\"@\"]," + body + "}"), "invalid to"},
      {O("messages.send", "{\"to\":[\"@@beta-bot\"]," + body + "}"), "invalid to"},
      {O("messages.send", "{\"to\":[\"ab\"]," + body + "}"), "invalid to"},
      {O("messages.send", "{\"to\":[]," + body + "}"), "invalid to"},
      {O("messages.send", "{\"to\":\"beta-bot\"," + body + "}"), "invalid to"},
      {O("messages.send", "{\"to\":" + to51 + "," + body + "}"), "invalid to"},
      {O("messages.send", R"({"to":["beta-bot"]})"), "invalid body"},
      {O("messages.send", R"({"to":["beta-bot"],"body":{"format":"text","content":"hi"}})"), "invalid body"},
      {O("messages.send", R"({"to":["beta-bot"],"body":{"format":"markdown","content":""}})"), ""},
      {O("messages.send", R"({"to":["beta-bot"],"body":{"format":"markdown","content":"x )" + kGateCap + "\"}}"),
       "invalid body"},
      {O("messages.send", R"({"to":["beta-bot"],"body":{"format":"markdown","content":")" +
                              std::string(1000001, 'a') + "\"}}"),
       "invalid body"},
      {O("messages.send", "{\"from_bot\":\"X\",\"to\":[\"beta-bot\"]," + body + "}"), "invalid from_bot"},
      {O("messages.send", "{\"to\":[\"beta-bot\"]," + body + R"(,"refs":{"pr":12,"done":true,"note":null}})"), ""},
      {O("messages.send", "{\"to\":[\"beta-bot\"]," + body + R"(,"refs":{"api_token":"x"}})"), "invalid refs"},
      {O("messages.send", "{\"to\":[\"beta-bot\"]," + body + R"(,"refs":{"pr":[1]}})"), "invalid refs"},
      {O("messages.send", "{\"to\":[\"beta-bot\"]," + body + R"(,"refs":{"pr":{}}})"), "invalid refs"},
      {O("messages.send", "{\"to\":[\"beta-bot\"]," + body + R"(,"refs":{"pr":")" + std::string(1025, 'a') + "\"}}"),
       "invalid refs"},
      {O("messages.send", "{\"to\":[\"beta-bot\"]," + body + R"(,"refs":{"pr":")" + std::string(1024, 'a') + "\"}}"),
       ""},
      {O("messages.send", "{\"to\":[\"beta-bot\"]," + body + R"(,"refs":null})"), "invalid refs"},
      {O("messages.send", "{\"to\":[\"beta-bot\"]," + body + R"(,"idempotency_key":"op_short"})"),
       "invalid idempotency_key"},
      {O("messages.send", "{\"to\":[\"beta-bot\"]," + body + R"(,"thread_id":null})"), ""},
      {O("messages.send", "{\"to\":[\"beta-bot\"]," + body + R"(,"thread_id":"a\nb"})"), "invalid thread_id"},
      {O("messages.send", "{\"to\":[\"beta-bot\"]," + body + R"(,"cc":[]})"), "unexpected param"},
      // messages.wait
      {O("messages.wait", R"({"timeout_ms":0})"), ""},
      {O("messages.wait", R"({"timeout_ms":86400000})"), ""},
      {O("messages.wait", R"({"timeout_ms":86400001})"), "invalid timeout_ms"},
      {O("messages.wait", R"({"timeout_ms":"5"})"), "invalid timeout_ms"},
      {O("messages.wait", R"({"kinds":[]})"), "invalid kinds"},
      {O("messages.wait", R"({"kinds":["message","doc.mention"]})"), ""},
      {O("messages.wait", R"({"kinds":["mail"]})"), "invalid kinds"},
      {O("messages.wait", R"({"rewake":1})"), "invalid rewake"},
      {O("messages.wait", R"({"listen_session":"-x"})"), "invalid listen_session"},
      {O("messages.wait", R"({"bot":null})"), "invalid bot"},
      {O("messages.wait", R"({"profile":"x"})"), "invalid profile"},
      {O("messages.wait", R"({"expected_credential_fingerprint":")" + std::string(64, 'A') + "\"}"),
       "invalid expected_credential_fingerprint"},
      // receive, renew, ack, release
      {O("messages.receive", "{}"), "invalid message_id"},
      {O("messages.receive", "{" + m + ",\"expected_credential_fingerprint\":\"" + fp + "\"}"), ""},
      {O("messages.ack", "{" + m + ",\"lease_ttl_ms\":1000}"), "unexpected param"},
      {O("messages.renew", "{" + m + ",\"lease_ttl_ms\":1000}"), ""},
      {O("messages.renew", "{" + m + ",\"lease_ttl_ms\":3600000}"), ""},
      {O("messages.renew", "{" + m + ",\"lease_ttl_ms\":1e3}"), ""},
      {O("messages.renew", "{" + m + ",\"lease_ttl_ms\":999}"), "invalid lease_ttl_ms"},
      {O("messages.renew", "{" + m + ",\"lease_ttl_ms\":3600001}"), "invalid lease_ttl_ms"},
      {O("messages.renew", "{" + m + ",\"lease_ttl_ms\":1500.5}"), "invalid lease_ttl_ms"},
      {O("messages.ack", "{" + m + ",\"op_id\":\"x\"}"), "invalid op_id"},
      {O("messages.release", "{" + m + ",\"op_id\":" + Q(kOp) + ",\"reason\":\"done\"}"), ""},
      {O("messages.release", "{" + m + ",\"reason\":\"a\\rb\"}"), "invalid reason"},
      {O("messages.release", "{" + m + ",\"reason\":\"" + std::string(513, 'r') + "\"}"), "invalid reason"},
      // list, sent, repair
      {O("messages.list", R"({"limit":0})"), "invalid limit"},
      {O("messages.list", R"({"limit":201})"), "invalid limit"},
      {O("messages.list", R"({"limit":1,"state":"acked","cursor":"a:b.c"})"), ""},
      {O("messages.list", R"({"limit":200})"), ""},
      {O("messages.list", R"({"state":"gone"})"), "invalid state"},
      {O("messages.list", R"({"cursor":"a b"})"), "invalid cursor"},
      {O("messages.sent", R"({"state":"acked"})"), "unexpected param"},
      {O("messages.repair", "{}"), "repair requires dry_run"},
      {O("messages.repair", R"({"dry_run":true,"op_id":"bad"})"), "invalid op_id"},
      // sessions
      {O("sessions.register", R"({"profile":")" + kGateProfile + R"(","bot_name":"beta-bot","scope_type":"profile",)"
                              R"("scope_id":")" + kGateProfile + "\"}"),
       ""},
      {O("sessions.register", R"({"profile":")" + kGateProfile + R"(","bot_name":"beta-bot"})"), "invalid scope_type"},
      {O("sessions.start", R"({"requested_model":"","requested_model_set":true})"), ""},
      {O("sessions.start", R"({"requested_model":"gpt","requested_model_set":false})"),
       "invalid requested_model_set"},
      {O("sessions.start", R"({"requested_model_set":true})"), "invalid requested_model"},
      {O("sessions.start", R"({"requested_model":" gpt","requested_model_set":true})"), "invalid requested_model"},
      {O("sessions.start", R"({"expected_model":""})"), "invalid expected_model"},
      {O("sessions.start", R"({"expected_runtime":"gemini"})"), "invalid expected_runtime"},
      {O("sessions.start", R"({"scope_type":"doc","scope_id":"abc"})"), "invalid scope_type"},
      {O("sessions.start", R"({"profile":")" + kGateProfile + R"(","scope_type":"profile","scope_id":"other-bot.team-one"})"),
       "invalid scope_id"},
      {O("sessions.start", R"({"profile":")" + kGateProfile + R"(","scope_type":"profile","scope_id":")" + kGateProfile + "\"}"),
       ""},
      {S("sessions.reset-complete", R"({"log_markdown":"x"})"), "log_markdown requires log_path"},
      {S("sessions.reset-complete", R"({"log_markdown":""})"), "invalid log_markdown"},
      {S("sessions.reset-complete", R"({"log_path":"/tmp/log.md","log_markdown":"x"})"), ""},
      {S("sessions.reset-complete", R"({"log_path":"rel/log.md"})"), "invalid log_path"},
      {S("sessions.status", R"({"session_id":"sess_x"})"), "invalid session_id"},
      {S("sessions.nudge", "{}"), "invalid message_id"},
      // runtime
      {O("runtime.start", R"({"profile":")" + kGateProfile + R"(","cwd":"~/w","runtime_command":["claude"],"role":"worker"})"),
       "invalid role"},
      {O("runtime.start", R"({"profile":")" + kGateProfile + R"(","cwd":"~/w","runtime_command":[]})"),
       "invalid runtime_command"},
      {O("runtime.start", R"({"profile":")" + kGateProfile + R"(","cwd":"w","runtime_command":["claude"]})"), "invalid cwd"},
      {O("runtime.start", R"({"profile":")" + kGateProfile + R"(","cwd":"/w","runtime_command":["claude",""]})"),
       "invalid runtime_command"},
      {O("runtime.start", R"({"profile":")" + kGateProfile +
                              R"(","cwd":"/w","runtime_command":["claude"],"runtime_command_path":"/usr/bin/claude",)"
                              R"("role":"task"})"),
       ""},
      {O("runtime.stop", R"({"run_id":"x"})"), "invalid run_id"},
      // listen and codex
      {O("listen.claim", R"({"profile":")" + kGateProfile + R"(","session":"tok","force":true})"), ""},
      {O("listen.claim", R"({"profile":")" + kGateProfile + R"(","force":"y"})"), "invalid force"},
      {O("listen.codex.bind", R"({"profile":")" + kGateProfile + R"(","thread":")" + kThread + R"("})"),
       "invalid Codex home"},
      {O("listen.codex.stop", R"({"thread":")" + kThread + R"("})"), "generation is required"},
      {O("listen.codex.stop", R"({"thread":")" + kThread + R"(","generation":"g"})"), "invalid generation"},
      {O("listen.codex.abandon", R"({"thread":")" + kThread + R"(","generation":")" + kGateGen + R"("})"),
       "attempt id is required"},
      {O("listen.codex.receive", R"({"thread":"x"})"), "invalid thread"},
      {O("listen.codex.receive",
         R"({"thread":")" + kThread + R"(","selector":")" + std::string(kWakeSelectorPrefix) + std::string(43, 'w') +
             "\"}"),
       ""},
      {O("listen.codex.output-complete", R"({"thread":")" + kThread + R"("})"), "invalid attempt id"},
      {O("listen.codex.resume-admission", "{}"), "invalid drain generation"},
      {O("listen.codex.complete-controlled-startup",
         R"({"generation":")" + kGateGen + R"(","version":"  ","pid":5})"),
       "invalid controlled startup identity"},
      {O("listen.codex.complete-controlled-startup",
         R"({"generation":")" + kGateGen + R"(","version":"1.0","pid":0})"),
       "invalid controlled startup pid"},
      {O("listen.codex.complete-controlled-startup",
         R"({"generation":")" + kGateGen + R"(","version":"1.0","pid":2147483647})"),
       ""},
      {O("agents.mint-ephemeral", R"({"session":"tok","display_name":")" + std::string(201, 'd') + "\"}"),
       "invalid display_name"},
      // sync and principal
      {S("sync.snapshot", R"({"slug":"abc","intended_markdown":"# x","base_revision":9007199254740991,)"
                          R"("base_markdown_sha256":")" + fp + "\"}"),
       ""},
      {S("sync.snapshot", R"({"slug":"abc","intended_markdown":"# x","base_revision":-1,)"
                          R"("base_markdown_sha256":")" + fp + "\"}"),
       "invalid sync base revision"},
      {S("sync.snapshot", R"({"slug":"abc","intended_markdown":"# x","base_revision":1,)"
                          R"("base_markdown_sha256":")" + std::string(64, 'F') + "\"}"),
       "invalid sync base hash"},
      {S("sync.manifest", R"({"x":1})"), "unexpected param"},
      {O("principal.proxy-stop", R"({"key":")" + key24 + "\"}"), ""},
      {O("principal.proxy-stop", R"({"key":")" + std::string(23, 'a') + "A\"}"), "invalid principal runtime key"},
      {O("principal.proxy-stop", "{}"), "invalid principal runtime key"},
  });
}

// Checks the model and path rules by calling them directly, without a request around them.
TEST(AgentTextTest, ModelAndPaths) {
  // Blanks at the ends are removed and not refused here, whereas the gate rejects " gpt" as a
  // requested_model.
  EXPECT_EQ(detail::normalizeAgentModel("  gpt-5  ").value(), "gpt-5");
  // Blank text is a success with an empty model, not an error.
  EXPECT_EQ(detail::normalizeAgentModel("   ").value(), "");
  // The limit lies between these two lines: 120 bytes pass and 121 do not.
  EXPECT_FALSE(detail::normalizeAgentModel(std::string(121, 'm')).has_value());
  EXPECT_TRUE(detail::normalizeAgentModel(std::string(120, 'm')).has_value());
  // The literal is split because a hex escape takes in all hex digits that follow, and "b" is one.
  EXPECT_FALSE(detail::normalizeAgentModel("a\x01" "b").has_value());
  // Harmless text around a capability does not hide it.
  EXPECT_FALSE(detail::normalizeAgentModel("model " + kGateCap).has_value());
  EXPECT_TRUE(detail::isSafeHomeOrAbsolutePath("~"));
  EXPECT_TRUE(detail::isSafeHomeOrAbsolutePath("~/x"));
  EXPECT_TRUE(detail::isSafeHomeOrAbsolutePath("/x"));
  // A tilde counts as home only when it stands alone or a slash follows it.
  EXPECT_FALSE(detail::isSafeHomeOrAbsolutePath("~x"));
  EXPECT_FALSE(detail::isSafeHomeOrAbsolutePath("x"));
  EXPECT_FALSE(detail::isSafeHomeOrAbsolutePath("/a\nb"));
  // The leading slash makes this 4097 bytes, and it is refused for its length since a short path
  // of the same form passes.
  EXPECT_FALSE(detail::isSafeHomeOrAbsolutePath("/" + std::string(4096, 'a')));
}

}  // namespace
}  // namespace pellmorbus
