/*
 * Checks device-code pairing against a fake HTTP service: the shape check, the start answer, the
 * redeem loop and the case of an existing pairing. The start and redeem tests are tables whose
 * rows script the service's answers and name the expected result. Tests that would wait for real
 * replace base::Now and PairingSleep together, so that each fake sleep moves the clock the
 * deadline is measured against. Several also look at the requests the service received, to show
 * that nothing was sent when pairing should have stopped earlier.
 */
#include "internal/pellmorbus/pairing/device_code.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/bus_service_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/program.h"

namespace pellmorbus::testing {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;

// Adds a well-formed device code to the service fixture. The tests both send it and, in the redeem
// table, search the output for it.
class DeviceCodeTest : public ServiceTempDirTest {
 protected:
  void SetUp() override {
    ServiceTempDirTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    device_ = std::string(kDeviceCodePrefix) + std::string(36, 'a') + "_" + std::string(36, 'b');
  }

  // A start answer that is valid apart from what the caller varies. The zero interval and lifetime
  // make the decoder fill in its defaults, and "x" as verification_uri shows that this field is
  // not validated.
  json StartBody(std::string link, std::string userCode = "ABCD2345") {
    return json{{"device_code", device_}, {"user_code", userCode}, {"verification_uri", "x"},
                {"verification_uri_complete", std::move(link)}, {"interval", 0}, {"expires_in", 0}};
  }

  std::string device_;
};

TEST(DeviceCodeShapeTest, PrefixThirtySixUnderscoreThirtySix) {
  // h36 is 16 + 1 + 16 + 1 + 2 = 36 characters and uses each allowed one. Some bad rows keep the
  // total length right so that another rule must catch them: 35 + "_" + 37 puts the underscore one
  // place early, and the row with a leading space has a shifted prefix.
  const std::string p(kDeviceCodePrefix), a36(36, 'a'), h36 = "0123456789abcdef-0123456789abcdef-01";
  struct Case {
    std::string code;
    bool shaped;
  } cases[] = {
      {p + a36 + "_" + h36, true},
      {p + h36 + "_" + a36, true},
      {p + a36 + "_" + a36.substr(1), false},
      {p + a36 + "_" + a36 + "a", false},
      {p + a36 + "-" + a36, false},
      {p + a36.substr(1) + "_" + a36 + "a", false},
      {p + "A" + a36.substr(1) + "_" + a36, false},
      {p + a36 + "_" + a36.substr(1) + "g", false},
      {"pdx_" + a36 + "_" + a36, false},
      {" " + p + a36 + "_" + a36.substr(1), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceCodeShaped(c.code), c.shaped) << c.code;
}

TEST_F(DeviceCodeTest, StartAnswersAreCheckedBeforeAnythingIsShown) {
  std::string base = svc_->BaseURL();
  // Keeps the colon, so a row can change the host, user or scheme while the port still matches the
  // service.
  std::string port = base.substr(base.rfind(':'));
  // The word "unsafe" in want stands for the full message of a failed validation; other texts are
  // compared in full.
  struct Row {
    std::string name;
    int status;
    json body;
    std::string want;  // "" when accepted
  };
  // Each refused link differs from an accepted one in one respect. In the rows with a bad user
  // code the link carries the same bad code, so the mismatch check can't be what refuses them. The
  // "unreadable" body is valid JSON, a string, and fails for not being an object.
  std::vector<Row> rows = {
      {"ok", 200, StartBody(base + "/pair?code=ABCD2345"), ""},
      {"201 is success", 201, StartBody(base + "/pair?x=1&code=ABCD2345"), ""},
      {"another host", 200, StartBody("http://127.0.0.2" + port + "/pair?code=ABCD2345"), "unsafe"},
      {"user information", 200, StartBody("http://me@127.0.0.1" + port + "/pair?code=ABCD2345"), "unsafe"},
      {"fragment", 200, StartBody(base + "/pair?code=ABCD2345#x"), "unsafe"},
      {"another scheme", 200, StartBody("ftp://127.0.0.1" + port + "/pair?code=ABCD2345"), "unsafe"},
      {"code in other case", 200, StartBody(base + "/pair?code=abcd2345"), "unsafe"},
      {"user code with O", 200, StartBody(base + "/pair?code=ABCDO345", "ABCDO345"), "unsafe"},
      {"user code of 7", 200, StartBody(base + "/pair?code=ABCD234", "ABCD234"), "unsafe"},
      {"incomplete", 200, json{{"device_code", device_}}, "pairing start returned an incomplete response"},
      {"unreadable", 200, json("not an object"), "pairing start returned an unreadable response"},
      {"rate limited", 429, json::object(),
       "too many pairing attempts; wait a minute and run `pellmor bus pair` again"},
      {"other status", 500, json::object(), "pairing start failed: HTTP 500"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_->ScriptAnswer("/daemon/pair/start", FakeHTTPResponse{row.status, {}, row.body.dump()});
    auto start = busPairStart(base::Background(), base, "laptop");
    if (row.want.empty()) {
      ASSERT_TRUE(start) << start.error().Message();
      // The body said 0 for both, so 3 and 600 come from the decoder's defaults.
      EXPECT_EQ(start->Interval, 3);
      EXPECT_EQ(start->ExpiresIn, 600);
      continue;
    }
    ASSERT_FALSE(start);
    if (row.want == "unsafe") {
      EXPECT_EQ(start.error().Message(), "pairing start returned an unsafe response");
    } else {
      EXPECT_EQ(start.error().Message(), row.want);
    }
  }
  // The request of the first row; every row sends the same one, so a single look is enough.
  auto sent = svc_->Requests().front();
  EXPECT_EQ(sent.Header("X-Pellmor-CLI-Version").has_value(), true);
  // This json type sorts its keys, so begin() is the alphabetically first of cli_version, label
  // and platform.
  EXPECT_EQ(json::parse(sent.Body).begin().key(), "cli_version");
  EXPECT_EQ(json::parse(sent.Body)["platform"], "linux");
}

// The redeem answers against the next wait, whether polling ends and what it
// writes; the clock advances with the fake sleep.
TEST_F(DeviceCodeTest, RedeemTable) {
  // Held by shared pointers because the replaced functions keep their own copies of the captures
  // while the test body reads and clears the same data.
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  auto waits = std::make_shared<std::vector<int64_t>>();
  base::ScopedOverride clock(base::Now, [now] { return *now; });
  // Records each wait in seconds, moves the clock by it and returns true, which the loop takes as
  // a sleep that was not canceled. Without the clock step the expiry rows would not reach their
  // deadline.
  base::ScopedOverride sleep(PairingSleep, [now, waits](const base::Context&, std::chrono::nanoseconds d) {
    waits->push_back(std::chrono::duration_cast<seconds>(d).count());
    *now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    return true;
  });
  json ok{{"daemon_token", "tok"}, {"daemon_id", "ld_0123456789abcdef0123456789abcdef"}};
  auto answer = [](int status, json body) { return FakeHTTPResponse{status, {}, body.dump()}; };
  struct Row {
    std::string name;
    std::vector<std::pair<FakeHTTPResponse, int>> answers;  // answer, times
    int refusals = 0;                                        // transport failures first
    int64_t lifetime = 600;
    std::vector<int64_t> waits;  // empty: not checked
    std::string error;           // "" for success
    bool terminal = false;
    std::string line;  // a text the output must hold
  };
  // Waits include the one before the first request, so a row with one pending answer lists two.
  // Nine refusals and a success take ten sleeps, and so do ten refusals, the last of which ends
  // polling. With a lifetime of 10 the 503 row asks at 3, 6, 9 and 12 seconds, then expires; its
  // four equal answers must write one line.
  std::vector<Row> rows = {
      {"pending with interval 5", {{answer(400, {{"error", "authorization_pending"}, {"interval", 5}}), 1}, {answer(200, ok), 1}},
       0, 600, {3, 5}, ""},
      {"pending with interval 0", {{answer(400, {{"error", "authorization_pending"}, {"interval", 0}}), 1}, {answer(200, ok), 1}},
       0, 600, {3, 3}, ""},
      {"three 429", {{answer(429, {{"interval", 3}}), 3}, {answer(200, ok), 1}}, 0, 600, {3, 5, 7, 9}, ""},
      {"nine transport failures", {{answer(200, ok), 1}}, 9, 600, std::vector<int64_t>(10, 3), ""},
      {"ten transport failures", {}, 10, 600, std::vector<int64_t>(10, 3),
       "if the web app already shows this computer under Settings -> Paired computers", false},
      {"still registering, then expired",
       {{answer(503, {{"code", "PAIR_REGISTER_FAILED"}, {"retryable", true}}), 100}}, 0, 10, {},
       "last server response: PAIR_REGISTER_FAILED", true,
       "  Pairing was approved; Pellmor is retrying server-side registration (last server response: "
       "PAIR_REGISTER_FAILED).\n"},
      {"503 without retryable", {{answer(503, {{"code", "PAIR_REGISTER_FAILED"}}), 1}, {answer(200, ok), 1}}, 0, 600,
       {3, 3}, ""},
      {"not approved in time", {{answer(400, {{"error", "authorization_pending"}}), 100}}, 0, 7, {},
       "pairing was not approved before the code expired", true},
      {"200 without daemon id", {{answer(200, {{"daemon_token", "tok"}}), 1}}, 0, 600, {},
       "pairing redeem returned an incomplete response", true},
      {"invalid device code", {{answer(400, {{"code", "INVALID_DEVICE_CODE"}}), 1}}, 0, 600, {},
       "the pending pairing request is invalid; run `pellmor bus pair --cli` again", true},
      {"410", {{answer(410, json::object()), 1}}, 0, 600, {}, "the pairing code expired before it was approved", true},
      {"owner profile missing", {{answer(409, {{"code", "PAIR_OWNER_PROFILE_MISSING"}, {"error", "no profile"}}), 1}}, 0,
       600, {}, "no profile; then run `pellmor bus pair` again", true},
      {"already redeemed", {{answer(409, json::object()), 1}}, 0, 600, {}, "the pairing code was already redeemed", true},
      {"404", {{answer(404, json::object()), 1}}, 0, 600, {}, "the server no longer recognizes this pairing code", true},
      {"other 400", {{answer(400, {{"error", "nope"}}), 1}}, 0, 600, {}, "pairing failed: HTTP 400", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    waits->clear();
    auto svc = FakeService::Start();  // a fresh peer: nothing left over from the row before
    ASSERT_TRUE(svc);
    // Refusals come before the scripted answers, so the row with nine of them reaches its 200 on
    // the tenth try.
    if (row.refusals) (*svc)->InjectFault("/daemon/pair/redeem", FakeFault::kRefuse, row.refusals);
    for (const auto& [resp, times] : row.answers) (*svc)->ScriptAnswer("/daemon/pair/redeem", resp, times);
    std::FILE* out = std::tmpfile();
    auto r = busPairPollRedeem(base::Background(), (*svc)->BaseURL(), device_, "ABCD2345", "", "link", 3,
                               row.lifetime, out);
    std::string text = ReadAllOf(out);
    std::fclose(out);
    if (!row.waits.empty()) {
      EXPECT_EQ(*waits, row.waits);
    }
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->DaemonID, "ld_0123456789abcdef0123456789abcdef");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(row.error), std::string::npos) << r.error().Message();
      // Checks the mark as well as the text: ten transport failures and an unknown 400 must stay
      // unmarked, while the expiries and the final statuses carry it.
      EXPECT_EQ(isBusPairTerminalError(r.error()), row.terminal);
    }
    if (!row.line.empty()) {
      EXPECT_NE(text.find(row.line), std::string::npos) << text;
      // First and last occurrence at the same place means that the line appears exactly once.
      EXPECT_EQ(text.find(row.line), text.rfind(row.line)) << "written once";
    }
    // Holds for every row, failures included: no output may contain the device code.
    EXPECT_EQ(text.find(device_), std::string::npos);
  }
}

// Ten pending answers at 3 seconds bring the waits to 30 at the tenth sleep, which writes the one
// progress line; 600 - 30 = 570 seconds are left, shown as 9m30s. The eleventh request gets the
// credential at 33 seconds, before a second line is due.
TEST_F(DeviceCodeTest, ProgressLinesEveryThirtySecondsAndDurations) {
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  base::ScopedOverride clock(base::Now, [now] { return *now; });
  base::ScopedOverride sleep(PairingSleep, [now](const base::Context&, std::chrono::nanoseconds d) {
    *now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    return true;
  });
  svc_->ScriptAnswer("/daemon/pair/redeem", FakeHTTPResponse{400, {}, R"({"error":"authorization_pending"})"}, 10);
  svc_->ScriptAnswer("/daemon/pair/redeem", FakeHTTPResponse{200, {}, R"({"daemon_token":"t","daemon_id":"ld_0123456789abcdef0123456789abcdef"})"});
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(busPairPollRedeem(base::Background(), svc_->BaseURL(), device_, "ABCD2345", "", "LINK", 3, 600, out));
  // Compares the whole output, so an extra progress line would fail as well as a wrong one.
  EXPECT_EQ(ReadAllOf(out),
            "  …still waiting for you to approve this computer in your browser (9m30s left). Open LINK. If the page "
            "asks for a code, enter ABCD2345.\n");
  std::fclose(out);
  EXPECT_EQ(busPairDuration(seconds(600)), "10m0s");
  EXPECT_EQ(busPairDuration(seconds(45)), "45s");
  EXPECT_EQ(busPairDuration(seconds(3600)), "1h0m0s");
}

// The context is canceled before polling starts. As the loop sleeps before it asks, the canceled
// sleep must end it with no request made; the null stream also shows that output is optional.
TEST_F(DeviceCodeTest, ACanceledContextStopsPolling) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = busPairPollRedeem(ctx, svc_->BaseURL(), device_, "ABCD2345", "", "link", 3, 600, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
  EXPECT_TRUE(svc_->Requests().empty());
}

// Runs the same stored pairing twice, first without force and then with it. The record is stored
// under the service's own origin, since the snapshot looks it up by origin.
TEST_F(DeviceCodeTest, AlreadyPairedSendsNothing) {
  Principal pr{.Origin = svc_->BaseURL(), .Home = P("home")};
  Paths paths = ResolvePathsForPrincipal(pr).value();
  ASSERT_TRUE(InsertDaemonAuthForOriginIfAbsent(
      paths, DaemonAuth{.DaemonID = "ld_0123456789abcdef0123456789abcdef", .Token = "t", .BaseURL = svc_->BaseURL(), .Label = "my \"box\"",
                        .PairedAt = "2026-01-01T00:00:00Z"}));
  std::FILE* out = std::tmpfile();
  auto started = startBusPairSession(out, paths, "", svc_->BaseURL(), false);
  ASSERT_TRUE(started) << started.error().Message();
  // The refusal is a successful result, so the flag is what tells it from a started pairing.
  EXPECT_FALSE(started->started);
  // The label holds quotes, which %q escapes; the daemon id is printed without quotes.
  EXPECT_EQ(ReadAllOf(out),
            "already paired as \"my \\\"box\\\"\" (daemon ld_0123456789abcdef0123456789abcdef)\nNo action is needed. Replacing this pairing is "
            "destructive; agents must get separate user confirmation before running with --force.\n");
  std::fclose(out);
  EXPECT_TRUE(svc_->Requests().empty());

  // With force the same record no longer stops the start. The old pairing stays in the session's
  // snapshot, which is why Found is still true below.
  auto forced = startBusPairSession(nullptr, paths, "", svc_->BaseURL(), true);
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_TRUE(forced->started);
  EXPECT_TRUE(forced->session.auth.Found);
  EXPECT_FALSE(forced->session.label.empty());  // the host name
  // One code in total: the forced call created it and the refused call before it created none.
  EXPECT_EQ(svc_->Pairing().DeviceCodes().size(), 1u);
}

}  // namespace
}  // namespace pellmorbus::testing
