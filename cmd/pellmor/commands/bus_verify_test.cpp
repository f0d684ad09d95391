// The order and the budget of `bus verify` with the clock, the sleep, the
// daemon probe and the service check replaced: no test here waits.
#include "cmd/pellmor/commands/bus_verify.h"

#include <gtest/gtest.h>

#include "internal/base/seams.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

using std::chrono::milliseconds;

// Drives BusPairVerify in-process against a real pairing file in a temporary home, while time is a
// plain field that moves only when the code sleeps or a test's probe pretends to hang. The fixture
// replaces the clock, the sleep and the service check for its whole life; each test adds its own
// daemon probe and counts the calls. A test that needs a pairing calls Pair before Verify, and
// Verify returns the error text and leaves the printed output in out_.
const std::string kOrigin = "https://pellmor.example";

class BusVerifyTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = P("user/.pellmor-io");
    pellmorbus::Principal p{.Origin = kOrigin, .Home = home_};
    auto paths = pellmorbus::ResolvePathsForPrincipal(p);
    ASSERT_TRUE(paths) << paths.error().Message();
    paths_ = *paths;
    auth_ = pellmorbus::DaemonAuth{.DaemonID = "daemon_1", .Token = "dtok_secret0123456789", .BaseURL = kOrigin,
                                   .Label = "box", .PairedAt = "2026-01-01T00:00:00Z"};
  }
  // Stores auth_ under paths_, so a test that changes the home must replace paths_ first. A failed
  // assertion here leaves only this method, not the calling test.
  void Pair() { ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(paths_, auth_)); }
  // Runs the verification on the test clock; returns its error text ("" on
  // success) and keeps what it printed in out_.
  std::string Verify() {
    std::FILE* f = std::tmpfile();
    base::Error err = BusPairVerify(f, home_, kOrigin);
    // The stream was just written to; C requires a reposition or flush before it is read, and the
    // reading has to start at the beginning.
    std::rewind(f);
    out_.clear();
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out_.append(buf, n);
    std::fclose(f);
    return err ? err.Message() : "";
  }

  std::string home_, out_;
  Paths paths_;
  pellmorbus::DaemonAuth auth_;
  // The starting value does not matter, since the code uses only differences from its own first
  // reading.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  int probes_ = 0, checks_ = 0;
  // The overrides are declared after the fields their lambdas use, so they are destroyed before
  // them.
  base::ScopedOverride<std::chrono::system_clock::time_point()> clock_{BusVerifyNow, [this] { return now_; }};
  base::ScopedOverride<void(milliseconds)> sleep_{BusVerifySleep, [this](milliseconds d) { now_ += d; }};
  // Accepts by default, after checking that the id, token and base URL passed on are those of the
  // stored pairing.
  base::ScopedOverride<base::Error(const base::Context&, const std::string&, const std::string&, const std::string&)>
      check_{BusVerifyServerCheck, [this](const base::Context&, const std::string& id, const std::string& token,
                                          const std::string& base) {
               ++checks_;
               EXPECT_EQ(id, "daemon_1");
               EXPECT_EQ(token, "dtok_secret0123456789");
               EXPECT_EQ(base, kOrigin);
               return base::Error();
             }};
};

// Pair is not called, so the stored state has no record and the verification ends before its first
// probe.
TEST_F(BusVerifyTest, LocalChecksComeFirst) {
  base::ScopedOverride probe(BusVerifyDaemonProbe, [this](milliseconds, const Paths&) {
    ++probes_;
    return DaemonSocketIdentityResult{};
  });
  EXPECT_EQ(Verify(), "this Pellmor home is not paired with https://pellmor.example");
  EXPECT_EQ(probes_, 0);
  EXPECT_EQ(checks_, 0);
}

// What the daemon last reported when it never reports the stored id, and
// how many probes 120 s hold, whether probes answer at once or hang to their
// limit.
TEST_F(BusVerifyTest, DaemonBudgetAndFinalMessages) {
  // A probe that answers at once costs only the 250 ms pause, so 120 s hold 120000 / 250 = 480
  // probes. One that hangs costs 750 + 250 = 1000 ms, so 120 fit. In both cases the time runs out
  // before the loop's own bound of 481 is reached.
  Pair();
  struct Case {
    DaemonSocketIdentityResult answer;
    bool hangs;
    int probes;
    std::string message;
  } cases[] = {
      {{}, false, 480, "the persistent Pellmor daemon is not responding"},
      {{}, true, 120, "the persistent Pellmor daemon is not responding"},
      {{.DaemonID = "daemon_other", .Paired = true, .Answered = true}, false, 480,
       "the responding Pellmor daemon is daemon_other, not the selected pairing daemon_1"},
      {{.DaemonID = "", .Paired = false, .Answered = true}, true, 120,
       "the persistent Pellmor daemon is responding but is not paired with the selected origin"},
  };
  // The clock is not set back between cases; each verification takes a new deadline from the
  // current time.
  for (const Case& c : cases) {
    probes_ = 0;
    milliseconds largest{0};
    base::ScopedOverride probe(BusVerifyDaemonProbe, [&](milliseconds limit, const Paths& paths) {
      ++probes_;
      EXPECT_EQ(paths.Home, home_);
      largest = std::max(largest, limit);
      // The limit is the smaller of the time left and 750 ms. With instant answers the last two
      // probes start with 500 and 250 ms left, and none is started with zero.
      EXPECT_GT(limit.count(), 0);
      if (c.hangs) now_ += limit;
      return c.answer;
    });
    EXPECT_EQ(Verify(), c.message);
    EXPECT_EQ(probes_, c.probes) << c.message;
    EXPECT_EQ(largest, milliseconds(750));
    EXPECT_EQ(out_, "");
  }
  EXPECT_EQ(checks_, 0);
}

TEST_F(BusVerifyTest, ServiceCheckAfterTheDaemonAgreesAndThePairingIsReChecked) {
  Pair();
  base::ScopedOverride probe(BusVerifyDaemonProbe, [this](milliseconds, const Paths&) {
    ++probes_;
    // An answer without the stored id is not final: the loop pauses and asks again, so the third
    // probe is the first to agree.
    if (probes_ < 3) return DaemonSocketIdentityResult{.DaemonID = "", .Answered = true};
    return DaemonSocketIdentityResult{.DaemonID = "daemon_1", .Paired = true, .Answered = true};
  });
  EXPECT_EQ(Verify(), "");
  EXPECT_EQ(probes_, 3);
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(out_, "{\"base_url\":\"https://pellmor.example\",\"daemon_id\":\"daemon_1\",\"home\":\"" + home_ +
                      "\",\"ok\":true}\n");

  // The service's error is returned as it is.
  base::ScopedOverride refused(BusVerifyServerCheck,
                               [](const base::Context&, const std::string&, const std::string&, const std::string&) {
                                 return base::Error::New("refused <for> a reason");
                               });
  // probes_ is still 3 from the first run, so from here on the first probe of a run agrees and the
  // outcome depends on the service check alone.
  EXPECT_EQ(Verify(), "refused <for> a reason");
  EXPECT_EQ(out_, "");

  // The pairing file changes while the service is asked.
  base::ScopedOverride changes(BusVerifyServerCheck, [this](const base::Context&, const std::string&,
                                                            const std::string&, const std::string&) {
    pellmorbus::DaemonAuth next = auth_;
    // Only the label changes, while id, token and URL stay the same. The run must still fail,
    // because the observation of the file is compared and not just the credentials.
    next.Label = "renamed";
    auto swapped = pellmorbus::CompareAndSwapDaemonAuthForOrigin(kOrigin, paths_, auth_, next);
    // The swap has to have happened, not merely returned without an error, or the re-check would
    // have nothing to find.
    EXPECT_TRUE(swapped && *swapped);
    return base::Error();
  });
  EXPECT_EQ(Verify(), "the Pellmor pairing changed while daemon verification was in progress; retry verification");
  EXPECT_EQ(out_, "");
}

TEST_F(BusVerifyTest, OutputEscapesMarkup) {
  std::string odd = P("user/<a&b>");
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  // Both home_ and paths_ move to the new directory: Pair writes through paths_, while Verify
  // passes home_ and has the paths resolved again.
  home_ = odd;
  auto paths = pellmorbus::ResolvePathsForPrincipal(pellmorbus::Principal{.Origin = kOrigin, .Home = home_});
  ASSERT_TRUE(paths);
  paths_ = *paths;
  Pair();
  base::ScopedOverride probe(BusVerifyDaemonProbe, [](milliseconds, const Paths&) {
    return DaemonSocketIdentityResult{.DaemonID = "daemon_1", .Paired = true, .Answered = true};
  });
  EXPECT_EQ(Verify(), "");
  EXPECT_NE(out_.find("\\u003ca\\u0026b\\u003e"), std::string::npos) << out_;
}

}  // namespace
}  // namespace pellmor::cmd
