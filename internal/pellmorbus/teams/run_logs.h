// A team bot's runs as the home knows them: its task messages from the local
// message store, and for one run the line of the agent's own Claude Code or
// Codex transcript where it began (the lowest score among the lines that
// name the run's message id or run id). `pellmor ferlins logs` prints them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

class Store;

inline constexpr std::string_view kFerlinsTaskKind = "ferlins.task";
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
  MessageEnvelope Message;
  std::string SortTime;
};

// Whether the text is a Ferlins run id ("flr_" and 8 to 128 of A-Z a-z 0-9 _ -).
bool IsFerlinsRunID(std::string_view text);
// Whether the text is a local message id ("msg_" and 20 to 64 of the same).
bool IsLocalMessageID(std::string_view text);

// One ref of a message as text (trimmed; "" when absent).
std::string FerlinsMessageRefString(const MessageEnvelope& m, std::string_view key);
// The ref run_id, else task_id.
std::string FerlinsRunIDFromMessage(const MessageEnvelope& m);
bool FerlinsRunLogMessageMatchesBot(const BotRegistryEntry& bot, const MessageEnvelope& m);
std::string FerlinsRunLogCommand(std::string_view handle, std::string_view runID, std::string_view messageID);
FerlinsRunLogEntry FerlinsRunLogEntryFromMessage(const BotRegistryEntry& bot, const MessageEnvelope& m);

// The home's message store, opened for reading the bots' runs with its bot
// identity columns filled in from the registry; a home whose store was never
// made gets the error that names the commands that make it.
base::Result<Store> OpenFerlinsRunLogStore(const base::Context& ctx, const Paths& paths,
                                           const std::map<std::string, BotRegistryEntry>& registry);

// Pages of 200 task messages of the bot, oldest first; pages counts the
// pages read.
base::Result<std::vector<MessageEnvelope>> ListAllFerlinsTaskMessages(const base::Context& ctx, Store& store,
                                                                      const BotRegistryEntry& bot,
                                                                      int* pages = nullptr);
// The bot's runs, newest first (by scheduled, else created time), at most
// limit; tasks without a run id are left out.
base::Result<std::vector<FerlinsRunLogEntry>> ListFerlinsRunLogEntries(const base::Context& ctx, Store& store,
                                                                       int64_t limit, const BotRegistryEntry& bot);
// The task message of one run of the bot: by its local message id when
// messageID is given, else by runID.
base::Result<MessageEnvelope> FindFerlinsRunMessage(const base::Context& ctx, Store& store,
                                                    const BotRegistryEntry& bot, std::string_view runID,
                                                    std::string_view messageID);

// The best transcript line of the run's message under the user's Claude
// Code home (projects/) and Codex home (sessions/, archived_sessions/); an
// error that says so when no line matched.
base::Result<FerlinsTranscriptCandidate> FindFerlinsRunTranscript(const BotRegistryEntry& bot,
                                                                  const MessageEnvelope& message,
                                                                  const std::string& claudeHome,
                                                                  const std::string& codexHome);
// The best line of one transcript tree; nullopt when none (also for a
// missing root). decodedLines (when given) counts the lines decoded as JSON.
base::Result<std::optional<FerlinsTranscriptCandidate>> FindFerlinsTranscriptInRoot(
    const std::string& root, std::string_view rootRuntime, std::string_view botRuntime, std::string_view messageID,
    std::string_view runID, int64_t* decodedLines = nullptr);
base::Result<std::optional<FerlinsTranscriptCandidate>> ScanFerlinsTranscriptFile(
    const std::string& path, std::string_view rootRuntime, std::string_view botRuntime, std::string_view messageID,
    std::string_view runID, int64_t* decodedLines = nullptr);

}  // namespace pellmorbus
