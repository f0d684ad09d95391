#include "cmd/pellmor/shell/profile_problems.h"

#include <set>

#include "cmd/pellmor/shell/socket_auth.h"
#include "internal/base/aside.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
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
  std::set<std::string> badProfiles;
  for (const pellmorbus::ProfileReloadError& e : load.Errors) {
    if (e.Code == pellmorbus::kInvalidAgentProfile && !e.Profile.empty()) badProfiles.insert(e.Profile);
  }
  std::vector<ProfileFileProblem> out;
  for (const pellmorbus::ProfileReloadError& e : load.Errors) {
    if (e.Code == pellmorbus::kMissingCredentialProfile && badProfiles.contains(e.Profile)) continue;
    ProfileFileProblem p;
    p.error = !e.Profile.empty() ? e.Profile + ": " + e.Message : !e.Bot.empty() ? e.Bot + ": " + e.Message : e.Message;
    const std::string profileFile =
        e.Profile.empty()
            ? ""
            : base::filepath::Join(paths.Home, std::string(pellmorbus::kAgentProfilesDirName), e.Profile + ".json");
    // The loader passes over a folder in a profile's place; the bot whose
    // profile it is then has none, which a daemon's start does not survive.
    bool folderInPlace = false;
    if (e.Code == pellmorbus::kMissingCredentialProfile && !profileFile.empty()) {
      auto st = base::Lstat(profileFile);
      folderInPlace = st && st->IsDir();
      if (folderInPlace) p.error = e.Profile + ": a folder is in its profile's place";
    }
    if ((e.Code == pellmorbus::kInvalidAgentProfile || folderInPlace) && !profileFile.empty()) {
      p.file = profileFile;
      // The set-up of the bot whose profile it is writes the profile anew.
      // It asks for the bot as <owner>.<slug>: the profile's own handle is
      // that bot's full handle.
      const std::string setup =
          pellmorbus::PellmorCommandFor(paths, "ferlins setup --bot " + base::ShellQuoteWord(e.Profile));
      // What is no file (a folder, a pipe, a link) is moved aside first:
      // the set-up writes only a regular file, or none, in its place.
      auto st = base::Lstat(p.file);
      if (st && !st->IsRegular()) {
        p.mend = "move it aside, where it stays for a look, and set the bot up again: `" +
                 base::MoveAsideCommand(p.file, "damaged") + " && " + setup + "`";
      } else {
        p.mend = "rewrite it with `" + setup + "`";
      }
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
