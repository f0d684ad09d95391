// What the tests of a bot's run logs write: local message ids and the
// transcript lines of the agents' own runtimes.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus::testing {

// "msg_logstest" and n in 20 digits.
inline std::string LogsMsgID(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "msg_logstest%020d", n);
  return buf;
}

// A Claude Code transcript line of the user (session "ses_1", cwd "/work").
inline std::string ClaudeUserLine(const std::string& content) {
  return nlohmann::json{{"type", "user"},
                        {"sessionId", "ses_1"},
                        {"cwd", "/work"},
                        {"message", {{"role", "user"}, {"content", content}}}}
             .dump() +
         "\n";
}

// A temporary home whose user folder gets transcripts.
class TranscriptHomeTest : public TempDirTest {
 protected:
  // Writes text at user/<rel>, its folders made.
  void Transcript(const std::string& rel, const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(P("user/" + rel)), 0700));
    Put("user/" + rel, text);
  }
};

}  // namespace pellmorbus::testing
