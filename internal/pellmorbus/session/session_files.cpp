#include "internal/pellmorbus/session/session_files.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/json_string_member.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/runtime_command.h"

namespace pellmorbus {

namespace {

using json = nlohmann::json;

constexpr size_t kSnapshotBlock = 32 * 1024;
constexpr size_t kRolloutReadBlock = 4 * 1024;
constexpr size_t kRolloutMaxLine = 4 * 1024 * 1024;

std::chrono::nanoseconds orDefault(std::chrono::nanoseconds v, std::chrono::nanoseconds def) {
  return v <= std::chrono::nanoseconds::zero() ? def : v;
}

// Counts line feeds of an open file, reading it to its end.
base::Result<int64_t> countLines(int fd) {
  std::string buf(kSnapshotBlock, '\0');
  int64_t lines = 0;
  for (;;) {
    BASE_ASSIGN_OR_RETURN(size_t n, base::Read(fd, buf.data(), buf.size()));
    if (n == 0) return lines;
    lines += std::count(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n), '\n');
  }
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUUIDText(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHexDigit(s[i])) return false;
  }
  return true;
}

bool codexJSONContainsString(const json& v, std::string_view nonce) {
  if (v.is_string()) return v.get_ref<const std::string&>().find(nonce) != std::string::npos;
  if (v.is_object() || v.is_array()) {
    for (const auto& item : v) {
      if (codexJSONContainsString(item, nonce)) return true;
    }
  }
  return false;
}

bool codexJSONContainsCWD(const json& v, const std::string& cleanDir) {
  if (v.is_object()) {
    auto it = v.find("cwd");
    if (it != v.end() && it->is_string() && base::filepath::Clean(it->get_ref<const std::string&>()) == cleanDir) {
      return true;
    }
  }
  if (v.is_object() || v.is_array()) {
    for (const auto& item : v) {
      if (codexJSONContainsCWD(item, cleanDir)) return true;
    }
  }
  return false;
}

bool codexJSONUserMessageContains(const json& v, std::string_view nonce) {
  if (!v.is_object()) return false;
  auto payload = v.find("payload");
  if (payload == v.end() || !payload->is_object()) return false;
  std::string type = base::JSONStringMember(v, "type");
  bool user = (type == "event_msg" && base::JSONStringMember(*payload, "type") == "user_message") ||
              (type == "response_item" && base::JSONStringMember(*payload, "type") == "message" &&
               base::JSONStringMember(*payload, "role") == "user");
  return user && codexJSONContainsString(*payload, nonce);
}

// The id of a session header line, trimmed and lower-cased; "" when the value
// is not a header.
std::string codexSessionIDFromJSON(const json& v) {
  if (base::JSONStringMember(v, "type") != "session_meta") return "";
  auto payload = v.find("payload");
  if (payload == v.end() || !payload->is_object()) return "";
  auto id = payload->find("id");
  if (id == payload->end() || !id->is_string()) return "";
  return base::ToLowerASCII(base::TrimSpace(id->get_ref<const std::string&>()));
}

// Reads the lines of a file, skipping any longer than kRolloutMaxLine; fn
// returns false to stop.
template <class Fn>
base::Error readCodexRolloutLines(int fd, Fn&& fn) {
  std::string buf(kRolloutReadBlock, '\0');
  std::string line;
  bool skipping = false;
  for (;;) {
    BASE_ASSIGN_OR_RETURN(size_t n, base::Read(fd, buf.data(), buf.size()));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        if (line.size() + part.size() > kRolloutMaxLine) {
          skipping = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!skipping && !fn(line)) return base::Error();
      line.clear();
      skipping = false;
    }
  }
  if (!skipping && !line.empty()) (void)fn(line);
  return base::Error();
}

// Whether the rollout at path records the working directory and a user
// message with the nonce, under a header (if any) of its own id.
base::Result<bool> inspectCodexRollout(const std::string& path, std::string_view fileID,
                                       const std::string& cleanDir, std::string_view nonce) {
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return false;
    return std::unexpected(st.error());
  }
  if (!st->IsRegular()) return false;
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY | O_NOFOLLOW));
  bool hasDir = false, hasNonce = false, foreign = false;
  BASE_RETURN_IF_ERROR(readCodexRolloutLines(fd.get(), [&](const std::string& line) {
    if (base::TrimSpace(line).empty()) return true;
    json v = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return true;  // also a partly written last line
    std::string header = codexSessionIDFromJSON(v);
    if (!header.empty() && detail::isRuntimeSessionRef("codex", header) && header != fileID) {
      foreign = true;
      return false;
    }
    if (!hasDir) hasDir = codexJSONContainsCWD(v, cleanDir);
    if (!hasNonce) hasNonce = codexJSONUserMessageContains(v, nonce);
    return true;
  }));
  return !foreign && hasDir && hasNonce && detail::isRuntimeSessionRef("codex", fileID);
}

}  // namespace

base::Result<std::string> runtimeSessionUserHome() { return UserHomeDir(); }

namespace detail {

std::string claudeProjectPathKey(std::string_view workingDir) {
  std::string key = base::filepath::Clean(workingDir);
  for (char& c : key) {
    if (c == '/' || c == '.' || c == ' ') c = '-';
  }
  return key;
}

base::Result<SessionFileSnapshot> readSessionFileSnapshotAtPath(const std::string& path,
                                                                std::string_view regularLabel) {
  SessionFileSnapshot snap;
  snap.path = path;
  auto st = base::StatPath(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return snap;
    return std::unexpected(st.error());
  }
  if (!st->IsRegular()) return std::unexpected(base::Errorf("%s must be regular", regularLabel));
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY));
  BASE_ASSIGN_OR_RETURN(snap.lines, countLines(fd.get()));
  snap.exists = true;
  snap.size = st->size;
  snap.mod_time = st->mtime;
  return snap;
}

std::vector<std::string> codexRolloutDayDirs(std::string_view userHome, SessionFileTime at) {
  if (at == SessionFileTime{}) at = base::Now();
  std::string root = base::filepath::Join(userHome, ".codex", "sessions");
  std::vector<std::string> dirs;
  auto add = [&](const std::tm& tm) {
    std::string dir = base::filepath::Join(root, fmt::format("{:04d}", tm.tm_year + 1900),
                                           fmt::format("{:02d}", tm.tm_mon + 1), fmt::format("{:02d}", tm.tm_mday));
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  };
  for (bool local : {true, false}) {
    // The calendar day of `at` in the zone, then one day either side of it
    // (noon of that day, moved by 24 hours, stays clear of a shifted clock).
    time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm day{};
    if (local ? ::localtime_r(&t, &day) == nullptr : ::gmtime_r(&t, &day) == nullptr) continue;
    for (int offset : {-1, 0, 1}) {
      std::tm d = day;
      d.tm_mday += offset;
      d.tm_hour = 12;
      d.tm_min = d.tm_sec = 0;
      d.tm_isdst = -1;
      time_t moved = local ? ::mktime(&d) : ::timegm(&d);
      std::tm out{};
      if (moved == -1 || (local ? ::localtime_r(&moved, &out) : ::gmtime_r(&moved, &out)) == nullptr) continue;
      add(out);
    }
  }
  return dirs;
}

std::string codexSessionIDFromRolloutPath(std::string_view path) {
  std::string name = base::filepath::Base(path);
  constexpr std::string_view prefix = "rollout-", suffix = ".jsonl";
  // "rollout-" + at least one character + "-" + 36 + ".jsonl"
  if (name.size() < prefix.size() + 1 + 1 + 36 + suffix.size()) return "";
  if (!base::HasPrefix(name, prefix) || !base::HasSuffix(name, suffix)) return "";
  std::string_view stem = std::string_view(name).substr(0, name.size() - suffix.size());
  std::string_view uuid = stem.substr(stem.size() - 36);
  if (stem[stem.size() - 37] != '-' || !isUUIDText(uuid)) return "";
  return base::ToLowerASCII(uuid);
}

std::vector<std::string> codexRolloutCandidatePaths(std::string_view userHome, SessionFileTime at) {
  std::vector<std::string> out;
  for (const std::string& dir : codexRolloutDayDirs(userHome, at)) {
    auto entries = base::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.IsDir() || e.IsSymlink()) continue;
      if (codexSessionIDFromRolloutPath(e.name).empty()) continue;
      out.push_back(base::filepath::Join(dir, e.name));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace detail

base::Result<std::string> ClaudeSessionFilePath(std::string_view userHome, std::string_view workingDir,
                                                std::string_view conversationID) {
  if (!detail::isSafeAbsoluteLocalPath(userHome)) return std::unexpected(base::Errorf("invalid Claude home"));
  if (!detail::isSafeAbsoluteLocalPath(workingDir)) return std::unexpected(base::Errorf("invalid Claude working directory"));
  if (!detail::isRuntimeSessionRef("claude", conversationID)) {
    return std::unexpected(base::Errorf("invalid Claude session id"));
  }
  return base::filepath::Join(userHome, ".claude", "projects", detail::claudeProjectPathKey(workingDir),
                              std::string(conversationID) + ".jsonl");
}

base::Result<SessionFileSnapshot> ReadClaudeSessionFileSnapshot(std::string_view userHome,
                                                                std::string_view workingDir,
                                                                std::string_view conversationID) {
  BASE_ASSIGN_OR_RETURN(std::string path, ClaudeSessionFilePath(userHome, workingDir, conversationID));
  return detail::readSessionFileSnapshotAtPath(path, "Claude session file");
}

base::Result<bool> WaitForSessionFileGrowth(const base::Context& ctx, const std::string& path,
                                            const SessionFileSnapshot& baseline,
                                            std::chrono::nanoseconds limit, std::chrono::nanoseconds interval) {
  if (path.empty()) return true;
  limit = orDefault(limit, kSessionFilePollLimit);
  interval = orDefault(interval, kSessionFilePollInterval);
  auto deadline = base::Now() + limit;
  while (base::Now() < deadline) {
    BASE_RETURN_IF_ERROR(ctx.Err());
    BASE_ASSIGN_OR_RETURN(SessionFileSnapshot snap, detail::readSessionFileSnapshotAtPath(path));
    if (snap.exists && (snap.lines > baseline.lines || snap.size > baseline.size)) return true;
    base::SleepWithContext(ctx, interval);
  }
  return false;
}

base::Result<CodexRolloutLookup> FindCodexRolloutCorrelation(std::string_view userHome, std::string_view workingDir,
                                                             std::string_view nonce, SessionFileTime at) {
  if (!detail::isSafeAbsoluteLocalPath(userHome)) return std::unexpected(base::Errorf("invalid Codex home"));
  if (!detail::isSafeAbsoluteLocalPath(workingDir)) return std::unexpected(base::Errorf("invalid Codex working directory"));
  if (!BusPatterns().opIDPattern.FullMatch(nonce)) return std::unexpected(base::Errorf("invalid Codex rollout nonce"));
  std::string cleanDir = base::filepath::Clean(workingDir);
  std::vector<CodexRolloutMatch> matches;
  for (const std::string& path : detail::codexRolloutCandidatePaths(userHome, at)) {
    std::string id = detail::codexSessionIDFromRolloutPath(path);
    auto match = inspectCodexRollout(path, id, cleanDir, nonce);
    if (!match || !*match) continue;
    auto st = base::Lstat(path);
    if (!st) continue;
    matches.push_back(CodexRolloutMatch{path, id, st->mtime});
  }
  if (matches.empty()) return CodexRolloutLookup{};
  std::stable_sort(matches.begin(), matches.end(),
                   [](const CodexRolloutMatch& a, const CodexRolloutMatch& b) { return a.ModTime > b.ModTime; });
  return CodexRolloutLookup{matches.front(), true};
}

base::Result<CodexRolloutLookup> WaitForCodexRolloutCorrelation(const base::Context& ctx, std::string_view userHome,
                                                                std::string_view workingDir, std::string_view nonce,
                                                                std::chrono::nanoseconds limit,
                                                                std::chrono::nanoseconds interval) {
  limit = orDefault(limit, kSessionFilePollLimit);
  interval = orDefault(interval, kSessionFilePollInterval);
  auto deadline = base::Now() + limit;
  while (base::Now() < deadline) {
    BASE_RETURN_IF_ERROR(ctx.Err());
    BASE_ASSIGN_OR_RETURN(CodexRolloutLookup found, FindCodexRolloutCorrelation(userHome, workingDir, nonce, base::Now()));
    if (found.found) return found;
    base::SleepWithContext(ctx, interval);
  }
  return CodexRolloutLookup{};
}

}  // namespace pellmorbus
