// The service's setup answers are read field by field: a field of another
// kind stays empty and never hides the fields after it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/ferlins_setup/setup.h"
#include "internal/base/seams.h"
#include "internal/testing/fake_service.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::FakeHTTPResponse;

// Drives the start and the poll of a setup against a fake service whose answers mix good fields
// with fields of the wrong kind. Neither call may fail for that: a wrong field takes its empty or
// default value and the others are kept.
TEST(FerlinsSetupAnswersTest, FieldsOfAnotherKindStayEmpty) {
  auto svc = pellmorbus::testing::FakeService::Start();
  ASSERT_TRUE(svc);
  base::HTTPClient client(std::chrono::seconds(10));
  // The second answer is scripted under this path with "/UC-1/poll" added, so the poll depends on
  // the user code read from the first one.
  const std::string codes = "/auth/ferlins/local-setup/device-codes";
  (*svc)->ScriptAnswer(codes, FakeHTTPResponse{201, {}, json{{"userCode", "UC-1"},
                                                             {"deviceCode", 7},
                                                             {"verificationUri", "https://v.example/x"},
                                                             {"interval", "5"},
                                                             {"botSlug", "helper"},
                                                             {"ownerHandle", json::array()}}
                                                            .dump()});
  auto start = StartFerlinsSetup(base::Background(), client, (*svc)->BaseURL(), "alice", "helper", "", "");
  ASSERT_TRUE(start) << start.error().Message();
  // The JSON library writes these keys in sorted order, so userCode and verificationUri arrive
  // after the three fields of a wrong kind: deviceCode, interval and ownerHandle.
  EXPECT_EQ(start->UserCode, "UC-1");
  // The number 7 is not turned into the text "7".
  EXPECT_EQ(start->DeviceCode, "");
  EXPECT_EQ(start->VerificationURI, "https://v.example/x");
  EXPECT_EQ(start->Interval, 3);  // not a number: the default wait
  EXPECT_EQ(start->BotSlug, "helper");
  EXPECT_EQ(start->OwnerHandle, "");

  // Replaces the wait between polls, so the test spends no time on it.
  base::ScopedOverride wait(FerlinsSetupPollWait, [](const base::Context&, std::chrono::seconds) { return true; });
  (*svc)->ScriptAnswer(codes + "/UC-1/poll", FakeHTTPResponse{200, {}, json{{"status", "approved"},
                                                                             {"user_code", "UC-1"},
                                                                             {"agent_secret", "s"},
                                                                             {"completion_token", "t"},
                                                                             {"interval", 2.5},
                                                                             {"bot_id", 12},
                                                                             {"bot_handle", "alice.helper"},
                                                                             {"slug_aliases", {"a", "b"}},
                                                                             {"handle_aliases", "x"},
                                                                             {"setup_generation", 4},
                                                                             {"model", nullptr},
                                                                             {"agent_instructions", nullptr},
                                                                             {"responds_to_mentions", "yes"},
                                                                             {"schedule_timezone", "UTC"}}
                                                                            .dump()});
  auto poll = PollFerlinsSetup(base::Background(), client, (*svc)->BaseURL(), *start);
  ASSERT_TRUE(poll) << poll.error().Message();
  EXPECT_EQ(poll->Status, "approved");
  EXPECT_EQ(poll->AgentSecret, "s");
  EXPECT_EQ(poll->CompletionToken, "t");
  // 2.5 is a number but not a whole one, and it is neither cut to 2 nor rounded. The default of 3
  // belongs to the start answer; here the field stays 0.
  EXPECT_EQ(poll->Interval, 0);
  EXPECT_EQ(poll->BotID, "");
  EXPECT_EQ(poll->BotHandle, "alice.helper");
  EXPECT_EQ(poll->SlugAliases, (std::vector<std::string>{"a", "b"}));
  // A single string is not taken for a list of one.
  EXPECT_TRUE(poll->HandleAliases.empty());
  EXPECT_EQ(poll->SetupGeneration, 4);
  EXPECT_EQ(poll->Model, "");
  // Null leaves this optional without a value, which a caller can tell from instructions that are
  // present but empty; Model, a plain string, just ends up empty.
  EXPECT_FALSE(poll->AgentInstructions.has_value());
  // Only a JSON boolean can turn this on, so the text "yes" leaves it off.
  EXPECT_FALSE(poll->RespondsToMentions);
  // Sorted order puts this key right after responds_to_mentions, so it shows that reading goes on
  // past a wrong field.
  EXPECT_EQ(poll->ScheduleTimezone, "UTC");
}

}  // namespace
}  // namespace pellmor::cmd
