#include "internal/pellmorbus/daemon/log_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {
namespace {

TEST(SafeSocketStringParam, OnlyWellFormedSecretFreeValues) {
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
  EXPECT_FALSE(safeSocketStringParam(secret, "bot"));
}

TEST(SocketRequestLogData, ParameterProfileReplacesTheAuthProfile) {
  SocketRequest req;
  req.ID = "req_1";
  req.Op = "messages.receive";
  SocketAuth auth;
  auth.Mode = "session";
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
  e.body.content = "<never logged>";
  e.delivery.claim_holder = "x";
  logMessageReceived(log, e);
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(nlohmann::json::parse(l)["data"]["claim_holder_type"]);
  EXPECT_EQ(got, (std::vector<std::string>{"", "session", "owner", "other"}));
  EXPECT_EQ(lines[3].find("never logged"), std::string::npos);
}

}  // namespace
}  // namespace pellmorbus
