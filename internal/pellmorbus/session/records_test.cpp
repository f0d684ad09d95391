#include "internal/pellmorbus/session/records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorbus/session/runtime_command.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::SessionAuth;
using testing::TestSessionCapability;
using testing::ValidSessionRecord;
using testing::WriteSession;

class SessionRecordsTest : public testing::AccountHomeTest {
 protected:
  std::string RecordFile(const std::string& id) { return paths_.Sessions + "/" + id + ".json"; }
};

TEST_F(SessionRecordsTest, RoundTripKeepsFieldOrderAndDefaultsLegacyFields) {
  SessionRecord r = ValidSessionRecord(paths_);
  WriteSession(paths_, r);
  std::string file = *base::ReadFile(RecordFile(r.SessionID));
  EXPECT_EQ(file.back(), '}');  // no trailing newline
  EXPECT_LT(file.find("\"session_id\""), file.find("\"host\""));
  EXPECT_LT(file.find("\"runtime_command\""), file.find("\"last_nudge\""));
  EXPECT_NE(file.find("\"last_nudge\": {\n    \"message_id\": null,\n    \"pane_target\": null,\n    \"attempted_at\": null,\n"
                      "    \"succeeded_at\": null\n  }"),
            std::string::npos)
      << file;
  auto read = ReadSessionRecord(paths_, r.SessionID);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_NE(read->creationOrderAt, base::TimePoint{});
  read->creationOrderAt = {};
  EXPECT_EQ(*read, r);

  // A legacy record: no host, no launch mode, the old "--agent" form.
  nlohmann::json legacy = nlohmann::json::parse(file);
  legacy.erase("host");
  legacy.erase("runtime_launch_mode");
  legacy["runtime_command"] = {"claude", "--agent", "alpha"};
  legacy["unknown_key"] = 1;
  ASSERT_FALSE(base::Unlink(RecordFile(r.SessionID)));
  ASSERT_FALSE(WritePrivateFileAtomic(RecordFile(r.SessionID), legacy.dump(), 0600));
  auto old = ReadSessionRecord(paths_, r.SessionID);
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(old->Host, "tmux");
  EXPECT_EQ(old->RuntimeLaunchMode, "path");
  EXPECT_EQ(old->RuntimeCommand, (std::vector<std::string>{"claude"}));
}

TEST_F(SessionRecordsTest, UnsafeOrWrongFilesAreRefused) {
  SessionRecord r = ValidSessionRecord(paths_);
  WriteSession(paths_, r);
  std::string path = RecordFile(r.SessionID);
  EXPECT_FAILS_WITH(ReadSessionRecord(paths_, "sess_short"), "invalid session id");
  EXPECT_FAILS_WITH(ReadSessionRecord(paths_, "sess_0123456789abcdefghiX"), "could not inspect session");

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_FAILS_WITH(ReadSessionRecord(paths_, r.SessionID), "session file must be private");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  std::string other = paths_.Sessions + "/sess_9999999999abcdefghij.json";
  ASSERT_EQ(::symlink(path.c_str(), other.c_str()), 0);
  EXPECT_FAILS_WITH(ReadSessionRecord(paths_, "sess_9999999999abcdefghij"), "session file must not be a symlink");
  ASSERT_FALSE(base::Unlink(other));

  // A record naming another session id.
  SessionRecord copy = r;
  copy.SessionID = "sess_9999999999abcdefghij";
  copy.CapabilityFile = detail::sessionCapabilityPath(copy.Profile, copy.SessionID, copy.Generation, paths_);
  std::string text = EncodeSessionRecord(copy);
  ASSERT_FALSE(WritePrivateFileAtomic(paths_.Sessions + "/sess_8888888888abcdefghij.json", text, 0600));
  EXPECT_FAILS_WITH(ReadSessionRecord(paths_, "sess_8888888888abcdefghij"), "invalid session record");
  ASSERT_FALSE(WritePrivateFileAtomic(paths_.Sessions + "/sess_7777777777abcdefghij.json", "{not json", 0600));
  EXPECT_FAILS_WITH(ReadSessionRecord(paths_, "sess_7777777777abcdefghij"), "invalid session json");
}

TEST_F(SessionRecordsTest, ValidationRules) {
  struct Case {
    const char* name;
    std::function<void(SessionRecord&)> change;
    std::string error;
  } cases[] = {
      {"doc scope", [](SessionRecord& r) { r.ScopeType = "doc"; r.ScopeID = "abcdef"; }, ""},
      {"bad state", [](SessionRecord& r) { r.State = "zombie"; }, "invalid session record"},
      {"docker without binding", [](SessionRecord& r) { r.Host = "docker"; }, "invalid session record"},
      {"tmux with binding",
       [](SessionRecord& r) { r.SyncBinding = PrincipalBindingClaim{"prn_1234", "https://x.example", "cred_1", "dmn_1", 1}; },
       "invalid session record"},
      {"foreign capability path", [](SessionRecord& r) { r.CapabilityFile = "/tmp/x.cap"; }, "invalid session record"},
      {"codex bare on tmux", [](SessionRecord& r) { r.Runtime = "codex"; r.RuntimeCommand = {"codex"}; }, ""},
      {"codex bare on zelk",
       [](SessionRecord& r) {
         r.Runtime = "codex";
         r.RuntimeCommand = {"codex"};
         r.Host = "zelk";
         r.PaneTarget = "";
         r.OutputLogPath = "/tmp/x.log";
       },
       "invalid runtime command"},
      {"model missing from command", [](SessionRecord& r) { r.Model = "opus"; }, "invalid runtime command"},
      {"agent form of another bot",
       [](SessionRecord& r) { r.RuntimeCommand = {"claude", "--agent", "other"}; }, "invalid runtime command"},
      {"shell mode with a pinned path", [](SessionRecord& r) { r.RuntimePath = "/usr/bin/claude"; },
       "invalid runtime command"},
      {"path mode naming another runtime",
       [](SessionRecord& r) {
         r.RuntimeLaunchMode = "path";
         r.RuntimePath = "/opt/claude";
         r.RuntimeCommandPath = "/usr/bin/codex";
       },
       "invalid runtime command"},
      {"upper-case claude ref",
       [](SessionRecord& r) { r.RuntimeSessionRef = "0123ABCD-0000-4000-8000-000000000000"; }, "invalid session record"},
      {"bad pane target", [](SessionRecord& r) { r.PaneTarget = "%12345678901"; }, "invalid session record"},
      {"bad daily reset state",
       [](SessionRecord& r) {
         r.DailyReset = DailyResetRecord{"2026-03-04", "bogus", "daily", "2026-03-04T00:00:00Z", "", "2026-03-04T01:00:00Z",
                                         "/tmp/reset.md"};
       },
       "invalid daily reset state"},
  };
  for (const auto& c : cases) {
    SessionRecord r = ValidSessionRecord(paths_);
    c.change(r);
    base::Error err = detail::validateSessionRecord(paths_, r);
    EXPECT_EQ(err.Message(), c.error) << c.name;
  }
}

TEST_F(SessionRecordsTest, VerifyCapabilityByStateAndConstantTimeComparison) {
  SessionRecord r = ValidSessionRecord(paths_);
  WriteSession(paths_, r);
  auto ok = VerifySessionCapability(paths_, SessionAuth(r));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->SessionID, r.SessionID);

  std::string cap = TestSessionCapability();
  std::string lastDiffers = cap.substr(0, cap.size() - 1) + (cap.back() == 'x' ? "y" : "x");
  EXPECT_FAILS_WITH(VerifySessionCapability(paths_, SessionAuth(r, lastDiffers)), "invalid session capability");
  EXPECT_FAILS_WITH(VerifySessionCapability(paths_, SessionAuth(r, cap + "0")), "invalid session capability");
  // The capability of the record, offered for another generation of the
  // session, is refused: a restarted session's old holder cannot act.
  SocketAuth otherGen = SessionAuth(r);
  otherGen.SessionGeneration = "gen_" + std::string(20, 'z');
  ASSERT_NE(*otherGen.SessionGeneration, r.Generation);
  auto other = VerifySessionCapability(paths_, otherGen);
  EXPECT_FAILS_WITH(other, "invalid session capability")
      << "a capability was accepted for a generation that is not the record's";
  SocketAuth noGen = SessionAuth(r);
  noGen.SessionGeneration.reset();
  EXPECT_FAILS_WITH(VerifySessionCapability(paths_, noGen), "invalid session auth");

  r.State = "dead";
  ASSERT_FALSE(WriteSessionRecord(paths_, r));
  EXPECT_FALSE(VerifySessionCapability(paths_, SessionAuth(r)));
  EXPECT_TRUE(VerifySessionCapabilityForResetComplete(paths_, SessionAuth(r)));
  r.State = "stale";
  ASSERT_FALSE(WriteSessionRecord(paths_, r));
  EXPECT_FALSE(VerifySessionCapabilityForResetComplete(paths_, SessionAuth(r)));

  // A capability file that is a symbolic link is not the record's own.
  r.State = "alive";
  ASSERT_FALSE(WriteSessionRecord(paths_, r));
  std::string real = P("elsewhere.cap");
  Put("elsewhere.cap", cap + "\n");
  ASSERT_FALSE(base::Unlink(r.CapabilityFile));
  ASSERT_EQ(::symlink(real.c_str(), r.CapabilityFile.c_str()), 0);
  EXPECT_FALSE(VerifySessionCapability(paths_, SessionAuth(r)));
}

TEST_F(SessionRecordsTest, ListingStrictAndLenientAndDockerRetirement) {
  Paths empty = paths_;
  empty.Sessions = P("nowhere/sessions");
  auto none = ListSessionRecords(empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  SessionRecord a = ValidSessionRecord(paths_, "sess_bbbbbbbbbbbbbbbbbbbb");
  SessionRecord b = ValidSessionRecord(paths_, "sess_aaaaaaaaaaaaaaaaaaaa");
  b.Host = "docker";
  b.PaneTarget = "";
  b.SyncBinding = PrincipalBindingClaim{"prn_1234", "https://x.example", "cred_1", "dmn_1", 1};
  b.DailyReset = DailyResetRecord{"2026-03-04", "requested", "daily", "2026-03-04T00:00:00Z", "",
                                  "2026-03-04T01:00:00Z", "/tmp/reset.md", "", "", "sess_cccccccccccccccccccc"};
  WriteSession(paths_, a);
  WriteSession(paths_, b);
  auto listed = ListSessionRecords(paths_);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].SessionID, b.SessionID);

  Put("user/.pellmor-io/bus/sessions/sess_zzzzzzzzzzzzzzzzzzzz.json", "{}");
  EXPECT_FALSE(ListSessionRecords(paths_));
  auto lenient = ListSessionRecordsLenient(paths_);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->Records.size(), 2u);
  EXPECT_EQ(lenient->Unreadable, (std::vector<std::string>{"sess_zzzzzzzzzzzzzzzzzzzz"}));
  EXPECT_EQ(RetireDockerSessionRecordsAfterCleanup(paths_).Message(),
            "could not verify all Docker session records after cleanup");
  ASSERT_FALSE(base::Unlink(paths_.Sessions + "/sess_zzzzzzzzzzzzzzzzzzzz.json"));
  ASSERT_FALSE(RetireDockerSessionRecordsAfterCleanup(paths_));
  auto retired = ReadSessionRecord(paths_, b.SessionID);
  ASSERT_TRUE(retired) << retired.error().Message();
  EXPECT_EQ(retired->State, "dead");
  EXPECT_EQ(retired->RefreshRetryPending, std::optional<bool>(false));
  EXPECT_EQ(retired->DailyReset->State, "completed");
  EXPECT_EQ(retired->DailyReset->ReplacementSessionID, "");
  EXPECT_EQ(ReadSessionRecord(paths_, a.SessionID)->State, "alive");
}

TEST_F(SessionRecordsTest, RetirementMarker) {
  EXPECT_EQ(LocalSyncV2RetirementPending(paths_).value_or(true), false);
  ASSERT_FALSE(SetLocalSyncV2RetirementPending(true, paths_));
  EXPECT_EQ(Get("user/.pellmor-io/bus/local-sync-v2-retirement-pending"), "1\n");
  EXPECT_EQ(LocalSyncV2RetirementPending(paths_).value_or(false), true);
  ASSERT_FALSE(SetLocalSyncV2RetirementPending(false, paths_));
  ASSERT_FALSE(SetLocalSyncV2RetirementPending(false, paths_));
  EXPECT_EQ(LocalSyncV2RetirementPending(paths_).value_or(true), false);
  ASSERT_EQ(::mkdir((paths_.Bus + "/local-sync-v2-retirement-pending").c_str(), 0700), 0);
  EXPECT_FAILS_WITH(LocalSyncV2RetirementPending(paths_), "local sync v2 retirement marker is unsafe");
}

TEST(PrincipalBindingClaim, StableKeyIs24HexDigits) {
  PrincipalBindingClaim c{"prn_1", "https://x.example", "", "", 1};
  std::string key = c.stableKey();
  EXPECT_EQ(key.size(), 24u);
  PrincipalBindingClaim other = c;
  other.PrincipalID = "prn_2";
  EXPECT_NE(other.stableKey(), key);
}

TEST(HostRules, NamesAndTargets) {
  EXPECT_FALSE(detail::validateTmuxSessionName("pellmor-abc"));
  EXPECT_TRUE(detail::validateTmuxSessionName("pellmor-ab"));
  EXPECT_FALSE(detail::validateTmuxSessionName("pellmor-" + std::string(80, 'a')));
  EXPECT_TRUE(detail::validateTmuxSessionName("pellmor-" + std::string(81, 'a')));
  EXPECT_TRUE(detail::validateTmuxSessionName("pellmor-Abc"));
  EXPECT_FALSE(detail::validateTmuxPaneTarget("%1"));
  EXPECT_FALSE(detail::validateTmuxPaneTarget("%1234567890"));
  EXPECT_TRUE(detail::validateTmuxPaneTarget("%12345678901"));
  EXPECT_FALSE(detail::validateTmuxPaneTarget("pellmor-abc:1.2"));
  EXPECT_TRUE(detail::validateTmuxPaneTarget("pellmor-abc:1234.2"));
  EXPECT_EQ(detail::validateSessionNameForHost("screen", "pellmor-abc").Message(), "invalid session host");
  EXPECT_FALSE(detail::validatePaneTargetForHost("zelk", "/tmp/a.sock"));
  EXPECT_EQ(detail::validatePaneTargetForHost("zelk", "/tmp/a.socket").Message(), "invalid zelk socket path");
  Paths p;
  p.Bus = "/h/bus";
  EXPECT_FALSE(detail::validateZelkSessionPaneTarget("pellmor-abc", "/h/bus/zelk/pellmor-abc.sock", p));
  EXPECT_TRUE(detail::validateZelkSessionPaneTarget("pellmor-abc", "/h/bus//zelk/pellmor-abc.sock", p));
}

TEST(RuntimeCommand, LaunchFormsRefsAndShells) {
  using detail::managedSessionRuntimeCommandForLaunch;
  const std::string ref = "0123abcd-0000-4000-8000-000000000000";
  EXPECT_EQ(managedSessionRuntimeCommandForLaunch("claude", "b", "", "resume", std::nullopt),
            (std::vector<std::string>{"claude", "--dangerously-skip-permissions"}));
  EXPECT_EQ(managedSessionRuntimeCommandForLaunch("claude", "b", ref, "fresh", std::nullopt),
            (std::vector<std::string>{"claude", "--session-id", ref, "--dangerously-skip-permissions"}));
  EXPECT_EQ(managedSessionRuntimeCommandForLaunch("codex", "b", ref, "fresh", std::string_view("o3")),
            (std::vector<std::string>{"codex", "--model", "o3", "--yolo"}));
  EXPECT_EQ(managedSessionRuntimeCommandForLaunch("codex", "b", ref, "resume", std::nullopt),
            (std::vector<std::string>{"codex", "resume", ref, "--yolo"}));
  EXPECT_FALSE(detail::isRuntimeSessionRef("claude", "0123ABCD-0000-4000-8000-000000000000"));
  EXPECT_TRUE(detail::isRuntimeSessionRef("codex", "0123ABCD-0000-4000-8000-000000000000"));
  EXPECT_FALSE(detail::isRuntimeSessionRef("claude", "0123abcd-0000-6000-8000-000000000000"));
  EXPECT_TRUE(detail::isLoginShellCommandName("-ZSH"));
  EXPECT_FALSE(detail::isLoginShellCommandName("-"));
  EXPECT_FALSE(detail::isLoginShellCommandName("python"));
}

}  // namespace
}  // namespace pellmorbus
