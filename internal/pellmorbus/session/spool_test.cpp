#include "internal/pellmorbus/session/spool.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using std::chrono::seconds;

Time T0() { return Time(seconds(1935897689)); }

class SpoolTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    paths_.Spool = P("user/.pellmor-io/bus/spool");
  }
  MessageEnvelope Msg(std::string state, std::optional<std::string> lease = std::nullopt,
                      std::string source = "local") {
    MessageEnvelope m;
    m.id = "msg_abcdefghijklmnopqrstuv";
    m.profile = "acme.alpha";
    m.bot_name = "alpha";
    m.kind = "message";
    m.source = source;
    m.created_at = BusTime(T0());
    m.delivery.state = state;
    m.delivery.lease_expires_at = lease;
    return m;
  }
  Paths paths_;
  base::ScopedOverride<std::chrono::system_clock::time_point()> clock_{base::Now, [] { return T0(); }};
};

TEST_F(SpoolTest, DeliverabilityRule) {
  std::string past = BusTime(T0() - seconds(1)), now = BusTime(T0()), future = BusTime(T0() + seconds(60));
  struct Case {
    std::string source, state;
    std::optional<std::string> lease;
    bool want;
  } cases[] = {
      {"local", "unclaimed", std::nullopt, true},
      {"local", "claimed", future, false},
      {"local", "claimed", now, true},  // an expiry equal to now has expired
      {"local", "claimed", past, true},
      {"local", "claimed", "not a time", true},
      {"local", "acked", std::nullopt, false},
      {"pellmor", "unclaimed", future, true},
      {"pellmor", "unclaimed", past, false},
      {"pellmor", "unclaimed", std::nullopt, false},
      {"pellmor", "claimed", past, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shouldWriteMessageSpool(T0(), Msg(c.state, c.lease, c.source)), c.want)
        << c.source << " " << c.state << " " << c.lease.value_or("-");
}

TEST_F(SpoolTest, WriteReadRemoveAndNudgeKeptAcrossRefresh) {
  auto m = Msg("unclaimed");
  ASSERT_FALSE(WriteMessageSpool(paths_, m));
  auto path = P("user/.pellmor-io/bus/spool/acme.alpha/msg_abcdefghijklmnopqrstuv.json");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->back(), '\n');
  EXPECT_NE(text->find("\n  \"message_id\": \"msg_abcdefghijklmnopqrstuv\""), std::string::npos);
  EXPECT_EQ(text->find("\"host\""), std::string::npos);

  SpoolSession s{"acme.alpha", "alpha", "", "sess_abcdefghijklmnopqrstuv", "gen_abcdefghijklmnop", "pellmor-alpha:0.0",
                 {std::string("msg_abcdefghijklmnopqrstuv"), std::nullopt,
                  R"({"message_id":"msg_abcdefghijklmnopqrstuv","at":"x"})"}};
  ASSERT_FALSE(UpdateMessageSpoolNudge(paths_, s, m));
  // A refresh keeps the session details.
  ASSERT_FALSE(WriteMessageSpool(paths_, m));
  auto got = ReadMessageSpool(paths_, "acme.alpha", m.id);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->host, "tmux");
  EXPECT_EQ((*got)->session_id, s.session_id);
  EXPECT_EQ((*got)->pane_target, s.pane_target);
  EXPECT_EQ((*got)->last_nudge.message_id, m.id);

  // A message that is no longer deliverable: a write leaves the entry, a
  // nudge update removes it; removing twice is fine.
  auto claimed = Msg("claimed", BusTime(T0() + seconds(600)));
  ASSERT_FALSE(WriteMessageSpool(paths_, claimed));
  EXPECT_TRUE(ReadMessageSpool(paths_, "acme.alpha", m.id)->has_value());
  s.pane_target = "";
  s.last_nudge = {};
  ASSERT_FALSE(UpdateMessageSpoolNudge(paths_, s, claimed));
  EXPECT_FALSE(ReadMessageSpool(paths_, "acme.alpha", m.id)->has_value());
  EXPECT_FALSE(RemoveMessageSpool(paths_, "acme.alpha", m.id));
}

TEST_F(SpoolTest, RefusesBadNamesAndEntries) {
  EXPECT_FAILS_AS(messageSpoolPath(paths_, "../x", "msg_abcdefghijklmnopqrstuv"), ErrMessageConflict);
  EXPECT_FAILS_AS(messageSpoolPath(paths_, "acme.alpha", "../../etc"), ErrMessageConflict);
  MessageSpoolEntry e;
  e.message_id = "msg_abcdefghijklmnopqrstuv";
  e.profile = "acme.alpha";
  e.bot_name = "alpha";
  EXPECT_FALSE(validateMessageSpoolEntry(e));
  auto bad = e;
  bad.host = "screen";
  EXPECT_TRUE(base::Is(validateMessageSpoolEntry(bad), ErrMessageConflict));
  bad = e;
  bad.session_id = "nope";
  EXPECT_TRUE(base::Is(validateMessageSpoolEntry(bad), ErrInvalidSession));
  bad = e;
  bad.last_nudge.message_id = "msg_zzzzzzzzzzzzzzzzzzzzzz";
  EXPECT_TRUE(base::Is(validateMessageSpoolEntry(bad), ErrMessageConflict));
  bad = e;
  bad.lease_expires_at = "tomorrow";
  EXPECT_TRUE(base::Is(validateMessageSpoolEntry(bad), ErrMessageConflict));
  // A refused entry writes no file.
  ASSERT_TRUE(writeMessageSpoolEntry(paths_, bad));
  EXPECT_FALSE(ReadMessageSpool(paths_, "acme.alpha", e.message_id)->has_value());
}

}  // namespace
}  // namespace pellmorbus
