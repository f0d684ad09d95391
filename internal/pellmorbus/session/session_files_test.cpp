#include "internal/pellmorbus/session/session_files.h"

#include <sys/stat.h>
#include <time.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClaudeID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kCodexA = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kCodexB = "a3bb189e-8bf9-3888-9912-ace4e6543002";
constexpr const char* kNonce = "op_abcdefghijklmnopqrstuvwxyz";

class SessionFilesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = P("user");
    wd_ = P("work/my.proj dir");
    ASSERT_FALSE(base::MkdirAll(wd_, 0700));
  }
  // Writes a file (and its directories) below the user home.
  void Write(const std::string& rel, const std::string& data) {
    std::string path = base::filepath::Join(home_, rel);
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0700));
    Put(path.substr(dir_.size() + 1), data);
  }
  void SetMtime(const std::string& rel, time_t secs) {
    std::string path = base::filepath::Join(home_, rel);
    timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  std::string home_, wd_;
};

TEST_F(SessionFilesTest, ClaudeTranscriptPathAndErrors) {
  EXPECT_EQ(detail::claudeProjectPathKey("/home/u/my.proj dir"), "-home-u-my-proj-dir");
  EXPECT_EQ(detail::claudeProjectPathKey("/home/u//x/./"), "-home-u-x");
  auto path = ClaudeSessionFilePath("/home/u", "/home/u/my.proj dir", kClaudeID);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, std::string("/home/u/.claude/projects/-home-u-my-proj-dir/") + kClaudeID + ".jsonl");

  struct Case {
    std::string home, wd, id, want;
  } cases[] = {
      {"relative", "/w", kClaudeID, "invalid Claude home"},
      {"/home/u", "", kClaudeID, "invalid Claude working directory"},
      {"/home/u", "/w", "0F8FAD5B-D9CB-469F-A165-70867728950E", "invalid Claude session id"},
      {"/home/u", "/w", "../../etc/passwd", "invalid Claude session id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::ErrorOf(ClaudeSessionFilePath(c.home, c.wd, c.id)).Message(), c.want);
  }
}

TEST_F(SessionFilesTest, SnapshotAndGrowth) {
  std::string rel = std::string(".claude/projects/") + detail::claudeProjectPathKey(wd_) + "/" + kClaudeID + ".jsonl";
  auto missing = ReadClaudeSessionFileSnapshot(home_, wd_, kClaudeID);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->path, base::filepath::Join(home_, rel));

  // Nothing happens: not grown, no error, after the limit.
  auto still = WaitForSessionFileGrowth(base::Background(), missing->path, *missing, 50ms, 10ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);

  // A file that appears with any content has grown.
  std::thread writer([&] { Write(rel, "{}"); });
  auto grown = WaitForSessionFileGrowth(base::Background(), missing->path, *missing, 10s, 5ms);
  writer.join();
  ASSERT_TRUE(grown) << grown.error().Message();
  EXPECT_TRUE(*grown);

  Write(rel, "{\"a\":1}\n{\"b\":2}\n");
  auto snap = ReadClaudeSessionFileSnapshot(home_, wd_, kClaudeID);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->exists);
  EXPECT_EQ(snap->lines, 2);
  EXPECT_EQ(snap->size, 16);
  EXPECT_FALSE(*WaitForSessionFileGrowth(base::Background(), snap->path, *snap, 30ms, 10ms));
  // The same size but a line more (a rewrite) also counts.
  Write(rel, "{\"a\":1}\n{\"b\"}\n\n");
  EXPECT_TRUE(*WaitForSessionFileGrowth(base::Background(), snap->path, *snap, 10s, 10ms));

  EXPECT_TRUE(*WaitForSessionFileGrowth(base::Background(), "", *snap, 10s, 10ms));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(base::ErrorOf(WaitForSessionFileGrowth(ctx, snap->path, *snap, 10s, 10ms)), base::ErrCanceled));

  // A directory in the transcript's place.
  ASSERT_FALSE(base::Remove(snap->path));
  ASSERT_FALSE(base::Mkdir(snap->path, 0700));
  EXPECT_EQ(base::ErrorOf(ReadClaudeSessionFileSnapshot(home_, wd_, kClaudeID)).Message(),
            "Claude session file must be regular");
  EXPECT_EQ(base::ErrorOf(WaitForSessionFileGrowth(base::Background(), snap->path, *snap, 10s, 10ms)).Message(),
            "session file must be regular");
}

std::string dayDir(time_t t, bool local) {
  std::tm tm{};
  local ? ::localtime_r(&t, &tm) : ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return buf;
}

TEST_F(SessionFilesTest, RolloutDayDirectoriesAroundMidnight) {
  // Just after midnight UTC: yesterday, today and tomorrow in UTC, and the
  // same around the local day, without repeats.
  time_t t = 1796601600 + 60;  // 2026-12-07 00:01 UTC
  auto at = std::chrono::system_clock::from_time_t(t);
  auto dirs = detail::codexRolloutDayDirs(home_, at);
  std::string root = home_ + "/.codex/sessions/";
  std::vector<std::string> want;
  for (bool local : {true, false}) {
    for (time_t d : {t - 86400, t, t + 86400}) {
      std::string dir = root + dayDir(d, local);
      if (std::find(want.begin(), want.end(), dir) == want.end()) want.push_back(dir);
    }
  }
  EXPECT_EQ(dirs, want);
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), root + "2026/12/06"), dirs.end());
  EXPECT_LE(dirs.size(), 6u);
}

TEST_F(SessionFilesTest, RolloutNameRule) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {std::string("rollout-2026-12-07T10-00-00-") + kCodexA + ".jsonl", kCodexA},
      {"rollout-x-7C9E6679-7425-40DE-944B-E07FC1F90AE7.jsonl", kCodexA},
      {std::string("rollout--") + kCodexA + ".jsonl", ""},  // nothing between the dashes
      {std::string("rollout-x-") + kCodexA + ".json", ""},
      {std::string("rollout-x") + kCodexA + ".jsonl", ""},
      {"rollout-x-7c9e6679-7425-40de-944b-e07fc1f90ae.jsonl", ""},
      {std::string("other-x-") + kCodexA + ".jsonl", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::codexSessionIDFromRolloutPath("/d/" + c.name), c.want) << c.name;
}

class CodexRolloutTest : public SessionFilesTest {
 protected:
  void SetUp() override {
    SessionFilesTest::SetUp();
    time_t now = ::time(nullptr);
    day_ = ".codex/sessions/" + dayDir(now, true) + "/";
  }
  std::string Rollout(const std::string& id, std::string tag = "2026-12-07T10-00-00") {
    return day_ + "rollout-" + tag + "-" + id + ".jsonl";
  }
  std::string Meta(const std::string& id, const std::string& cwd) {
    return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd + "\"}}\n";
  }
  std::string UserEvent(const std::string& text) {
    return R"({"type":"event_msg","payload":{"type":"user_message","message":")" + text + "\"}}\n";
  }
  base::Result<CodexRolloutLookup> Find() { return FindCodexRolloutCorrelation(home_, wd_, kNonce, {}); }
  std::string day_;
};

TEST_F(CodexRolloutTest, MatchNeedsDirectoryNonceInAUserMessageAndItsOwnHeader) {
  std::string n = kNonce;
  struct Case {
    std::string what, content;
    bool match;
  } cases[] = {
      {"header and event message", Meta(kCodexA, wd_) + UserEvent("start " + n + " now"), true},
      {"response item of the user", Meta(kCodexA, wd_ + "/") +
                                        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
                                        n + "\"}]}}\n",
       true},
      {"no header, cwd nested elsewhere", R"({"type":"turn_context","payload":{"x":{"cwd":")" + wd_ + "\"}}}\n" +
                                              "not json\n\n" + UserEvent(n),
       true},
      {"partly written last line", Meta(kCodexA, wd_) + UserEvent(n) + R"({"type":"event_m)", true},
      {"header names another id", Meta(kCodexB, wd_) + UserEvent(n), false},
      {"nonce only in an assistant message", Meta(kCodexA, wd_) +
                                                 R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":")" +
                                                 n + "\"}}\n",
       false},
      {"nonce only in a key", Meta(kCodexA, wd_) + R"({"type":"event_msg","payload":{"type":"user_message",")" + n +
                                  "\":1}}\n",
       false},
      {"other working directory", Meta(kCodexA, wd_ + "x") + UserEvent(n), false},
      {"cwd not a string", R"({"type":"x","payload":{"cwd":["/"]}})" "\n" + UserEvent(n), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(base::RemoveAll(home_ + "/.codex"));
    Write(Rollout(kCodexA), c.content);
    auto found = Find();
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->found, c.match);
    if (c.match) {
      EXPECT_EQ(found->match.SessionID, kCodexA);
      EXPECT_EQ(found->match.Path, home_ + "/" + Rollout(kCodexA));
    }
  }
}

TEST_F(CodexRolloutTest, NewestMatchWinsAndOddEntriesAreSkipped) {
  std::string n = kNonce;
  Write(Rollout(kCodexA), Meta(kCodexA, wd_) + UserEvent(n));
  Write(Rollout(kCodexB, "b"), Meta(kCodexB, wd_) + UserEvent(n));
  SetMtime(Rollout(kCodexA), 1700000000);
  SetMtime(Rollout(kCodexB, "b"), 1700000100);
  EXPECT_EQ(Find()->match.SessionID, kCodexB);
  SetMtime(Rollout(kCodexA), 1700000200);
  EXPECT_EQ(Find()->match.SessionID, kCodexA);

  // A symbolic link and a directory with rollout names are not candidates;
  // an unreadable day is skipped.
  ASSERT_FALSE(base::RemoveAll(home_ + "/.codex"));
  Write(day_ + "real.jsonl", Meta(kCodexA, wd_) + UserEvent(n));
  ASSERT_FALSE(base::Symlink(home_ + "/" + day_ + "real.jsonl", home_ + "/" + Rollout(kCodexA)));
  ASSERT_FALSE(base::Mkdir(home_ + "/" + Rollout(kCodexB), 0700));
  EXPECT_FALSE(Find()->found);

  // A long line is skipped but the rest of the file still counts.
  ASSERT_FALSE(base::RemoveAll(home_ + "/.codex"));
  Write(Rollout(kCodexA), Meta(kCodexA, wd_) + "\"" + std::string(4 * 1024 * 1024 + 10, 'x') + "\"\n" + UserEvent(n));
  EXPECT_TRUE(Find()->found);
}

TEST_F(CodexRolloutTest, InputChecksAndWait) {
  EXPECT_EQ(base::ErrorOf(FindCodexRolloutCorrelation("rel", wd_, kNonce, {})).Message(), "invalid Codex home");
  EXPECT_EQ(base::ErrorOf(FindCodexRolloutCorrelation(home_, "rel", kNonce, {})).Message(),
            "invalid Codex working directory");
  EXPECT_EQ(base::ErrorOf(FindCodexRolloutCorrelation(home_, wd_, "nonce-123", {})).Message(),
            "invalid Codex rollout nonce");

  auto none = WaitForCodexRolloutCorrelation(base::Background(), home_, wd_, kNonce, 30ms, 10ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  std::thread writer([&] { Write(Rollout(kCodexA), Meta(kCodexA, wd_) + UserEvent(kNonce)); });
  auto found = WaitForCodexRolloutCorrelation(base::Background(), home_, wd_, kNonce, 10s, 5ms);
  writer.join();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->match.SessionID, kCodexA);
}

}  // namespace
}  // namespace pellmorbus
