/*
 * Plans and carries out the plugin part of an uninstall, covering skill and cache directories,
 * Claude plugins, Codex skills and the Codex marketplace plugin. The planning functions build
 * actions with a status and message, while the removing functions do the work and append their
 * outcomes to the same kind of result. The Codex steps start from a list of historical homes,
 * which is merged with the current and default homes and reduced to distinct physical directories.
 * The Codex plugin run calls its own planner again and executes what comes back as planned, so
 * both follow one set of decisions. The two Codex removal functions return false when something
 * may have been left behind.
 */
#include "cmd/pellmor/uninstall/plugins.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/uninstall/codex_skills.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/executable_trust.h"
#include "internal/pellmorbus/health/plugin_doctor.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/uninstall/external.h"

namespace pellmor::cmd {

namespace {

namespace fp = base::filepath;
namespace pb = pellmorbus;
using pb::uninstallAction;

// Each entry holds the arguments after the program name, so the plan can print them and the run
// can pass them to the resolved executable from one list. Order matters: the plugins go first,
// then the marketplaces they are named under.
const std::vector<std::vector<std::string>>& claudePluginCommands() {
  static const std::vector<std::vector<std::string>> commands = {
      {"plugin", "uninstall", "pellmor-io@pellmor-io-plugins"},
      {"plugin", "uninstall", "kestrune@kestrune-plugins"},
      {"plugin", "marketplace", "remove", "pellmor-io-plugins"},
      {"plugin", "marketplace", "remove", "kestrune-plugins"},
  };
  return commands;
}

uninstallAction pluginAction(std::string_view name, std::string_view status, std::string message = "") {
  return pellmorbus::makeUninstallAction(name, status, "", std::move(message));
}

}  // namespace

// The planner and remover below call through these two seams rather than calling the defaults
// directly, so a replacement installed here affects both the plan and the actual removal.
base::Seam<std::vector<uninstallAction>(bool, std::string_view, const std::vector<std::string>&)>
    planCodexAgentSkillRemovalsForUninstall(defaultPlanCodexAgentSkillRemovalsForUninstall);
base::Seam<std::vector<uninstallAction>(bool, std::string_view, const std::vector<std::string>&)>
    removeCodexAgentSkillsForUninstall(defaultRemoveCodexAgentSkillsForUninstall);

// Computes candidate paths without checking that they exist. A home that cannot be resolved drops
// its own entries instead of failing, so the list may be empty; with both homes known it has
// eleven entries.
std::vector<std::string> pluginRemovalPathsForUninstall() {
  std::vector<std::string> out;
  if (auto claude = pb::resolveClaudeHome("")) {
    out.push_back(fp::Join(*claude, "skills", "pellmor"));
    const std::string cache = fp::Join(*claude, "plugins", "cache");
    out.push_back(fp::Join(cache, "pellmor-io-plugins", "pellmor-io"));
    // Four owners times two plugin names gives eight cache paths, for example
    // plugins/cache/kestrune-ai/kestrune-claude-code-plugin under the Claude home.
    for (const char* owner : {"kestrune-ai", "ferlins-ai", "pellmor-io", "pellmor-hq"}) {
      out.push_back(fp::Join(cache, owner, "pellmor-io-claude-code-plugin"));
      out.push_back(fp::Join(cache, owner, "kestrune-claude-code-plugin"));
    }
  }
  if (auto home = base::UserHomeDir(); home && !base::TrimSpace(*home).empty()) {
    out.push_back(fp::Join(*home, ".openclaw", "skills", "pellmor"));
  }
  return out;
}

// Joins the words with single spaces and no quoting, giving text such as "claude plugin
// marketplace remove kestrune-plugins". This is for showing in the plan; the run passes the
// separate words instead.
std::vector<std::string> claudePluginUninstallCommandsForPlan() {
  std::vector<std::string> out;
  for (const auto& words : claudePluginCommands()) {
    std::string text = "claude";
    for (const auto& w : words) text += " " + w;
    out.push_back(std::move(text));
  }
  return out;
}

// Merges the lists into one sorted list without duplicates. Paths are cleaned before insertion, so
// different spellings such as /a/b and /a//b count once, and blank entries are dropped.
std::vector<std::string> unionUninstallPaths(const std::vector<std::vector<std::string>>& lists) {
  std::set<std::string> all;
  for (const auto& list : lists) {
    for (const auto& p : list) {
      if (!base::TrimSpace(p).empty()) all.insert(fp::Clean(p));
    }
  }
  return {all.begin(), all.end()};
}

// A CODEX_HOME that is blank after trimming counts as unset and falls back to .codex in the user's
// home. The user's home is looked up only in that fallback, so its failure does not matter when
// the variable is set.
base::Result<std::string> codexListenSkillPathForUninstall() {
  std::string home;
  if (auto env = base::LookupEnv("CODEX_HOME"); env && !base::TrimSpace(*env).empty()) {
    home = std::string(base::TrimSpace(*env));
  } else {
    BASE_ASSIGN_OR_RETURN(std::string user, base::UserHomeDir());
    home = fp::Join(user, ".codex");
  }
  BASE_ASSIGN_OR_RETURN(std::string expanded, pb::detail::expandHome(home));
  return fp::Join(expanded, "skills", "listen", "SKILL.md");
}

// One unusable historical entry fails the whole call instead of being skipped, so a caller never
// gets a list that silently leaves out a home.
base::Result<std::vector<std::string>> codexListenSkillPathsForUninstall(const std::vector<std::string>& historical) {
  std::set<std::string> homes;
  BASE_ASSIGN_OR_RETURN(std::string current, codexListenSkillPathForUninstall());
  // Three Dir calls strip SKILL.md, listen and skills, so /u/.codex/skills/listen/SKILL.md becomes
  // /u/.codex.
  homes.insert(fp::Dir(fp::Dir(fp::Dir(current))));
  BASE_ASSIGN_OR_RETURN(std::string user, base::UserHomeDir());
  // The default home is included even when CODEX_HOME points elsewhere, which means a failed user
  // home lookup is an error here in either case.
  homes.insert(fp::Join(user, ".codex"));
  for (const auto& h : historical) {
    // The set of forbidden characters below begins with a NUL, so its explicit length of 3 is
    // needed; without it the view would end at once and match nothing.
    std::string_view trimmed = base::TrimSpace(h);
    // A NUL would cut the path short at the system call, and a line break
    // is never part of a home the inventory accepts.
    const bool hostile = trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
    auto expanded = trimmed.empty() || hostile
                        ? base::Result<std::string>(std::unexpected(base::Error::New("invalid path")))
                        : pb::detail::expandHome(trimmed);
    if (!expanded || !fp::IsAbs(*expanded)) {
      return std::unexpected(base::Errorf("invalid historical Codex home %q", h));
    }
    homes.insert(*expanded);
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& h : homes) {
    // The set above removes only identical text, so duplicates are checked again on the resolved
    // path. If /u/.codex is a link to /data/cx and /data/cx is also listed, one entry comes out. A
    // home that cannot be resolved, such as one that does not exist, is kept under its cleaned
    // name.
    auto real = base::Realpath(h);
    std::string physical = fp::Clean(real ? *real : h);
    if (!seen.insert(physical).second) continue;
    out.push_back(fp::Join(physical, "skills", "listen", "SKILL.md"));
  }
  return out;
}

// Takes the skill paths and strips the same three components in place, so the homes inherit the
// validation, link resolution and duplicate removal done there.
base::Result<std::vector<std::string>> codexHomesForUninstall(const std::vector<std::string>& historical) {
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> skills, codexListenSkillPathsForUninstall(historical));
  for (auto& s : skills) s = fp::Dir(fp::Dir(fp::Dir(s)));
  return skills;
}

// Answers false only when the config file is absent or lacks the plugin ID and the cache entry is
// absent too. Other read failures come back as errors, so that the planner can warn instead of
// reporting the plugin as not installed.
base::Result<bool> codexPluginMayBeInstalledAtHome(std::string_view home) {
  if (!fp::IsAbs(home)) return std::unexpected(base::Error::New("invalid Codex home"));
  auto config = base::ReadFile(fp::Join(home, "config.toml"));
  if (!config && !base::Is(config.error(), base::ErrNotExist)) {
    return std::unexpected(base::Errorf("inspect Codex plugin configuration: %w", config.error()));
  }
  // This is a plain text search, not a TOML parse, so a commented-out mention also counts as
  // possibly installed.
  if (config && config->find(kCodexPluginID) != std::string::npos) return true;
  // Lstat does not follow links, so a dangling link at this path still counts as present.
  auto st = base::Lstat(fp::Join(home, "plugins", "cache", "pellmor-io", "pellmor-codex"));
  if (st) return true;
  if (base::Is(st.error(), base::ErrNotExist)) return false;
  return std::unexpected(base::Errorf("inspect Codex plugin cache: %w", st.error()));
}

// CODEX_HOME points the command at the home being handled, while PATH, SHELL, LANG and TMPDIR have
// fixed values instead of the caller's. HOME is added when it can be determined and is not blank.
std::vector<std::string> codexPluginUninstallEnvironment(std::string_view home) {
  std::vector<std::string> env = {"CODEX_HOME=" + std::string(home),
                                  "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                  "SHELL=/bin/sh", "LANG=C.UTF-8", "TMPDIR=/tmp"};
  if (auto user = base::UserHomeDir(); user && !base::TrimSpace(*user).empty()) env.push_back("HOME=" + *user);
  return env;
}

// Returns one action per home, or a single warning if the homes cannot be listed, even when
// preserving. Nothing is removed here.
std::vector<uninstallAction> planCodexPluginRemovalsForUninstall(bool preserve, std::string_view reason,
                                                                 const std::vector<std::string>& historical) {
  constexpr std::string_view name = "uninstall_codex_plugin";
  auto homes = codexHomesForUninstall(historical);
  if (!homes) {
    uninstallAction a = pluginAction(name, pb::kUninstallWarning);
    a.Error = homes.error().Message();
    return {a};
  }
  std::vector<uninstallAction> out;
  for (const std::string& home : *homes) {
    // Skipped is the starting status; the preserved and not-installed branches keep it and set
    // only a message.
    uninstallAction a = pluginAction(name, pb::kUninstallSkipped);
    a.Path = home;
    if (preserve) {
      a.Message = "shared Codex plugin preserved: " + std::string(reason);
    } else if (auto managed = pb::resolveManagedCodexExecutableAtHome(home)) {
      a.Status = std::string(pb::kUninstallPlanned);
      a.Message = "remove the Pellmor Codex marketplace plugin through Codex";
      // The executable comes first and its arguments follow. The run relies on this layout when it
      // splits the list.
      a.Args = {managed->executable, "plugin", "remove", std::string(kCodexPluginID), "--json"};
    } else if (auto may = codexPluginMayBeInstalledAtHome(home); !may) {
      a.Status = std::string(pb::kUninstallWarning);
      a.Message = "could not determine whether the Pellmor Codex plugin remains installed; Pellmor CLI will be preserved";
      a.Error = may.error().Message();
    } else if (*may) {
      a.Status = std::string(pb::kUninstallWarning);
      a.Message = "could not resolve a trusted Codex plugin remover; Pellmor CLI will be preserved";
      // The result declared in the earlier condition stays in scope through the else-if chain, so
      // its error can explain why no executable was resolved.
      a.Error = managed.error().Message();
    } else {
      a.Message = "Pellmor Codex plugin is not installed";
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Skipping plugins yields one action and ends there. Preserving shared plugins takes precedence
// over the separate Codex skill choice, which is consulted only when shared plugins are being
// removed.
void addPluginPlanActions(pb::uninstallResult& result, const std::vector<std::string>& codexHomes, bool preserveShared,
                          std::string_view sharedReason, bool preserveCodexSkills, std::string_view codexSkillReason,
                          const pb::uninstallOptions& options) {
  if (options.SkipPlugins) {
    pb::appendUninstallAction(result, pluginAction("remove_plugins", pb::kUninstallSkipped, "--skip-plugins set"));
    return;
  }
  auto appendAll = [&](std::vector<uninstallAction> actions) {
    for (auto& a : actions) pb::appendUninstallAction(result, std::move(a));
  };
  if (preserveShared) {
    const std::string message = "shared machine-wide plugins preserved: " + std::string(sharedReason);
    pb::appendUninstallAction(result, pluginAction("remove_plugin_files", pb::kUninstallSkipped, message));
    appendAll(planCodexAgentSkillRemovalsForUninstall(true, sharedReason, codexHomes));
    appendAll(planCodexPluginRemovalsForUninstall(true, sharedReason, codexHomes));
    pb::appendUninstallAction(result, pluginAction("uninstall_claude_plugins", pb::kUninstallSkipped, message));
    return;
  }
  uninstallAction files = pluginAction("remove_plugin_files", pb::kUninstallPlanned);
  files.Paths = pluginRemovalPathsForUninstall();
  pb::appendUninstallAction(result, std::move(files));
  appendAll(planCodexAgentSkillRemovalsForUninstall(preserveCodexSkills, codexSkillReason, codexHomes));
  appendAll(planCodexPluginRemovalsForUninstall(false, "", codexHomes));
  uninstallAction claude = pluginAction("uninstall_claude_plugins", pb::kUninstallPlanned);
  claude.Args = claudePluginUninstallCommandsForPlan();
  pb::appendUninstallAction(result, std::move(claude));
}

// The return value reflects the Codex skill actions alone; outcomes of the directory removals are
// recorded in the result but do not change it.
bool removePluginFilesForUninstall(pb::uninstallResult& result, pb::uninstallRemovedSet& removed,
                                   const std::vector<std::string>& codexHomes, bool preserve, std::string_view reason) {
  for (const std::string& path : pluginRemovalPathsForUninstall()) {
    pb::appendUninstallAction(result, pb::removeTreeForUninstall("remove_plugin_files", path, removed));
  }
  bool complete = true;
  for (auto& a : removeCodexAgentSkillsForUninstall(preserve, reason, codexHomes)) {
    // A skipped skill normally counts as complete, but one whose message contains "changed" does
    // not. This depends on the wording used by the skill remover, so the two must be kept in step.
    if (a.Status == pb::kUninstallWarning || a.Status == pb::kUninstallError ||
        (a.Status == pb::kUninstallSkipped && a.Message.find("changed") != std::string::npos)) {
      complete = false;
    }
    pb::appendUninstallAction(result, std::move(a));
  }
  return complete;
}

// A missing claude executable is recorded as skipped. Otherwise the commands run in list order,
// and the outcome of one does not stop the next; the caller gets no completion flag.
void runPluginCommandsForUninstall(const base::Context& ctx, pb::uninstallResult& result) {
  auto claude = pb::uninstallLookPath("claude");
  if (!claude) {
    pb::appendUninstallAction(result,
                              pluginAction("uninstall_claude_plugins", pb::kUninstallSkipped, "claude not found on PATH"));
    return;
  }
  for (const auto& words : claudePluginCommands()) {
    pb::appendUninstallAction(result,
                              pb::runUninstallExternalCommand(ctx, "uninstall_claude_plugins", *claude, words, true));
  }
}

// Plans afresh at run time, so the executable and installation state are those found now. A
// failure at one home does not stop the others, but makes the return value false.
bool runCodexPluginCommandsForUninstall(const base::Context& ctx, pb::uninstallResult& result,
                                        const std::vector<std::string>& codexHomes) {
  bool complete = true;
  for (uninstallAction& a : planCodexPluginRemovalsForUninstall(false, "", codexHomes)) {
    if (a.Status == pb::kUninstallPlanned && !a.Args.empty()) {
      // Drops the leading executable, turning the five planned words into four arguments.
      std::vector<std::string> args(a.Args.begin() + 1, a.Args.end());
      pb::uninstallProcessOutput out =
          pb::runUninstallProcessWithEnv(ctx, a.Args.front(), args, codexPluginUninstallEnvironment(a.Path));
      if (!out.Err) {
        a.Status = std::string(pb::kUninstallRemoved);
        if (std::string_view trimmed = base::TrimSpace(out.Output); !trimmed.empty()) {
          a.SetDetail("output", std::string(trimmed));
        }
      } else {
        a.Status = std::string(pb::kUninstallError);
        // Codex says why on its standard error; keep that with the error.
        a.Error = out.Err.Message();
        if (std::string_view said = base::TrimSpace(out.Output); !said.empty()) a.Error += "\n" + std::string(said);
        a.Message = "Codex could not remove the Pellmor marketplace plugin; Pellmor CLI was preserved";
        complete = false;
      }
    } else if (a.Status == pb::kUninstallWarning) {
      // A warning means the plugin may still be installed, so it counts as incomplete, whereas a
      // skipped home leaves the flag alone.
      complete = false;
    }
    pb::appendUninstallAction(result, std::move(a));
  }
  return complete;
}

}  // namespace pellmor::cmd
