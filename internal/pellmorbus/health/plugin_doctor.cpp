/*
 * Finds cached files of known marketplace and plugin pairs that carry markers of old releases, and
 * can delete the plugin directories holding them. A run resolves the Claude home, walks
 * plugins/cache below it, and turns each marked file into a finding. With fix, the findings are
 * reduced to their plugin directories and those are removed whole. The same pair lookup decides
 * what is scanned and what is deleted, so a file outside the known pairs reaches neither step.
 * Results travel in one record, which is encoded as JSON at the end.
 */
#include "internal/pellmorbus/health/plugin_doctor.h"

#include <fcntl.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/json.h"
#include "internal/base/lstat_if_present.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

namespace fp = base::filepath;

// Marketplace directory first, plugin directory second. Entries must be in lower case, because the
// lookup lowers the names from disk before comparing.
constexpr std::pair<std::string_view, std::string_view> kPluginCachePairs[] = {
    {"pellmor-io-plugins", "pellmor-io"},
    {"kestrune-ai", "pellmor-io-claude-code-plugin"},
    {"ferlins-ai", "pellmor-io-claude-code-plugin"},
    {"pellmor-io", "pellmor-io-claude-code-plugin"},
    {"pellmor-hq", "pellmor-io-claude-code-plugin"},
};

// Searched for as plain, case-sensitive substrings of a file's content.
constexpr std::string_view kPluginStaleMarkers[] = {
    "pellmor-io.js", "pellmor-io.mjs", "subscribe_agents", "channel_intro",
    "mcpServers",    "claude/channel", "dangerously-load-development-channels",
};

// std::unique drops equal neighbours only, so the sort has to come first.
void pluginSortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Walks dir in lexical order without following links; files only.
base::Error pluginWalk(const std::string& dir, const std::string& rel,
                       const std::function<void(const std::string& path, const std::string& rel)>& file) {
  BASE_ASSIGN_OR_RETURN(std::vector<base::DirEntry> entries, base::ReadDir(dir));
  for (const base::DirEntry& e : entries) {
    const std::string path = fp::Join(dir, e.name);
    const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    // Lstat describes the link itself; following it would hide that it is one, and the walk could
    // then leave the cache or run in a circle.
    BASE_ASSIGN_OR_RETURN(base::Stat st, base::Lstat(path));
    if (st.IsSymlink()) continue;
    if (st.IsDir()) {
      // The first error ends the whole walk, at whatever depth it occurs.
      BASE_RETURN_IF_ERROR(pluginWalk(path, r, file));
    } else if (st.IsRegular()) {
      file(path, r);
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> resolveClaudeHome(std::string_view dir) {
  std::string d(dir);
  if (d.empty()) d = base::Getenv("CLAUDE_CONFIG_DIR");
  if (d.empty()) {
    BASE_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
    d = fp::Join(home, ".claude");
  }
  // Applies to each source, so a relative CLAUDE_CONFIG_DIR is also taken from the working
  // directory.
  if (!d.starts_with("/")) {
    BASE_ASSIGN_OR_RETURN(std::string wd, Getwd());
    d = fp::Join(wd, d);
  }
  return fp::Clean(d);
}

std::string knownClaudePellmorPluginCacheTarget(const std::string& cacheRoot, std::string_view rel) {
  size_t a = rel.find('/');
  if (a == std::string_view::npos) return "";
  std::string_view market = rel.substr(0, a);
  std::string_view rest = rel.substr(a + 1);
  // Without a second slash find returns npos, and substr then takes all that is left: "a/b" and
  // "a/b/c" both give "b".
  std::string_view plugin = rest.substr(0, rest.find('/'));
  std::string m = base::ToLowerASCII(market), p = base::ToLowerASCII(plugin);
  for (const auto& [km, kp] : kPluginCachePairs) {
    // Joined from the names as given and not from the lowered copies, which could name a different
    // directory on a case-sensitive file system.
    if (m == km && p == kp) return fp::Join(cacheRoot, market, plugin);
  }
  return "";
}

std::vector<std::string> staleMarkersForFile(const std::string& path) {
  std::vector<std::string> out;
  const std::string name = fp::Base(path);
  if (name == "pellmor-io.js" || name == "pellmor-io.mjs") out.push_back(name);
  // O_NOFOLLOW refuses a link that has taken the file's place since the walk looked at it, and
  // O_NONBLOCK keeps the open from waiting on a FIFO. A file that cannot be opened or read is no
  // error: it keeps the marker from its name, if any.
  auto fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd) {
    auto text = base::ReadAll(fd->get(), kPluginDoctorScanBytes);
    if (text) {
      for (std::string_view m : kPluginStaleMarkers) {
        if (m != name && text->find(m) != std::string::npos) out.emplace_back(m);
      }
    }
  }
  pluginSortUnique(out);
  return out;
}

base::Result<std::vector<pluginDoctorFinding>> scanClaudePluginCache(const std::string& cacheRoot) {
  std::vector<pluginDoctorFinding> findings;
  BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> st, base::LstatIfPresent(cacheRoot));
  // A missing root means no findings. Since the root is examined without following links, a root
  // that is a link counts as no directory too.
  if (!st || !st->IsDir()) return findings;
  BASE_RETURN_IF_ERROR(pluginWalk(cacheRoot, "", [&](const std::string& path, const std::string& rel) {
    // Tested before the file is opened, so content of other plugins is not read.
    if (knownClaudePellmorPluginCacheTarget(cacheRoot, rel).empty()) return;
    std::vector<std::string> markers = staleMarkersForFile(path);
    // The directory itself can be the marker: in ".../2.0/claude/channel/info.txt" the path is
    // enough, whatever the file holds. Content may have given the same marker already, hence the
    // second sort.
    if (base::ToLowerASCII(rel).find("claude/channel") != std::string::npos) markers.emplace_back("claude/channel");
    pluginSortUnique(markers);
    if (markers.empty()) return;
    findings.push_back({.Path = path, .Kind = std::string(kPluginDoctorFindingKind), .Markers = std::move(markers)});
  }));
  return findings;
}

std::vector<std::string> staleCacheTargets(const std::string& cacheRoot, const std::vector<pluginDoctorFinding>& findings) {
  // The set removes repeats when several findings share a plugin and leaves the targets in sorted
  // order.
  std::set<std::string> targets;
  for (const auto& f : findings) {
    auto rel = fp::Rel(cacheRoot, f.Path);
    // These targets are later deleted recursively, so a finding that does not lie below cacheRoot
    // is dropped here.
    if (!rel || rel->starts_with("..") || fp::IsAbs(*rel)) continue;
    std::string t = knownClaudePellmorPluginCacheTarget(cacheRoot, *rel);
    if (!t.empty()) targets.insert(t);
  }
  return {targets.begin(), targets.end()};
}

base::Result<std::vector<std::string>> removeStaleClaudePluginCaches(const std::string& cacheRoot,
                                                                     const std::vector<pluginDoctorFinding>& findings) {
  std::vector<std::string> targets = staleCacheTargets(cacheRoot, findings);
  // Stops at the first failure. Targets before it are already gone, and the caller gets the error
  // instead of the list.
  for (const std::string& t : targets) BASE_RETURN_IF_ERROR(base::RemoveAll(t));
  return targets;
}

std::string pluginDoctorFixCommand(std::string_view claudeHome) {
  return "pellmor plugin doctor --claude-home " + base::ShellQuoteDoubleQuoting(claudeHome) + " --fix";
}

base::Result<pluginDoctorResult> runPluginDoctorCheck(std::string_view claudeHomeFlag, bool fix) {
  pluginDoctorResult r;
  BASE_ASSIGN_OR_RETURN(r.ClaudeHome, resolveClaudeHome(claudeHomeFlag));
  r.CacheRoot = fp::Join(r.ClaudeHome, "plugins", "cache");
  BASE_ASSIGN_OR_RETURN(r.Findings, scanClaudePluginCache(r.CacheRoot));
  if (r.Findings.empty()) {
    r.OK = true;
    r.Message = "Claude Code plugin cache has no stale Pellmor channel/MCP artifacts.";
    return r;
  }
  // Stays true after a successful fix: it says what the scan found, while Fixed and OK tell how
  // the run ended.
  r.Stale = true;
  const std::string fixCommand = pluginDoctorFixCommand(r.ClaudeHome);
  r.RepairCommands = {fixCommand, "claude plugin marketplace update pellmor-io-plugins",
                      "claude plugin install pellmor-io@pellmor-io-plugins"};
  if (fix) {
    BASE_ASSIGN_OR_RETURN(r.RemovedPaths, removeStaleClaudePluginCaches(r.CacheRoot, r.Findings));
    // Set because every removal succeeded; the cache is not scanned a second time.
    r.OK = true;
    r.Fixed = true;
    r.Message =
        "Removed stale Pellmor Claude Code plugin cache directories. Refresh the marketplace and reinstall the current "
        "plugin.";
    return r;
  }
  r.Message = "Found stale Pellmor Claude Code plugin cache artifacts. Run `" + fixCommand +
              "`, then `claude plugin marketplace update pellmor-io-plugins`, then reinstall the current plugin.";
  return r;
}

std::string encodePluginDoctorResult(const pluginDoctorResult& r) {
  // The ordered type keeps keys in the order they are assigned, so the sequence of these
  // statements is the printed order.
  nlohmann::ordered_json j;
  j["ok"] = r.OK;
  j["stale"] = r.Stale;
  j["fixed"] = r.Fixed;
  j["claude_home"] = r.ClaudeHome;
  j["cache_root"] = r.CacheRoot;
  if (r.Findings.empty()) {
    j["findings"] = nullptr;
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& f : r.Findings) list.push_back({{"path", f.Path}, {"kind", f.Kind}, {"markers", f.Markers}});
    j["findings"] = list;
  }
  if (!r.RemovedPaths.empty()) j["removed_paths"] = r.RemovedPaths;
  if (!r.RepairCommands.empty()) j["repair_commands"] = r.RepairCommands;
  j["message"] = r.Message;
  return base::JSONIndent(j) + "\n";
}

}  // namespace pellmorbus
