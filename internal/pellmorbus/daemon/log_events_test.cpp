/*
 * Checks what the daemon's log builders let through and what they hold back, and that the message
 * lines match their json form. The builder tests compare or search the returned json directly. The
 * line tests give structuredLogger a lambda that collects each line and a fixed clock, so no log
 * file is opened and timestamps are predictable.
 */
#include "internal/pellmorbus/daemon/log_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {
namespace {

TEST(SafeSocketStringParam, OnlyWellFormedSecretFreeValues) {
  // Each value fails for its own reason: an id with 19 characters after the prefix where the
  // accepted one below has 20, a number instead of a string, a bot name of 2 characters, a profile
  // without a dot, and a key that is not on the list.
  nlohmann::json params = {
      {"message_id", "msg_" + std::string(19, 'a')}, {"op_id", 5},        {"bot", "ab"},
      {"profile", "nodot"},                          {"empty", ""},
  };
  for (const char* key : {"message_id", "op_id", "bot", "profile", "empty"}) {
    EXPECT_FALSE(safeSocketStringParam(params, key)) << key;
  }
  nlohmann::json good = {{"message_id", "msg_" + std::string(20, 'a')},
                         {"op_id", "op_" + std::string(20, 'b')},
                         {"bot", "abc"},
                         {"profile", "alpha-one.beta-two"}};
  for (const char* key : {"message_id", "op_id", "bot", "profile"}) EXPECT_TRUE(safeSocketStringParam(good, key)) << key;
  // A secret-shaped token is left out whatever the key.
  nlohmann::json secret = {{"bot", "pcp_abcdefghijklmnopqrstuvwxyz"}};
  // The token has 30 characters, so the bot length range of 3 to 63 would not refuse it by itself.
  EXPECT_FALSE(safeSocketStringParam(secret, "bot"));
}

TEST(SocketRequestLogData, ParameterProfileReplacesTheAuthProfile) {
  SocketRequest req;
  req.ID = "req_1";
  req.Op = "messages.receive";
  SocketAuth auth;
  auth.Mode = "session";
  // Neither this capability nor the body parameter below appears in the expected object. Since
  // whole objects are compared, any additional key would fail the test.
  auth.Capability = "pcp_neverlogged000000000000";
  auth.Profile = "auth-prof.one-two";
  auth.SessionID = "sess_x";
  auth.SessionGeneration = "gen_y";
  req.Auth = auth;
  req.Params = std::make_shared<const nlohmann::json>(nlohmann::json{{"profile", "para-prof.one-two"}, {"body", "secret"}});
  nlohmann::json data = socketRequestLogData(req);
  EXPECT_EQ(data, (nlohmann::json{{"request_id", "req_1"},
                                  {"op", "messages.receive"},
                                  {"auth_mode", "session"},
                                  {"profile", "para-prof.one-two"},
                                  {"session_id", "sess_x"},
                                  {"session_generation", "gen_y"}}));
}

TEST(SessionLogData, EmptyHostIsTmuxAndPathsStayOut) {
  SessionRecord r;
  r.SessionID = "sess_1";
  r.Profile = "alpha-one.beta-two";
  r.BotName = "alpha";
  r.CapabilityFile = "/secret/path.cap";
  nlohmann::json data = sessionLogData(r);
  EXPECT_EQ(data["host"], "tmux");
  EXPECT_FALSE(data.contains("bot_id"));
  // Searches the whole dump rather than one key, so the path is found under whatever name it might
  // be added.
  EXPECT_EQ(data.dump().find("/secret/path.cap"), std::string::npos);
}

TEST(MessageReceivedLog, ClaimHolderType) {
  std::vector<std::string> lines;
  structuredLogger log([&](std::string_view l) { lines.emplace_back(l); }, [] { return base::TimePoint{}; });
  MessageEnvelope e;
  e.id = "msg_1";
  logMessageReceived(log, e);
  e.delivery.claim_holder = "session:sess_1:gen_1";
  logMessageReceived(log, e);
  e.delivery.claim_holder = "owner:alpha";
  logMessageReceived(log, e);
  // Set before the last call only, so lines[3] is the line to search for it.
  e.body.content = "<never logged>";
  e.delivery.claim_holder = "x";
  logMessageReceived(log, e);
  // Has to be an ASSERT: lines[3] is indexed below, and a shorter vector must end the test first.
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(nlohmann::json::parse(l)["data"]["claim_holder_type"]);
  EXPECT_EQ(got, (std::vector<std::string>{"", "session", "owner", "other"}));
  // Searching without the angle brackets keeps the check valid even if an encoder escapes them.
  EXPECT_EQ(lines[3].find("never logged"), std::string::npos);
}

// The message lines are written without building a json object; each is the
// line the json object of the same members encodes to, byte for byte.
TEST(MessageLogLines, MatchTheirJsonEncoding) {
  std::vector<std::string> lines;
  // One instant is used both by the logger's clock and by encodeLine, otherwise the ts values
  // would differ between actual and expected lines.
  const base::TimePoint at = base::Now();
  structuredLogger log([&](std::string_view l) { lines.emplace_back(l); }, [&] { return at; });
  MessageEnvelope bare;
  bare.id = "msg_1";
  MessageEnvelope full;
  full.id = "msg_full";
  full.profile = "acme.beta";
  // Quote, newline, a non-ASCII letter and a control character exercise the string escaping, which
  // both encodings must do alike.
  full.bot_name = "be\"ta\n\u00e9\x01";
  full.source = "local";
  full.kind = "message";
  full.bot_id = "bot_1";
  full.bot_agent_id = "ag_1";
  full.delivery.state = "claimed";
  full.delivery.lease_expires_at = "2026-01-02T03:04:05.000000000Z";
  full.delivery.claim_holder = "session:sess_1:gen_1";
  full.delivery.session_id = "sess_1";
  full.delivery.session_generation = "gen_1";
  full.delivery.session_scope.type = "scope\\type";
  // Set but empty: the optional has a value, so session_scope_id must still appear, as "".
  full.delivery.session_scope.id = "";
  const localWriteSender sender{"acme.alpha", "alpha", "bot_a", "ag_a"};
  const localWriteSender bareSender{"acme.alpha", "alpha", "", ""};
  for (const MessageEnvelope* e : {&bare, &full}) {
    SCOPED_TRACE(e->id);
    // Starts afresh for each message, in step with want, which is local to the loop body.
    lines.clear();
    std::vector<std::string> want;
    auto expect = [&](LogLevel level, std::string_view msg, const nlohmann::json& data) {
      want.push_back(structuredLogger::encodeLine(level, msg, data, at));
    };
    for (const auto* s : {&sender, &bareSender}) {
      // replayed is true for the full message and false for the bare one, so both flag values are
      // compared.
      logLocalBusWrite(log, "op_1", e == &full, *e, *s);
      nlohmann::json d = messageLogData(*e);
      d["outbox_id"] = "op_1";
      d["from_profile"] = s->profile;
      d["from_bot"] = s->bot;
      if (!s->bot_id.empty()) d["from_bot_id"] = s->bot_id;
      if (!s->bot_agent_id.empty()) d["from_bot_agent_id"] = s->bot_agent_id;
      d["replayed"] = e == &full;
      expect(LogLevel::kInfo, "bus.local_write", d);
    }
    logLeaseAcquired(log, "claim", *e);
    nlohmann::json acquired = messageLogData(*e);
    acquired["mode"] = "claim";
    expect(LogLevel::kInfo, "lease.acquired", acquired);
    logLeaseRenewed(log, *e);
    expect(LogLevel::kInfo, "lease.renewed", messageLogData(*e));
    logMessageProxied(log, "ack", *e);
    expect(LogLevel::kInfo, "message.ack_proxied", messageLogData(*e));
    logMessageEvent(log, LogLevel::kWarn, "message.acked", *e);
    expect(LogLevel::kWarn, "message.acked", messageLogData(*e));
    logMessageReceived(log, *e);
    nlohmann::json received = messageLogData(*e);
    // The full message has a "session:" holder and the bare one has none; messageLogData does not
    // carry this key, so it is added by hand.
    received["claim_holder_type"] = e == &full ? "session" : "";
    expect(LogLevel::kInfo, "message.received", received);
    // Comparing the vectors checks the number and order of lines too, so each log call above needs
    // its expect in the same sequence.
    EXPECT_EQ(lines, want);
  }
}

}  // namespace
}  // namespace pellmorbus
