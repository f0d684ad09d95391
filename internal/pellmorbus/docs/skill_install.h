// `pellmor skill install`: the service's agent skills placed in the skill
// directories of the coding agents found on this computer (Claude Code,
// Codex, OpenClaw, Cursor, Gemini), or a fallback AGENTS.md when none is;
// and `pellmor skill register-codex-home`, which only records a Codex home
// in the inventory that uninstall reads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/docs/skill_files.h"

namespace pellmorbus {

inline constexpr std::string_view kPellmorSkillMarker = "<!-- pellmor-skill -->";
inline constexpr std::string_view kCodexListenSkillMarker = "<!-- pellmor-codex-listen-skill -->";
inline constexpr std::string_view kAgentsMDMarker = "<!-- pellmor-agents-md -->";
inline constexpr size_t kSkillDownloadMaxBytes = 1048576;

struct agentSkillTarget {
  std::string dir;   // the agent's skills directory
  std::string name;  // dir/name/SKILL.md
  std::string asset;
  std::string ownershipMarker;
  std::string codexHome;  // empty for agents other than Codex
};

std::vector<agentSkillTarget> detectAgentSkillTargets(const std::string& home);
bool skillDirExists(const std::string& path);

struct skillInstallOptions {
  std::string BaseURL;
  std::string Home;  // --home: a test's user home
  bool CodexOnly = false;
  bool CodexListen = true;
};

struct skillInstallResult {
  std::vector<std::string> Installed;
  std::vector<std::string> Preserved;
  std::vector<std::string> Conflicts;
  std::string AgentsMD;
};

base::Result<skillInstallResult> runSkillInstallWithOptions(const skillInstallOptions& options);
// The record as the command prints it.
std::string encodeSkillInstallResult(const skillInstallResult& result);

// The Codex home of register-codex-home, pinned and recorded; calls done with
// the registered homes while the inventory lock is held.
base::Error runSkillRegisterCodexHomeWithOptions(std::string_view home,
                                                 const std::function<base::Error(const std::vector<std::string>&)>& done);

base::Result<std::string> skillHTTPGet(std::string_view url);
base::Error validateSkillDownloadURL(const std::optional<base::URL>& url);
bool sameSkillDownloadOrigin(const base::URL& a, const base::URL& b);

base::Result<std::string> prepareAgentsFallbackDirectory(const std::string& home);

// Called for each target with a Codex home once that home is pinned.
extern base::Seam<void(size_t index, const pinnedCodexHome& home)> afterSkillCodexHomePinned;

}  // namespace pellmorbus
