/*
 * Turns stored task messages into sorted run entries and, for one message, searches the JSONL
 * transcripts for the line that best fits it. On the store side, the listing and the lookup by run
 * id both page through ListAllFerlinsTaskMessages, and the bot match is checked again on rows the
 * store returns. On the transcript side, FindFerlinsRunTranscript covers three trees, logsWalk
 * descends each one, ScanFerlinsTranscriptFile cuts files into lines and logsClassifyLine scores a
 * line. Lower scores win throughout, and ties fall to the earlier line within a file and to the
 * smaller path between files. No state is kept between calls apart from the two compiled patterns.
 */
#include "internal/pellmorbus/teams/run_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/dir.h"
#include "internal/base/json.h"
#include "internal/base/lstat_if_present.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

// Compiled on the first call and then shared, since building an RE2 costs far more than matching
// with it.
const RE2& logsRunIDPattern() {
  static const RE2 re("^flr_[A-Za-z0-9_-]{8,128}$");
  return re;
}
const RE2& logsMessageIDPattern() {
  static const RE2 re("^msg_[A-Za-z0-9_-]{20,64}$");
  return re;
}

// An empty needle counts as absent. Plain find would report it at position 0, so a message without
// a run id would seem to be named on each line.
bool logsContains(std::string_view hay, std::string_view needle) {
  return !needle.empty() && hay.find(needle) != std::string_view::npos;
}

// A JSON value's text.
std::string logsValueText(const json* v) {
  // The null pointer stands for a missing key, which lets callers pass the result of a failed find
  // without a separate branch.
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_array()) {
    std::string out;
    for (const auto& e : *v) {
      std::string t = logsValueText(&e);
      if (t.empty()) continue;
      if (!out.empty()) out += "\n";
      out += t;
    }
    return out;
  }
  if (v->is_object()) {
    // A string under "text" wins over one under "content", and the other keys are then ignored:
    // {"type":"text","text":"hi"} gives "hi", without the word from "type".
    for (const char* key : {"text", "content"}) {
      auto it = v->find(key);
      if (it != v->end() && it->is_string()) return it->get<std::string>();
    }
    // With neither key holding a string, the texts of all values are gathered and sorted by text,
    // so key names play no part in the order: {"a":"y","b":"x"} gives "x", a newline, then "y".
    std::vector<std::string> parts;
    for (const auto& [k, e] : v->items()) {
      std::string t = logsValueText(&e);
      if (!t.empty()) parts.push_back(std::move(t));
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "\n") + p;
    return out;
  }
  // Only scalars other than strings get here, so a number or boolean comes back as its JSON
  // spelling.
  return v->dump();
}

// The trimmed string at a path of keys; "" for any other shape.
std::string logsPathString(const json& v, std::initializer_list<const char*> keys) {
  // Walks by pointer so that no subtree is copied. Each step checks for an object first, because
  // find and the missing-key test only make sense on one.
  const json* at = &v;
  for (const char* k : keys) {
    if (!at->is_object()) return "";
    auto it = at->find(k);
    if (it == at->end()) return "";
    at = &*it;
  }
  return at->is_string() ? std::string(base::TrimSpace(at->get<std::string>())) : "";
}

std::string logsTopType(const json& line) { return logsPathString(line, {"type"}); }

// Overwrites both outputs, with "" where the line has no value. For codex the first non-empty of
// sessionId, payload.id and payload.session_id becomes the session, while payload.cwd is used only
// if the top level has no cwd.
void logsLineMetadata(const json& line, std::string_view rootRuntime, std::string& session, std::string& cwd) {
  session = logsPathString(line, {"sessionId"});
  cwd = logsPathString(line, {"cwd"});
  if (rootRuntime == "codex") {
    auto payload = line.find("payload");
    if (payload != line.end() && payload->is_object()) {
      for (std::string v : {session, logsPathString(line, {"payload", "id"}), logsPathString(line, {"payload", "session_id"})}) {
        if (!v.empty()) {
          session = v;
          break;
        }
      }
      if (cwd.empty()) cwd = logsPathString(line, {"payload", "cwd"});
    }
  }
}

// Tool calls and their output can quote an id long after the run began, for instance when a
// command prints it. The type is tested both at the top level and inside payload, as the runtimes
// nest it differently.
bool logsLineIsToolNoise(const json& line) {
  auto noise = [](std::string_view t) {
    return t == "tool_result" || t == "function_call" || t == "function_call_output";
  };
  return noise(logsTopType(line)) || noise(logsPathString(line, {"payload", "type"}));
}

// Returns nullopt when the line is not a user message of that runtime, and "" when it is one but
// carries no text. The caller scores both the same way, as a mention outside user content.
std::optional<std::string> logsLineUserContent(const json& line, std::string_view rootRuntime) {
  if (rootRuntime == "claude") {
    auto msg = line.find("message");
    // Both the outer type and the inner role must say "user"; one of them alone is not enough.
    if (logsTopType(line) == "user" && msg != line.end() && msg->is_object() &&
        logsPathString(*msg, {"role"}) == "user") {
      auto content = msg->find("content");
      return logsValueText(content == msg->end() ? nullptr : &*content);
    }
    return std::nullopt;
  }
  auto payload = line.find("payload");
  if (rootRuntime == "codex" && logsTopType(line) == "response_item" && payload != line.end() &&
      payload->is_object() && logsPathString(*payload, {"type"}) == "message" &&
      logsPathString(*payload, {"role"}) == "user") {
    auto content = payload->find("content");
    return logsValueText(content == payload->end() ? nullptr : &*content);
  }
  return std::nullopt;
}

// Applies the deductions shared by all kinds of line: 3 for the bot's own runtime, 2 for naming
// the message id, 5 for a path or directory containing "ferlins" in any case. A base of 0 with all
// three ends at -10. An empty botRuntime earns no deduction.
FerlinsTranscriptCandidate logsCandidate(std::string_view rootRuntime, std::string_view botRuntime,
                                         const std::string& path, int64_t line, const std::string& session,
                                         const std::string& cwd, int base, bool messageFlag) {
  int score = base;
  if (!botRuntime.empty() && botRuntime == rootRuntime) score -= 3;
  if (messageFlag) score -= 2;
  // The 5 points are taken once, even if both the path and the directory contain the word.
  if (base::ToLowerASCII(path).find("ferlins") != std::string::npos ||
      base::ToLowerASCII(cwd).find("ferlins") != std::string::npos) {
    score -= 5;
  }
  return FerlinsTranscriptCandidate{{std::string(rootRuntime), path, line, session, cwd}, score};
}

// One line: a candidate or none, and its session id and working directory.
std::optional<FerlinsTranscriptCandidate> logsClassifyLine(std::string_view text, std::string_view rootRuntime,
                                                           std::string_view botRuntime, const std::string& path,
                                                           int64_t lineNo, std::string_view messageID,
                                                           std::string_view runID, std::string& session,
                                                           std::string& cwd, int64_t* decoded) {
  // The caller reuses these two strings for the whole file, so without the reset a line that
  // returns early would pass on the values of the line before it.
  session.clear();
  cwd.clear();
  bool mentionsMessage = logsContains(text, messageID);
  bool mentionsRun = logsContains(text, runID);
  // A cheap test on the raw text that spares most unrelated lines the JSON parse. Lines with
  // "sessionId" or "session_meta" go on even when they name no id, because they can supply the
  // session and directory for a candidate elsewhere in the file.
  if (!mentionsMessage && !mentionsRun && text.find("sessionId") == std::string_view::npos &&
      text.find("session_meta") == std::string_view::npos) {
    return std::nullopt;
  }
  // Counted before the parse, so a line that turns out not to be JSON is included.
  if (decoded) ++*decoded;
  // The false argument turns exceptions off; bad input yields a discarded value, which the next
  // test catches.
  json line = json::parse(text, nullptr, false);
  if (line.is_discarded() || !line.is_object()) {
    if (!mentionsMessage && !mentionsRun) return std::nullopt;
    // A broken line that still names the run is kept as a last resort with base 60. Its session
    // and directory are left empty here and filled in by the file scan.
    return logsCandidate(rootRuntime, botRuntime, path, lineNo, "", "", 60, mentionsMessage);
  }
  logsLineMetadata(line, rootRuntime, session, cwd);
  // Comes after the metadata is read on purpose: a tool output line is no candidate, yet its
  // session id and directory still serve the other lines of the file.
  if ((!mentionsMessage && !mentionsRun) || logsLineIsToolNoise(line)) return std::nullopt;
  auto content = logsLineUserContent(line, rootRuntime);
  // The id is looked for again in the extracted text, since the raw match may have been in some
  // other field of the same line.
  if (content && (logsContains(*content, messageID) || logsContains(*content, runID))) {
    bool hasMessage = logsContains(*content, messageID);
    // The message id is the stronger sign, so it starts at 0 and a run id alone at 2. A task
    // heading takes off 4 more: "Ferlins Task" with the message id, read by the bot's own runtime,
    // gives 0 - 4 - 3 - 2 = -9.
    int base = hasMessage ? 0 : 2;
    if (base::ToLowerASCII(*content).find("pellmor message") != std::string::npos ||
        content->find("Ferlins Task") != std::string::npos) {
      base -= 4;
    }
    return logsCandidate(rootRuntime, botRuntime, path, lineNo, session, cwd, base, hasMessage);
  }
  // The id is named outside user text. Even with every deduction this ends at 50 - 10 = 40, still
  // behind the worst user message at 2.
  return logsCandidate(rootRuntime, botRuntime, path, lineNo, session, cwd, 50, mentionsMessage);
}

// Comparing paths on equal scores makes the result independent of the order in which directories
// are listed. With equal score and path the kept one stays.
bool logsBetter(const FerlinsTranscriptCandidate& a, const std::optional<FerlinsTranscriptCandidate>& kept) {
  return !kept || a.Score < kept->Score || (a.Score == kept->Score && a.Match.Path < kept->Match.Path);
}

// best is carried through the recursion and improved in place, so one call covers the whole
// subtree. The first directory or file that cannot be read ends the walk with its error.
base::Error logsWalk(const std::string& dir, std::string_view rootRuntime, std::string_view botRuntime,
                     std::string_view messageID, std::string_view runID, int64_t* decoded,
                     std::optional<FerlinsTranscriptCandidate>& best) {
  BASE_ASSIGN_OR_RETURN(std::vector<base::DirEntry> entries, base::ReadDir(dir));
  for (const auto& e : entries) {
    std::string path = fp::Join(dir, e.name);
    // Tested before IsDir so that a link is never followed, which rules out endless loops and
    // keeps the walk inside the tree.
    if (e.IsSymlink()) continue;
    if (e.IsDir()) {
      BASE_RETURN_IF_ERROR(logsWalk(path, rootRuntime, botRuntime, messageID, runID, decoded, best));
      continue;
    }
    if (!e.IsRegular() || e.name.size() < 6 || !e.name.ends_with(".jsonl")) continue;
    BASE_ASSIGN_OR_RETURN(auto found, ScanFerlinsTranscriptFile(path, rootRuntime, botRuntime, messageID, runID, decoded));
    if (found && logsBetter(*found, best)) best = std::move(found);
  }
  return {};
}

}  // namespace

// FullMatch has to consume the whole text, so an id with a trailing newline or space is refused.
bool IsFerlinsRunID(std::string_view text) { return RE2::FullMatch(text, logsRunIDPattern()); }
bool IsLocalMessageID(std::string_view text) { return RE2::FullMatch(text, logsMessageIDPattern()); }

// A ref can hold several types, and each is brought to the text form that ids are compared in. A
// type not handled below gives "".
std::string FerlinsMessageRefString(const MessageEnvelope& m, std::string_view key) {
  auto it = m.refs.find(std::string(key));
  if (it == m.refs.end()) return "";
  const auto& v = it->second;
  std::string text;
  if (const auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else if (const auto* b = std::get_if<bool>(&v)) {
    text = *b ? "true" : "false";
  } else if (const auto* d = std::get_if<double>(&v)) {
    // Whole numbers print without a fraction, so 42.0 becomes "42" and can equal an id typed by
    // hand. The 1e15 bound also keeps infinities and huge values away from the integer cast; they
    // go through JSON instead.
    text = (std::floor(*d) == *d && std::abs(*d) < 1e15) ? std::to_string(static_cast<long long>(*d))
                                                         : base::JSONCompact(json(*d));
  } else if (const auto* raw = std::get_if<RawJSON>(&v)) {
    text = raw->text;
  }
  return std::string(base::TrimSpace(text));
}

std::string FerlinsRunIDFromMessage(const MessageEnvelope& m) {
  std::string run = FerlinsMessageRefString(m, "run_id");
  return run.empty() ? FerlinsMessageRefString(m, "task_id") : run;
}

// Any one of three matches is enough: bot id, agent id, or profile together with name. The
// emptiness tests stop two missing ids from counting as equal.
bool FerlinsRunLogMessageMatchesBot(const BotRegistryEntry& bot, const MessageEnvelope& m) {
  if (!bot.BotID.empty() && bot.BotID == m.bot_id) return true;
  if (!bot.BotAgentID.empty() && bot.BotAgentID == m.bot_agent_id) return true;
  return bot.MatchesProfile(m.profile) && bot.MatchesSlug(m.bot_name);
}

// The run id is preferred and the message id is used only without one. Each value is quoted as a
// shell word so that the line can be pasted as it is.
std::string FerlinsRunLogCommand(std::string_view handle, std::string_view runID, std::string_view messageID) {
  std::string out = "pellmor ferlins logs --bot " + base::ShellQuoteWord(handle);
  if (!runID.empty()) return out + " --run " + base::ShellQuoteWord(runID);
  return out + " --message " + base::ShellQuoteWord(messageID);
}

// Fills everything that the message alone can tell; Transcript and Opened keep their defaults.
FerlinsRunLogEntry FerlinsRunLogEntryFromMessage(const BotRegistryEntry& bot,
                                                 const MessageEnvelope& m) {
  FerlinsRunLogEntry e;
  e.RunID = FerlinsRunIDFromMessage(m);
  e.MessageID = m.id;
  e.Kind = FerlinsMessageRefString(m, "task_kind");
  e.ScheduledFor = FerlinsMessageRefString(m, "scheduled_for");
  e.CreatedAt = m.created_at;
  e.DeliveryState = m.delivery.state;
  e.LocalSessionID = m.delivery.session_id.value_or("");
  e.SessionGeneration = m.delivery.session_generation.value_or("");
  e.Command = FerlinsRunLogCommand(bot.Handle, e.RunID, e.MessageID);
  e.Message = m;
  // Must follow the assignments of ScheduledFor and CreatedAt, as it picks between them.
  e.SortTime = !e.ScheduledFor.empty() ? e.ScheduledFor : e.CreatedAt;
  return e;
}

base::Result<Store> OpenFerlinsRunLogStore(const base::Context& ctx, const Paths& paths,
                                           const std::map<std::string, BotRegistryEntry>& registry) {
  auto store = OpenExistingStore(ctx, paths);
  if (!store) {
    // Only the uninitialized case gets the advice on how to create the store; other failures pass
    // through unchanged.
    if (base::Is(store.error(), ErrStoreNotInitialized)) {
      return std::unexpected(base::Error::New("local message history is not initialized; run `" +
                                              PellmorCommandFor(paths, "bus install") +
                                              "` or start the Ferlins runtime first"));
    }
    return std::unexpected(store.error());
  }
  // Runs before the store is handed out, so that callers can look messages up by bot identity. If
  // it fails, the open fails too.
  if (base::Error err = store->BackfillBotIdentityColumns(ctx, registry)) return std::unexpected(err);
  return std::move(*store);
}

base::Result<std::vector<MessageEnvelope>> ListAllFerlinsTaskMessages(
    const base::Context& ctx, Store& store, const BotRegistryEntry& bot, int* pages) {
  std::vector<MessageEnvelope> out;
  std::string cursor;
  const std::vector<std::string> kinds{std::string(kFerlinsTaskKind)};
  for (;;) {
    // A bot with either id is looked up by identity; one with neither falls back to its handle and
    // name. The choice is the same for each page, so the cursor stays within one query.
    base::Result<std::vector<MessageEnvelope>> page =
        !bot.BotID.empty() || !bot.BotAgentID.empty()
            ? store.ListInboxMessagesByBotIdentity(ctx, bot.BotID, bot.BotAgentID, kinds, kFerlinsTaskPageSize, cursor)
            : store.ListInboxMessages(ctx, InboxFilter{.profile = bot.Handle,
                                                                   .bot_name = bot.Name,
                                                                   .limit = kFerlinsTaskPageSize,
                                                                   .cursor = cursor,
                                                                   .kinds = kinds});
    if (!page) return std::unexpected(page.error());
    if (pages) ++*pages;
    for (auto& m : *page) {
      // Rows are checked again here, so the result obeys the same match rule whichever query
      // produced them.
      if (FerlinsRunLogMessageMatchesBot(bot, m)) out.push_back(m);
    }
    // Uses the size of the page as read, not the number of matches, since filtering must not end
    // the paging early. 450 rows take three reads (200, 200, 50), and 400 also take three, the
    // last one empty. This break also ensures that back() below has an element.
    if (static_cast<int64_t>(page->size()) < kFerlinsTaskPageSize) break;
    std::string last = page->back().id;
    // A cursor that did not move would fetch the same page forever.
    if (last == cursor) break;
    cursor = last;
  }
  return out;
}

base::Result<std::vector<FerlinsRunLogEntry>> ListFerlinsRunLogEntries(const base::Context& ctx,
                                                                       Store& store, int64_t limit,
                                                                       const BotRegistryEntry& bot) {
  BASE_ASSIGN_OR_RETURN(auto messages, ListAllFerlinsTaskMessages(ctx, store, bot));
  std::vector<FerlinsRunLogEntry> out;
  for (const auto& m : messages) {
    if (FerlinsRunIDFromMessage(m).empty()) continue;
    out.push_back(FerlinsRunLogEntryFromMessage(bot, m));
  }
  // The times are compared as strings, so the order is chronological only as far as their format
  // sorts that way. The message id settles equal times and keeps the list stable between calls.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.SortTime != b.SortTime) return a.SortTime > b.SortTime;
    return a.MessageID > b.MessageID;
  });
  // Cut only after sorting, so that the newest entries are the ones that stay. A limit of 0 gives
  // an empty list.
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

// When messageID is given, runID is not looked at, not even to check that the two belong together.
base::Result<MessageEnvelope> FindFerlinsRunMessage(const base::Context& ctx, Store& store,
                                                    const BotRegistryEntry& bot, std::string_view runID,
                                                    std::string_view messageID) {
  if (!messageID.empty()) {
    auto m = store.GetMessageAnyProfile(ctx, std::string(messageID));
    if (!m) {
      if (base::Is(m.error(), ErrMessageNotFound)) return std::unexpected(base::Errorf("local message %s was not found", messageID));
      return std::unexpected(m.error());
    }
    // The lookup by id spans all profiles, so the kind and the bot have to be verified before the
    // message is returned.
    if (m->kind != kFerlinsTaskKind || !FerlinsRunLogMessageMatchesBot(bot, *m)) {
      return std::unexpected(base::Errorf("local message %s is not a Ferlins task for %s", messageID, bot.Handle));
    }
    return std::move(*m);
  }
  BASE_ASSIGN_OR_RETURN(auto all, ListAllFerlinsTaskMessages(ctx, store, bot));
  // Takes the first match in listing order if several messages carry the same run id.
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& m) { return FerlinsRunIDFromMessage(m) == runID; });
  if (it == all.end()) {
    return std::unexpected(
        base::Errorf("Ferlins run %s was not found in local message history for %s", runID, bot.Handle));
  }
  return std::move(*it);
}

base::Result<std::optional<FerlinsTranscriptCandidate>> ScanFerlinsTranscriptFile(
    const std::string& path, std::string_view rootRuntime, std::string_view botRuntime, std::string_view messageID,
    std::string_view runID, int64_t* decodedLines) {
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY | O_CLOEXEC));
  std::optional<FerlinsTranscriptCandidate> best;
  std::string firstSession, firstCwd, session, cwd;
  std::string buf(kFerlinsTranscriptBufferBytes, '\0');
  std::string pending;  // a line longer than what has been read so far
  int64_t lineNo = 0;
  // Handles one line, in file order. The counter goes up first, so line numbers start at 1 and
  // include lines that are skipped.
  auto take = [&](std::string_view line) {
    ++lineNo;
    auto cand = logsClassifyLine(line, rootRuntime, botRuntime, path, lineNo, messageID, runID, session, cwd,
                                 decodedLines);
    // Remembers the first non-empty session and directory in the file, and lends them to
    // candidates whose own line lacks them.
    if (firstSession.empty()) firstSession = session;
    if (firstCwd.empty()) firstCwd = cwd;
    if (!cand) return;
    if (cand->Match.RuntimeSessionID.empty()) cand->Match.RuntimeSessionID = firstSession;
    if (cand->Match.Cwd.empty()) cand->Match.Cwd = firstCwd;
    // Strictly less, so of two equal lines the earlier one, nearer the start of the run, is kept.
    if (!best || cand->Score < best->Score) best = std::move(cand);
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read has delivered nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::FromErrno("read " + path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    size_t at = 0;
    while (at < chunk.size()) {
      size_t nl = chunk.find('\n', at);
      if (nl == std::string_view::npos) {
        pending.append(chunk.substr(at));
        break;
      }
      if (pending.empty()) {
        // The usual case: the line lies wholly in the buffer and is passed as a view without
        // copying. The view is good only until the next read, which overwrites buf. The newline
        // stays on, and the JSON parser skips it as whitespace.
        take(chunk.substr(at, nl + 1 - at));
      } else {
        // Finishes a line begun in an earlier read. A line of 300000 characters spans at least
        // three buffers of 131072 bytes and still reaches take in one piece, counted once.
        pending.append(chunk.substr(at, nl + 1 - at));
        take(pending);
        pending.clear();
      }
      at = nl + 1;
    }
  }
  // The last line may lack its newline. If it is only half written and names the run, it can still
  // become a candidate through the branch for broken JSON.
  if (!pending.empty()) take(pending);
  // The session or directory may first appear after the best line, when take could not yet fill it
  // in, so the gaps are filled once more at the end.
  if (best) {
    if (best->Match.RuntimeSessionID.empty()) best->Match.RuntimeSessionID = firstSession;
    if (best->Match.Cwd.empty()) best->Match.Cwd = firstCwd;
  }
  return best;
}

base::Result<std::optional<FerlinsTranscriptCandidate>> FindFerlinsTranscriptInRoot(
    const std::string& root, std::string_view rootRuntime, std::string_view botRuntime, std::string_view messageID,
    std::string_view runID, int64_t* decodedLines) {
  std::optional<FerlinsTranscriptCandidate> best;
  BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> st, base::LstatIfPresent(root));
  // Because lstat does not follow links, a root that is itself a symlink counts as no directory
  // and yields no candidate, just like a missing one.
  if (!st || !st->IsDir()) return best;
  BASE_RETURN_IF_ERROR(logsWalk(root, rootRuntime, botRuntime, messageID, runID, decodedLines, best));
  return best;
}

base::Result<FerlinsTranscriptCandidate> FindFerlinsRunTranscript(const BotRegistryEntry& bot,
                                                                  const MessageEnvelope& message,
                                                                  const std::string& claudeHome,
                                                                  const std::string& codexHome) {
  const std::string runOfMessage = FerlinsRunIDFromMessage(message);
  std::optional<FerlinsTranscriptCandidate> best;
  // The runtime paired with each root decides how its lines are read and whether they earn the
  // deduction for the bot's runtime. The order of the roots does not affect the result, as
  // logsBetter settles ties by path.
  for (auto [root, runtime] : {std::pair{fp::Join(claudeHome, "projects"), "claude"},
                               std::pair{fp::Join(codexHome, "sessions"), "codex"},
                               std::pair{fp::Join(codexHome, "archived_sessions"), "codex"}}) {
    // A missing tree only yields no candidate, but a read error in any tree ends the search, even
    // if an earlier tree had a match.
    BASE_ASSIGN_OR_RETURN(auto cand, FindFerlinsTranscriptInRoot(root, runtime, bot.ManagedSession.Runtime,
                                                                 message.id, runOfMessage));
    if (cand && logsBetter(*cand, best)) best = std::move(cand);
  }
  if (!best) {
    return std::unexpected(
        base::Errorf("local run message %s was found, but no Claude/Codex transcript line matched run %s", message.id,
                     runOfMessage));
  }
  return std::move(*best);
}

}  // namespace pellmorbus
