#include "internal/pellmorbus/teams/run_logs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/teams/run_logs_test_fixture.h"

namespace pellmorbus {
namespace {

using json = nlohmann::json;

using testing::ClaudeUserLine;
using testing::LogsMsgID;
using FerlinsTranscriptScanTest = testing::TranscriptHomeTest;

TEST_F(FerlinsTranscriptScanTest, ScoresFollowTheLineKinds) {
  const std::string id = LogsMsgID(7), run = "flr_scorerun1";
  Transcript("p/a.jsonl", ClaudeUserLine("Ferlins Task " + id));
  auto best = ScanFerlinsTranscriptFile(P("user/p/a.jsonl"), "claude", "claude", id, run);
  ASSERT_TRUE(best && *best);
  EXPECT_EQ((*best)->Score, -9);
  EXPECT_EQ((*best)->Match.RuntimeSessionID, "ses_1");
  EXPECT_EQ((*best)->Match.Cwd, "/work");

  // Codex: a function_call_output line is no candidate but gives metadata;
  // an undecodable line with the run id scores 60 before adjustments.
  std::string codex = json{{"type", "response_item"},
                           {"payload", {{"type", "function_call_output"}, {"id", "ses_c"}, {"cwd", "/srv"}, {"x", id}}}}
                          .dump() +
                      "\n" + "not json " + run + "\n";
  Transcript("c/b.jsonl", codex);
  best = ScanFerlinsTranscriptFile(P("user/c/b.jsonl"), "codex", "claude", id, run);
  ASSERT_TRUE(best && *best);
  EXPECT_EQ((*best)->Score, 60);
  EXPECT_EQ((*best)->Match.Line, 2);
  EXPECT_EQ((*best)->Match.RuntimeSessionID, "ses_c");
  EXPECT_EQ((*best)->Match.Cwd, "/srv");

  // Equal scores: the earlier line in a file, the first path across files.
  Transcript("q/z.jsonl", ClaudeUserLine(id) + ClaudeUserLine(id));
  Transcript("q/y.jsonl", ClaudeUserLine(id));
  auto root = FindFerlinsTranscriptInRoot(P("user/q"), "claude", "", id, run);
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->Match.Path, P("user/q/y.jsonl"));
  best = ScanFerlinsTranscriptFile(P("user/q/z.jsonl"), "claude", "", id, run);
  EXPECT_EQ((*best)->Match.Line, 1);

  // A line longer than the read buffer is joined, not cut.
  Transcript("long/l.jsonl", ClaudeUserLine(std::string(300000, 'x') + id));
  best = ScanFerlinsTranscriptFile(P("user/long/l.jsonl"), "claude", "", id, run);
  ASSERT_TRUE(best && *best);
  EXPECT_EQ((*best)->Score, -2);  // content holds the id: 0, message flag -2

  // A missing root is no error.
  auto missing = FindFerlinsTranscriptInRoot(P("user/none"), "codex", "", id, run);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace pellmorbus
