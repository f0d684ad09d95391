// The service check of `bus verify` against the fake service: its answers,
// scripted refusals and a service that is gone.
#include "internal/pellmorbus/pairing/verification.h"

#include <gtest/gtest.h>

#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_pairing.h"

namespace pellmorbus {
namespace {

using testing::FakeHTTPResponse;
using testing::FakeService;

TEST(VerifyServerCredentialTest, AnswersOfTheService) {
  auto svc = FakeService::Start();
  ASSERT_TRUE(svc) << svc.error().Message();
  FakeService& s = **svc;
  std::string account = s.Pairing().AddAccount("alice").AccountID;
  testing::FakeDaemon d = s.Pairing().AddDaemon(account, "box");
  std::string base = s.BaseURL();

  // Accepted, with the token as bearer.
  EXPECT_FALSE(verifyBusPairServerCredential(base::Background(), d.DaemonID, d.Token, base + "//"));
  auto sent = s.Requests().back();
  EXPECT_EQ(sent.Method, "GET");
  EXPECT_EQ(sent.Path, "/daemon/verify");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + d.Token);

  const std::string again = "; pair this computer again";
  struct Case {
    std::optional<FakeHTTPResponse> scripted;
    std::string token;
    std::string message;
  } cases[] = {
      {std::nullopt, "dtok_unknown", "the Pellmor server rejected this computer's pairing credentials because the "
                                     "daemon token is not valid" + again},
      {FakeHTTPResponse{.Status = 200, .Body = R"({"ok":true,"daemon_id":" daemon_other "})"}, d.Token,
       "the Pellmor server verified daemon daemon_other, not the selected pairing " + d.DaemonID},
      {FakeHTTPResponse{.Status = 200, .Body = R"({"ok":false,"daemon_id":"x"})"}, d.Token,
       "the Pellmor server returned an unreadable pairing verification response"},
      {FakeHTTPResponse{.Status = 200, .Body = R"({"ok":true,"daemon_id":"  "})"}, d.Token,
       "the Pellmor server returned an unreadable pairing verification response"},
      {testing::UnreadableAnswer(200), d.Token,
       "the Pellmor server returned an unreadable pairing verification response"},
      {FakeHTTPResponse{.Status = 404, .Body = R"({"error":" gone ","code":"DAEMON_NOT_FOUND"})"}, d.Token,
       "the Pellmor server rejected this computer's pairing credentials because gone" + again},
      {FakeHTTPResponse{.Status = 404, .Body = R"({"error":"gone","code":"daemon_not_found"})"}, d.Token,
       "could not verify the pairing with " + base + ": HTTP 404"},
      {FakeHTTPResponse{.Status = 409, .Body = R"({"code":"DAEMON_REPLACED"})"}, d.Token,
       "the Pellmor server rejected this computer's pairing credentials because this pairing is no longer active" +
           again},
      {testing::UnreadableAnswer(401), d.Token, "could not verify the pairing with " + base + ": HTTP 401"},
      {FakeHTTPResponse{.Status = 500, .Body = "{}"}, d.Token,
       "could not verify the pairing with " + base + ": HTTP 500"},
  };
  for (const Case& c : cases) {
    if (c.scripted) s.ScriptAnswer("/daemon/verify", *c.scripted);
    base::Error err = verifyBusPairServerCredential(base::Background(), d.DaemonID, c.token, base);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(err.Message().find(d.Token), std::string::npos);
  }

  s.Stop();
  base::Error gone = verifyBusPairServerCredential(base::Background(), d.DaemonID, d.Token, base);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.Message().rfind("could not verify the pairing with " + base + ": ", 0), 0u) << gone.Message();
}

}  // namespace
}  // namespace pellmorbus
