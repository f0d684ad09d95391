// `pellmor doctor`: every finding about one account home as one JSON
// document, with the safe repairs of --fix (the checks are doctor/checks.h;
// the file checks live in the health package).
#include <cstdio>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/doctor/checks.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/base_seams.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/health/codex_doctor.h"
#include "internal/pellmorbus/health/doctor.h"

namespace pellmor::cmd {

namespace {

// The home the --only codex result names: --home, else PELLMOR_IO_HOME, else
// the current channel's default home, laid out as the home's paths.
base::Result<std::string> scopedDoctorDisplayHome(const std::string& flag) {
  std::string home(base::TrimSpace(flag));
  if (home.empty()) home = std::string(base::TrimSpace(base::Getenv("PELLMOR_IO_HOME")));
  if (home.empty()) {
    BASE_ASSIGN_OR_RETURN(home, home::DefaultHomeDir(home::CurrentEnvironment()));
  }
  BASE_ASSIGN_OR_RETURN(Paths paths, home::ResolvePaths(home));
  return paths.Home;
}

base::Error printDoctorResult(const pellmorbus::doctorResult& result) {
  BASE_ASSIGN_OR_RETURN(std::string text, pellmorbus::encodeDoctorResult(result));
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::Error::New("write standard output");
  }
  if (!result.OK) return NewCliExitError(2, "");
  return {};
}

}  // namespace

base::Result<DoctorOptions> ParseDoctorOptions(const Args& args) {
  DoctorOptions o;
  base::FlagSet fs("pellmor doctor");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  bool* fix = fs.Bool("fix", false, "Apply safe repairs");
  std::string* only = fs.String("only", "", "Run only one check group (supported: codex)");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (fs.NArg() > 0) return std::unexpected(base::Error::New("doctor does not accept positional arguments"));
  std::string group(base::TrimSpace(*only));
  if (!group.empty() && group != "codex") {
    return std::unexpected(base::Errorf("unsupported doctor --only value %q", *only));
  }
  o.Home = *home;
  o.Fix = *fix;
  o.Only = group;
  return o;
}

base::Error RunDoctorWithOptions(const DoctorOptions& options) {
  if (options.Only == "codex") {
    BASE_ASSIGN_OR_RETURN(std::string home, scopedDoctorDisplayHome(options.Home));
    return printDoctorResult(
        pellmorbus::newDoctorResult(home, {pellmorbus::checkManagedCodexSharedAppServer(options.Fix)}));
  }
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(options.Home));
  return printDoctorResult(pellmorbus::newDoctorResult(paths.Home, RunDoctorChecks(options.Fix, paths)));
}

base::Error RunDoctor(const Args& args) {
  BASE_ASSIGN_OR_RETURN(DoctorOptions options, ParseDoctorOptions(args));
  return RunDoctorWithOptions(options);
}

}  // namespace pellmor::cmd
