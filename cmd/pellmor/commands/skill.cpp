// `pellmor skill install` and `pellmor skill register-codex-home`.
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/output.h"
#include "internal/base/flags.h"
#include "internal/pellmorbus/docs/skill_install.h"

namespace pellmor::cmd {
namespace {

// Runs the skill subcommands: RunSkill picks one by the first argument and passes the rest on,
// each subcommand parses its own flags and calls into pellmorbus for the work, and the outcome
// goes to stdout. Failures travel back to the caller as base::Error values.
constexpr std::string_view kSkillUsage =
    "usage: pellmor skill install [--base-url URL]\n       pellmor skill register-codex-home";

base::Error runSkillInstall(const Args& args) {
  base::FlagSet fs("skill install");
  std::string* baseURL = fs.String("base-url", "", "Pellmor base URL (defaults to the configured base)");
  std::string* home = fs.String("home", "", "override the home directory (for testing)");
  bool* codexOnly = fs.Bool("codex-only", false, "install only the Codex skills");
  bool* codexListen = fs.Bool("codex-listen", true, "include the native Codex listen skill");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  BASE_ASSIGN_OR_RETURN(pellmorbus::skillInstallResult result,
                        pellmorbus::runSkillInstallWithOptions({.BaseURL = *baseURL,
                                                                .Home = *home,
                                                                .CodexOnly = *codexOnly,
                                                                .CodexListen = *codexListen}));
  std::string text = pellmorbus::encodeSkillInstallResult(result);
  // stdout is buffered, so a failed write may show up only at the flush; both results are checked.
  // The install has already succeeded by this point, so this error means a lost report, not an
  // undone install.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::Errorf("write result: standard output failed");
  }
  return {};
}

base::Error runSkillRegisterCodexHome(const Args& args) {
  base::FlagSet fs("skill register-codex-home");
  std::string* home = fs.String("home", "", "override the user home directory (for testing)");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (fs.NArg() > 0) return base::Error::New("skill register-codex-home does not accept positional arguments");
  // The homes arrive through a callback, so the JSON is printed from within this call, and an
  // error from printing goes back to pellmorbus first.
  return pellmorbus::runSkillRegisterCodexHomeWithOptions(*home, [](const std::vector<std::string>& homes) {
    return PrintJSON(nlohmann::ordered_json{{"ok", true}, {"homes", homes}});
  });
}

}  // namespace

base::Error RunSkill(const Args& args) {
  if (args.empty()) return base::Error::New(std::string(kSkillUsage));
  // Help is handled before dispatch. When it was printed, err is the result, and an err left empty
  // means success.
  if (base::Error err; PrintedGroupHelp(args, "skill", &err)) return err;
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "install") return runSkillInstall(rest);
  if (args[0] == "register-codex-home") return runSkillRegisterCodexHome(rest);
  // The %q puts the unknown word in quotes, and the usage text follows after a blank line.
  return base::Errorf("unknown skill command %q\n\n%s", args[0], kSkillUsage);
}

}  // namespace pellmor::cmd
