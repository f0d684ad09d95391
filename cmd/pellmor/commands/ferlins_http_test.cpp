/*
 * Drives PostFerlinsJSONAccept against a fake service on a real HTTP connection and checks what
 * callers get back. One test scripts answers whose status is not in the accepted list and compares
 * the resulting error text, status and kept body, then looks at the requests the fake received.
 * The other covers accepted answers, with and without a target for the decoded reply. Answers have
 * to be scripted before the call that consumes them.
 */
#include "cmd/pellmor/shell/ferlins_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_pairing.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::FakeHTTPResponse;
using json = nlohmann::json;

// Every unexpected answer, through the real call against the fake.
TEST(FerlinsHTTPTest, UnacceptedAnswersBecomeFerlinsHTTPErrors) {
  auto svc = pellmorbus::testing::FakeService::Start();
  ASSERT_TRUE(svc) << svc.error().Message();
  // Longer than the part of an error body that is kept. Its row puts two spaces in front and
  // expects 4094 characters, "<html>" and 4088 times x: 2 + 4094 = 4096, so the cut counts the
  // spaces and the trimming comes after it.
  std::string html = "<html>" + std::string(5000, 'x') + "</html>";
  // The accepted statuses are part of each row because success is the caller's choice: a 200 with
  // a good body is still an error where just 201 is accepted.
  struct Case {
    const char* name;
    FakeHTTPResponse answer;
    std::vector<int> accepted;
    std::string want;
  } cases[] = {
      {"bot not found gets its create address",
       {404, {}, R"({"error":"Bot not found.","code":"BOT_NOT_FOUND","create_url":"https://svc.example/new"})"},
       {200},
       "Ferlins setup request failed: Bot not found. Create it at https://svc.example/new, then re-run. "
       "(BOT_NOT_FOUND, HTTP 404)"},
      {"a message that names the address already is kept, trimmed",
       {404, {}, R"({"error":"  Create it at https://svc.example/x  ","code":"BOT_NOT_FOUND","create_url":"u"})"},
       {200},
       "Ferlins setup request failed: Create it at https://svc.example/x (BOT_NOT_FOUND, HTTP 404)"},
      {"a message without a code", {409, {}, R"({"error":"taken"})"}, {200},
       "Ferlins setup request failed: taken (HTTP 409)"},
      {"an HTML page", {500, {{"Content-Type", "text/html"}}, "  " + html}, {200},
       "Ferlins setup request failed: HTTP 500 " + ("<html>" + std::string(5000, 'x')).substr(0, 4094)},
      {"an empty body", {502, {}, ""}, {200}, "Ferlins setup request failed: HTTP 502"},
      {"a blank error with a code is a raw body", {400, {}, R"({"error":" ","code":"X"})"}, {200},
       R"(Ferlins setup request failed: HTTP 400 {"error":" ","code":"X"})"},
      {"a redirect is not followed", {302, {{"Location", "/elsewhere"}}, ""}, {200},
       "Ferlins setup request failed: HTTP 302"},
      {"a 200 where only 201 is accepted", {200, {}, R"({"ok":true})"}, {201},
       R"(Ferlins setup request failed: HTTP 200 {"ok":true})"},
  };
  base::HTTPClient client(std::chrono::seconds(10));
  for (const auto& c : cases) {
    (*svc)->ScriptAnswer("/x", c.answer);
    json reply;
    base::Error err = PostFerlinsJSONAccept(base::Background(), client, (*svc)->BaseURL() + "/x", json{{"a", 1}},
                                            &reply, c.accepted);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // Callers can reach the typed error behind the message and branch on its status instead of
    // parsing text.
    const auto* httpErr = base::As<FerlinsHTTPError>(err);
    ASSERT_NE(httpErr, nullptr) << c.name;
    EXPECT_EQ(httpErr->StatusCode, c.answer.Status) << c.name;
    EXPECT_LE(httpErr->Raw.size(), kFerlinsErrorBodyBytes) << c.name;
  }
  // Only the redirect's own request reached the fake: nothing was followed.
  auto reqs = (*svc)->Requests();
  // One request per row; a followed redirect would have added one for /elsewhere.
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Path, "/x");
    EXPECT_EQ(r.Body, R"({"a":1})");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.Header("X-Pellmor-CLI-Version").value_or("").empty());
    // This call sends no credentials, though it does name the program's version.
    EXPECT_FALSE(r.Header("Authorization"));
  }
}

TEST(FerlinsHTTPTest, AcceptedAnswersDecodeOnlyWhenAsked) {
  auto svc = pellmorbus::testing::FakeService::Start();
  ASSERT_TRUE(svc) << svc.error().Message();
  base::HTTPClient client(std::chrono::seconds(10));
  (*svc)->ScriptAnswer("/x", FakeHTTPResponse{201, {}, R"({"runnerId":"frn_1"})"});
  json reply;
  // An empty error means success. 201 is in the list, so the body is decoded into reply.
  ASSERT_FALSE(PostFerlinsJSONAccept(base::Background(), client, (*svc)->BaseURL() + "/x", json::object(), &reply,
                                     {201, 200}));
  EXPECT_EQ(reply["runnerId"], "frn_1");
  // Without a target the body is not read, so an undecodable one is fine;
  // with one, its decoding error comes back as it is.
  (*svc)->ScriptAnswer("/x", pellmorbus::testing::UnreadableAnswer(200), 2);
  // The unreadable answer was scripted twice, once for this call and once for the next, so the two
  // differ only in the target.
  EXPECT_FALSE(PostFerlinsJSONAccept(base::Background(), client, (*svc)->BaseURL() + "/x", json::object(), nullptr,
                                     {200}));
  base::Error err =
      PostFerlinsJSONAccept(base::Background(), client, (*svc)->BaseURL() + "/x", json::object(), &reply, {200});
  ASSERT_TRUE(err);
  // The status was accepted, so a body that fails to decode must not look like a refusal by the
  // service.
  EXPECT_EQ(base::As<FerlinsHTTPError>(err), nullptr);
}

}  // namespace
}  // namespace pellmor::cmd
