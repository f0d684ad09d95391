// `pellmor ferlins logs`: a team bot's runs from the local message store, and
// for one run the line of the agent's own Claude Code or Codex transcript
// where it began (the lowest score among the lines that name the run's
// message id or run id).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/shell/args.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {
class Store;
}

namespace pellmor::cmd {

inline constexpr int64_t kFerlinsTaskPageSize = 200;
inline constexpr size_t kFerlinsTranscriptBufferBytes = 128 * 1024;

struct FerlinsTranscriptMatch {
  std::string Runtime;
  std::string Path;
  int64_t Line = 0;
  std::string RuntimeSessionID;
  std::string Cwd;
};
struct FerlinsTranscriptCandidate {
  FerlinsTranscriptMatch Match;
  int Score = 0;
};

struct FerlinsRunLogEntry {
  std::string RunID, MessageID, Kind, ScheduledFor, CreatedAt, DeliveryState, LocalSessionID, SessionGeneration,
      Command;
  std::optional<FerlinsTranscriptMatch> Transcript;
  bool Opened = false;
  pellmorbus::MessageEnvelope Message;
  std::string SortTime;
};

// One ref of a message as text (trimmed; "" when absent).
std::string FerlinsMessageRefString(const pellmorbus::MessageEnvelope& m, std::string_view key);
// The ref run_id, else task_id.
std::string FerlinsRunIDFromMessage(const pellmorbus::MessageEnvelope& m);
bool FerlinsRunLogMessageMatchesBot(const pellmorbus::BotRegistryEntry& bot, const pellmorbus::MessageEnvelope& m);
std::string FerlinsRunLogCommand(std::string_view handle, std::string_view runID, std::string_view messageID);
FerlinsRunLogEntry FerlinsRunLogEntryFromMessage(const pellmorbus::BotRegistryEntry& bot,
                                                 const pellmorbus::MessageEnvelope& m);

// Pages of 200 task messages of the bot, oldest first; pages counts the
// pages read.
base::Result<std::vector<pellmorbus::MessageEnvelope>> ListAllFerlinsTaskMessages(
    const base::Context& ctx, pellmorbus::Store& store, const pellmorbus::BotRegistryEntry& bot,
    int* pages = nullptr);
base::Result<std::vector<FerlinsRunLogEntry>> ListFerlinsRunLogEntries(const base::Context& ctx,
                                                                       pellmorbus::Store& store, int64_t limit,
                                                                       const pellmorbus::BotRegistryEntry& bot);

// The best line of one transcript tree; nullopt when none (also for a
// missing root). decodedLines (when given) counts the lines decoded as JSON.
base::Result<std::optional<FerlinsTranscriptCandidate>> FindFerlinsTranscriptInRoot(
    const std::string& root, std::string_view rootRuntime, std::string_view botRuntime, std::string_view messageID,
    std::string_view runID, int64_t* decodedLines = nullptr);
base::Result<std::optional<FerlinsTranscriptCandidate>> ScanFerlinsTranscriptFile(
    const std::string& path, std::string_view rootRuntime, std::string_view botRuntime, std::string_view messageID,
    std::string_view runID, int64_t* decodedLines = nullptr);

// Starts the desktop opener on a path without waiting for it (the child is
// reaped).
base::Error OpenDefaultFile(const std::string& path);
extern base::Seam<base::Error(const std::string& path)> FerlinsOpenTranscript;

// `pellmor ferlins logs ...` (the words after "logs" or "log").
base::Error RunFerlinsLogsCommand(const Args& args);

}  // namespace pellmor::cmd
