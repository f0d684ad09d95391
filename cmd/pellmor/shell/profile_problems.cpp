#include "cmd/pellmor/shell/profile_problems.h"

#include <map>

#include "cmd/pellmor/shell/socket_auth.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmor::cmd {

std::vector<ProfileFileProblem> ProfileFileProblems(const base::Context& ctx, std::string_view ferlinsHome,
                                                    const Paths& paths) {
  const std::string teams = PersistedCLIFerlinsHome(ferlinsHome, paths);
  pellmorbus::ProfileStateLoad load = pellmorbus::LoadProfileState(ctx, paths, teams, paths.Principal.Origin);
  // A bot whose profile file cannot be loaded is reported a second time,
  // as a bot without its credential profile: told once, with the file.
  std::map<std::string, std::string> botOfBadProfile;
  for (const pellmorbus::ProfileReloadError& e : load.Errors) {
    if (e.Code == pellmorbus::kInvalidAgentProfile && !e.Profile.empty()) botOfBadProfile[e.Profile];
  }
  for (const pellmorbus::ProfileReloadError& e : load.Errors) {
    auto it = botOfBadProfile.find(e.Profile);
    if (e.Code == pellmorbus::kMissingCredentialProfile && it != botOfBadProfile.end() && !e.Bot.empty()) {
      it->second = e.Bot;
    }
  }
  std::vector<ProfileFileProblem> out;
  for (const pellmorbus::ProfileReloadError& e : load.Errors) {
    if (e.Code == pellmorbus::kMissingCredentialProfile && botOfBadProfile.contains(e.Profile)) continue;
    ProfileFileProblem p;
    p.error = !e.Profile.empty() ? e.Profile + ": " + e.Message : !e.Bot.empty() ? e.Bot + ": " + e.Message : e.Message;
    if (e.Code == pellmorbus::kInvalidAgentProfile && !e.Profile.empty()) {
      p.file = base::filepath::Join(paths.Home, std::string(pellmorbus::kAgentProfilesDirName), e.Profile + ".json");
      // The set-up of the bot whose profile it is writes the profile anew.
      std::string bot = botOfBadProfile[e.Profile];
      for (const auto& [name, entry] : load.State.BotRegistry) {
        if (bot.empty() && entry.MatchesProfile(e.Profile)) bot = name;
      }
      if (bot.empty()) bot = e.Profile;
      p.mend = "rewrite it with `" +
               pellmorbus::PellmorCommandFor(paths, "ferlins setup --bot " + base::ShellQuoteWord(bot)) + "`";
    } else if ((e.Code == pellmorbus::kInvalidFerlinsRegistry || e.Code == pellmorbus::kUntrustedFerlinsRegistry ||
                e.Code == pellmorbus::kReadFerlinsRegistryFailed) &&
               !load.State.FerlinsHome.empty()) {
      p.file = base::filepath::Join(load.State.FerlinsHome, std::string(pellmorbus::kFerlinsRegistryFileName));
    }
    // Only a file that cannot be loaded; the rest (a team home not made
    // yet, a bot without its profile) is the loader's to report.
    if (p.file.empty()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::string ProfileFileProblemText(const ProfileFileProblem& p) {
  std::string text = p.file + ": " + p.error;
  if (!p.mend.empty()) text += "; " + p.mend;
  return text;
}

std::string ProfileFileProblemsText(const std::vector<ProfileFileProblem>& problems) {
  std::string list;
  for (const ProfileFileProblem& p : problems) list += (list.empty() ? "" : "; ") + ProfileFileProblemText(p);
  return list;
}

}  // namespace pellmor::cmd
