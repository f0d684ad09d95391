// The coding agents' own conversation files, read from outside to prove that
// text typed into a pane reached the runtime: a Claude Code transcript must
// grow after a submission, and a Codex rollout that records the session's
// working directory and a user message carrying a fresh nonce names the
// Codex conversation. Nothing here writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pellmorbus {

using SessionFileTime = std::chrono::system_clock::time_point;

// The poll settings a caller's zero (or negative) value selects.
inline constexpr std::chrono::milliseconds kSessionFilePollLimit{5000};
inline constexpr std::chrono::milliseconds kSessionFilePollInterval{100};

struct SessionFileSnapshot {
  std::string path;
  bool exists = false;
  int64_t size = 0;
  int64_t lines = 0;  // line feeds
  std::chrono::sys_time<std::chrono::nanoseconds> mod_time{};
};

struct CodexRolloutMatch {
  std::string Path;
  std::string SessionID;  // the Codex conversation id
  std::chrono::sys_time<std::chrono::nanoseconds> ModTime{};
};

// The user's home directory as the runtimes see it (the package's home seam).
base::Result<std::string> runtimeSessionUserHome();

// <home>/.claude/projects/<project key>/<conversation id>.jsonl.
base::Result<std::string> ClaudeSessionFilePath(std::string_view userHome, std::string_view workingDir,
                                                std::string_view conversationID);
base::Result<SessionFileSnapshot> ReadClaudeSessionFileSnapshot(std::string_view userHome,
                                                                std::string_view workingDir,
                                                                std::string_view conversationID);
// Whether the file grew (more line feeds or more bytes) beyond the baseline
// before the time limit; not growing is no error. An empty path has grown.
base::Result<bool> WaitForSessionFileGrowth(const base::Context& ctx, const std::string& path,
                                            const SessionFileSnapshot& baseline,
                                            std::chrono::nanoseconds limit, std::chrono::nanoseconds interval);

// The newest rollout (around `at`, zero meaning now) recording the working
// directory and a user message carrying the nonce; found false when none.
struct CodexRolloutLookup {
  CodexRolloutMatch match;
  bool found = false;
};
base::Result<CodexRolloutLookup> FindCodexRolloutCorrelation(std::string_view userHome, std::string_view workingDir,
                                                             std::string_view nonce, SessionFileTime at);
base::Result<CodexRolloutLookup> WaitForCodexRolloutCorrelation(const base::Context& ctx, std::string_view userHome,
                                                                std::string_view workingDir, std::string_view nonce,
                                                                std::chrono::nanoseconds limit,
                                                                std::chrono::nanoseconds interval);

namespace detail {

// The working directory, cleaned, with every "/", "." and " " made "-".
std::string claudeProjectPathKey(std::string_view workingDir);
// "does not exist" is a snapshot without error; regularLabel names the file
// in the "must be regular" error.
base::Result<SessionFileSnapshot> readSessionFileSnapshotAtPath(const std::string& path,
                                                                std::string_view regularLabel = "session file");
// <home>/.codex/sessions/YYYY/MM/DD for the day before, the day and the day
// after `at`, in local time then UTC, without repeats.
std::vector<std::string> codexRolloutDayDirs(std::string_view userHome, SessionFileTime at);
std::vector<std::string> codexRolloutCandidatePaths(std::string_view userHome, SessionFileTime at);
// The lower-case UUID of a file name that follows the rollout name rule
// ("rollout-", something, "-", a UUID, ".jsonl"); "" otherwise.
std::string codexSessionIDFromRolloutPath(std::string_view path);

}  // namespace detail
}  // namespace pellmorbus
