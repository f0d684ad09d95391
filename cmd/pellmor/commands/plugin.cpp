// `pellmor plugin doctor`: stale Pellmor copies in Claude Code's plugin cache.
#include <cstdio>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/errors.h"
#include "internal/base/flags.h"
#include "internal/pellmorbus/health/plugin_doctor.h"

namespace pellmor::cmd {
namespace {

base::Error runPluginDoctor(const Args& args) {
  base::FlagSet fs("pellmor plugin doctor");
  std::string* claudeHome = fs.String("claude-home", "", "Claude Code config directory");
  bool* fix = fs.Bool("fix", false, "remove stale Pellmor Claude Code plugin cache directories");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (fs.NArg() > 0) return base::Error::New("plugin doctor does not accept positional arguments");
  BASE_ASSIGN_OR_RETURN(pellmorbus::pluginDoctorResult result, pellmorbus::runPluginDoctorCheck(*claudeHome, *fix));
  std::string text = pellmorbus::encodePluginDoctorResult(result);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::Errorf("write plugin doctor result: standard output failed");
  }
  if (!result.OK) return NewCliExitError(2, "");
  return {};
}

}  // namespace

base::Error RunPlugin(const Args& args) {
  if (args.empty()) return base::Error::New("usage: pellmor plugin doctor [--claude-home ~/.claude] [--fix]");
  if (base::Error err; PrintedGroupHelp(args, "plugin", &err)) return err;
  if (args[0] != "doctor") return base::Errorf("unknown plugin command %q", args[0]);
  return runPluginDoctor(Args(args.begin() + 1, args.end()));
}

}  // namespace pellmor::cmd
