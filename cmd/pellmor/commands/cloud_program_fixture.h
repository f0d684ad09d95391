// The real program against the fake service with one agent, acme.beta (bot
// beta), whose origin is the fake and whom the fake knows, for tests of
// cloud notification intake and claim settlement.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {

// How a journal file of the daemon's goes bad on disk: cut to half its
// length; padded with blanks to 70 KiB (the same JSON, over the readers'
// 64 KiB bound); replaced by a FIFO; replaced by a directory.
enum class HostileFile { kTruncated, kOversized, kFifo, kDirectory };
inline const char* HostileFileName(HostileFile how) {
  switch (how) {
    case HostileFile::kTruncated: return "Truncated";
    case HostileFile::kOversized: return "Oversized";
    case HostileFile::kFifo: return "Fifo";
    case HostileFile::kDirectory: return "Directory";
  }
  return "";
}
inline void PrintTo(HostileFile how, std::ostream* os) { *os << HostileFileName(how); }
// Each way, for a test suite's values, and the test names they give.
inline constexpr HostileFile kHostileFiles[] = {HostileFile::kTruncated, HostileFile::kOversized, HostileFile::kFifo,
                                               HostileFile::kDirectory};
inline std::string HostileFileTestName(const ::testing::TestParamInfo<HostileFile>& info) {
  return HostileFileName(info.param);
}
// Makes the file at path hostile so (with a test failure when it cannot);
// what it holds afterwards ("" for the FIFO and the directory).
inline std::string MakeHostile(const std::string& path, HostileFile how) {
  const std::string whole = pellmorbus::testing::ReadFileOrEmpty(path);
  EXPECT_GT(whole.size(), 10u) << path;
  switch (how) {
    case HostileFile::kTruncated:
      EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(whole.size() / 2)), 0) << path;
      return whole.substr(0, whole.size() / 2);
    case HostileFile::kOversized: {
      const std::string padded = whole + std::string(70 * 1024 - whole.size(), ' ');
      std::ofstream out(path, std::ios::binary | std::ios::app);  // keeps its mode
      out << padded.substr(whole.size());
      EXPECT_TRUE(out.good()) << path;
      return padded;
    }
    case HostileFile::kFifo:
      EXPECT_EQ(::unlink(path.c_str()), 0) << path;
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      return "";
    case HostileFile::kDirectory:
      EXPECT_EQ(::unlink(path.c_str()), 0) << path;
      EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      return "";
  }
  return "";
}

// Whether the file set aside at aside is the one MakeHostile(how) left,
// holding held.
inline ::testing::AssertionResult SetAsideAsMade(const std::string& aside, HostileFile how, const std::string& held) {
  struct stat st;
  if (::lstat(aside.c_str(), &st) != 0) return ::testing::AssertionFailure() << aside << " is not there";
  const bool kept = how == HostileFile::kFifo        ? S_ISFIFO(st.st_mode)
                    : how == HostileFile::kDirectory ? S_ISDIR(st.st_mode)
                                                     : pellmorbus::testing::ReadFileOrEmpty(aside) == held;
  if (kept) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << aside << " is not what was set aside";
}

class CloudProgramTest : public ServiceProgramTest {
 protected:
  // managed: beta runs in a daemon-managed session (it gets a poller).
  explicit CloudProgramTest(bool managed) { beta_.managed_session = managed; }
  void SetUp() override {
    ServiceProgramTest::SetUp();
    beta_.base_url = svc_->BaseURL();
    for (auto& a : others_) a.base_url = svc_->BaseURL();
    std::vector<pellmorbus::testing::FixtureAgent> agents = {beta_};
    agents.insert(agents.end(), others_.begin(), others_.end());
    InitHome(agents);
    for (const auto& a : agents) n().AddAgent(a.handle, a.BotAgentID(), a.Secret());
    if (beta_.managed_session) {
      // A managed bot's session runs the fake runtime in a tmux server of
      // its own, as a real one would run its agent.
      std::string why;
      if (pellmorbus::testing::RuntimeHome::TmuxProgram(&why).empty()) GTEST_SKIP() << why;
      ASSERT_EQ(runtimes_.Install(P("user"), home_), "");
    }
  }
  void TearDown() override {
    runtimes_.KillTmuxServers();
    ServiceProgramTest::TearDown();
  }
  pellmorbus::testing::FakeNotifications& n() { return svc_->Notifications(); }
  // The fake runtime acts as the agent: on a nudge it receives the message
  // and settles it with how ("ack", "complete").
  void AgentSettlesWith(const std::string& how) {
    ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(
        P("user"), "settings", std::string("pellmor=") + PELLMOR_BINARY + "\nagent=" + how + "\n"));
  }

  // The notifications with an acked claim at the fake.
  std::set<std::string> AckedAtTheFake() {
    std::set<std::string> acked;
    for (const auto& c : n().Claims())
      if (c.Acked) acked.insert(c.NotificationID);
    return acked;
  }
  // Every acked claim was acked under one idempotency key, and every
  // notification has one acked claim.
  void ExpectEachAckedOnce() {
    std::map<std::string, int> ackedClaims;
    for (const auto& c : n().Claims()) {
      if (!c.Acked) continue;
      ++ackedClaims[c.NotificationID];
      std::set<std::string> keys;
      for (const auto& r : svc_->Requests())
        if (r.Path == "/agents/me/notifications/claim/" + c.ClaimID + "/ack")
          keys.insert(r.Header("Idempotency-Key").value_or(""));
      EXPECT_EQ(keys.size(), 1u) << c.NotificationID << " (claim " << c.ClaimID << ") acked under "
                                 << ::testing::PrintToString(keys) << "; the daemon's log of them:\n"
                                 << DaemonLogLinesNaming(keys);
    }
    for (const auto& [id, count] : ackedClaims) EXPECT_EQ(count, 1) << id;
  }

  // The lines of the daemon's log that name any of the words.
  std::string DaemonLogLinesNaming(const std::set<std::string>& words) {
    std::string out;
    std::istringstream log(pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl"));
    for (std::string line; std::getline(log, line);)
      for (const std::string& w : words)
        if (!w.empty() && line.find(w) != std::string::npos) {
          out += line + "\n";
          break;
        }
    return out;
  }

  // A mention of beta (or another agent of the home), as the fake queues it.
  std::string Mention(const std::string& notificationID) const { return MentionOf(beta_, notificationID); }
  std::string MentionOf(const pellmorbus::testing::FixtureAgent& a, const std::string& notificationID) const {
    return nlohmann::json{{"id", notificationID},
                          {"type", "mention"},
                          {"doc_slug", "plan"},
                          {"doc_title", "Plan"},
                          {"from_handle", "bob"},
                          {"from_name", "Bob"},
                          {"recipient_agent_id", a.BotAgentID()},
                          {"recipient_handle", a.handle},
                          {"context", "please look"},
                          {"created_at", "2026-12-15T10:00:00Z"}}
        .dump();
  }

  pellmorbus::testing::FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta"};
  // More agents of the home, set before SetUp (bound to the fake's origin).
  std::vector<pellmorbus::testing::FixtureAgent> others_;
  pellmorbus::testing::RuntimeHome runtimes_;
};

}  // namespace pellmor::cmd
