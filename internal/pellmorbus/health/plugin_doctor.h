// `pellmor plugin doctor`: stale copies of the maker's Claude Code plugin in
// Claude Code's plugin cache (the channel and MCP artifacts of its legacy
// releases), found and, on request, removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pellmorbus {

inline constexpr std::string_view kPluginDoctorFindingKind = "legacy_claude_plugin_cache";
// How much of a cached file is searched for markers.
inline constexpr size_t kPluginDoctorScanBytes = 2097152;

struct pluginDoctorFinding {
  std::string Path;
  std::string Kind;
  std::vector<std::string> Markers;  // sorted, unique
};

struct pluginDoctorResult {
  bool OK = false;
  bool Stale = false;
  bool Fixed = false;
  std::string ClaudeHome;
  std::string CacheRoot;
  std::vector<pluginDoctorFinding> Findings;  // null when none
  std::vector<std::string> RemovedPaths;      // left out when empty
  std::vector<std::string> RepairCommands;    // left out when empty
  std::string Message;
};

// The argument, else CLAUDE_CONFIG_DIR, else ~/.claude; absolute, cleaned.
base::Result<std::string> resolveClaudeHome(std::string_view dir);
base::Result<std::vector<pluginDoctorFinding>> scanClaudePluginCache(const std::string& cacheRoot);
// cacheRoot/<marketplace>/<plugin> of a known pair as written on disk, or "".
std::string knownClaudePellmorPluginCacheTarget(const std::string& cacheRoot, std::string_view rel);
std::vector<std::string> staleMarkersForFile(const std::string& path);
std::vector<std::string> staleCacheTargets(const std::string& cacheRoot, const std::vector<pluginDoctorFinding>& findings);
base::Result<std::vector<std::string>> removeStaleClaudePluginCaches(const std::string& cacheRoot,
                                                                     const std::vector<pluginDoctorFinding>& findings);
std::string pluginDoctorFixCommand(std::string_view claudeHome);

// The whole check: scan, and with fix remove.
base::Result<pluginDoctorResult> runPluginDoctorCheck(std::string_view claudeHomeFlag, bool fix);
// The document as printed (keys in record order).
std::string encodePluginDoctorResult(const pluginDoctorResult& r);

}  // namespace pellmorbus
