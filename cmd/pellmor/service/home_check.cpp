#include "cmd/pellmor/service/home_check.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/env.h"
#include "cmd/pellmor/shell/home_trust.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"

namespace pellmor::cmd {

namespace {

// A home as an invocation names it: the text as given and where it came
// from ("--home" or "PELLMOR_IO_HOME").
struct namedHome {
  std::string text;
  std::string_view source;
};

bool isCommandWord(const Args& cmd, std::string_view first, std::string_view second) {
  return cmd.size() >= 2 && cmd[0] == first && cmd[1] == second;
}

// Only the commands that make a home take a new one.
bool makesHome(const Args& words) {
  return isCommandWord(words, "bus", "init") || isCommandWord(words, "bus", "pair") ||
         isCommandWord(words, "bus", "install");
}

// Whether a command takes a --home that names no folder; the others refuse
// one. uninstall's flags: whether it resumes a detached uninstall, and
// whether it removes the shared surfaces after the last account.
bool takesMissingHome(const Args& words, bool resumeDetached, bool allAccounts) {
  if (makesHome(words)) return true;
  // A resumed uninstall names the detached home, and the removal of the
  // shared surfaces that an uninstall of the last account prints names the
  // home it removed: both are about homes that are gone on purpose.
  return !words.empty() && words[0] == "uninstall" && (resumeDetached || allAccounts);
}

std::vector<namedHome> namedHomes(const Args& cmd, std::string_view rootHome) {
  std::vector<namedHome> out;
  if (!base::TrimSpace(rootHome).empty()) out.push_back({std::string(rootHome), "--home"});
  // `skill`'s --home is the user's home directory, not a Pellmor home.
  if (cmd.empty() || cmd[0] != "skill") {
    if (std::optional<std::string> flag = CommandFlagText(cmd, "home"); flag && !base::TrimSpace(*flag).empty()) {
      out.push_back({*flag, "--home"});
    }
  }
  if (std::optional<std::string> env = LookupEnv("PELLMOR_IO_HOME"); env && !base::TrimSpace(*env).empty()) {
    out.push_back({*env, "PELLMOR_IO_HOME"});
  }
  return out;
}

base::Error checkNamedHome(const namedHome& h, bool missingTaken) {
  BASE_ASSIGN_OR_RETURN(HomeState state, CheckHomeFolder(h.text, HomeSource{.Setting = std::string(h.source)}));
  if (state == HomeState::kFolder || h.source == "PELLMOR_IO_HOME" || missingTaken) return {};
  return requireNamedHomeInUse(h.text);
}

// The command words of a flag set's name ("pellmor bus init" gives bus,
// init).
Args commandWordsOf(const base::FlagSet& fs) {
  Args words;
  for (std::string_view w : base::Fields(fs.Name())) words.emplace_back(w);
  if (!words.empty() && words[0] == "pellmor") words.erase(words.begin());
  return words;
}

bool parsedBool(const base::FlagSet& fs, std::string_view name) {
  const base::Flag* f = fs.Lookup(name);
  return f != nullptr && f->value->IsBoolFlag() && f->value->String() == "true";
}

}  // namespace

base::Error CheckInvocationHome(const Args& cmd, std::string_view rootHome) {
  const bool missingTaken =
      takesMissingHome(cmd, CommandHasFlag(cmd, "resume-detached"), CommandHasFlag(cmd, "all-accounts"));
  for (const namedHome& h : namedHomes(cmd, rootHome)) {
    if (base::Error err = checkNamedHome(h, missingTaken)) return err;
  }
  return {};
}

base::Error CheckParsedCommandHome(const base::FlagSet& fs) {
  const base::Flag* flag = fs.Lookup("home");
  if (flag == nullptr || flag->value->IsBoolFlag()) return {};
  const Args words = commandWordsOf(fs);
  if (!words.empty() && words[0] == "skill") return {};
  const std::string value = flag->value->String();
  if (base::TrimSpace(value).empty()) return {};
  const bool missingTaken =
      takesMissingHome(words, parsedBool(fs, "resume-detached"), parsedBool(fs, "all-accounts"));
  return checkNamedHome({value, "--home"}, missingTaken);
}

base::Error CheckBoundAccountHome(const Args& cmd, const Principal& account, std::string_view rootHome) {
  if (cmd.empty() || cmd[0] == "auth" || cmd[0] == "login") return {};
  std::string given = cmd[0] == "skill" ? std::string() : CommandFlagValue(cmd, "home");
  if (given.empty()) given = std::string(rootHome);
  return CheckAccountHome(account, given);
}

}  // namespace pellmor::cmd
