/*
 * Turns the command line into uninstall options, gets a confirmation and hands the confirmed run
 * to performUninstall, then prints the outcome as JSON. RunUninstall builds one result record and
 * passes it through every branch, so a dry run, a refusal, a cancellation and a finished run all
 * print the same structure. Flag errors return before that record exists and print no JSON. Exit
 * code 2 marks a run that was never confirmed, and code 1 a run that finished with result.OK
 * false.
 */
#include "cmd/pellmor/commands/uninstall.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/term.h"
#include "cmd/pellmor/uninstall/docker.h"
#include "cmd/pellmor/uninstall/steps.h"
#include "cmd/pellmor/uninstall/uninstall.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/uninstall/external.h"
#include "internal/pellmorbus/uninstall/removal.h"

namespace pellmor::cmd {

namespace {

namespace pb = pellmorbus;
using pb::uninstallOptions;
using pb::uninstallResult;

// One line of standard input, at most the limit; nullopt for end of input,
// a read error or a longer line.
std::optional<std::string> readUninstallConfirmLine() {
  // Reads one byte per call, so nothing after the newline is taken from standard input. Input that
  // ends without a newline gives nullopt even if it spelled the right word, and a read interrupted
  // by a signal is simply tried again.
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    // Tested before the push, so a line of exactly 65536 bytes followed by a newline is still
    // returned, while one more byte before the newline gives nullopt.
    if (line.size() >= kUninstallConfirmLineLimit) return std::nullopt;
    line.push_back(c);
  }
}


}  // namespace

base::Seam<bool()> uninstallStdinIsInteractive(StdinIsInteractive);

std::string uninstallConfirmPrompt(std::string_view home, std::string_view ferlinsHome, bool includeDocker) {
  std::string prompt = base::Sprintf("This will remove Pellmor and Ferlins local state:\n  %s\n  %s\n", home, ferlinsHome);
  if (includeDocker) {
    prompt +=
        "It will also remove this account's Docker-mode agent container and its named volumes (daemon pairing + agent "
        "credentials), if present. Pass --skip-docker to keep them.\n";
  }
  prompt += "Type 'uninstall' to continue: ";
  return prompt;
}

bool confirmUninstall(std::string_view home, std::string_view ferlinsHome, bool includeDocker) {
  const std::string prompt = uninstallConfirmPrompt(home, ferlinsHome, includeDocker);
  // The prompt ends without a newline, so it is flushed explicitly before the read below blocks.
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  std::optional<std::string> line = readUninstallConfirmLine();
  // Surrounding white space is ignored but case is not: " uninstall " confirms, while "Uninstall",
  // "yes" or an empty line cancels. A nullopt line cancels too.
  return line && base::TrimSpace(*line) == "uninstall";
}

// The flag pointers are read only after Parse has succeeded, and their values are copied into the
// returned options. The checks across flags come last because they work on those copies.
base::Result<uninstallOptions> parseUninstallOptions(const std::vector<std::string>& args) {
  base::FlagSet fs("pellmor uninstall");
  uninstallOptions o;
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* ferlinsHome = fs.String("ferlins-home", "", "Ferlins home directory");
  std::string* npm = fs.String("npm", "npm", "npm binary path");
  bool* yes = fs.Bool("yes", false, "confirm destructive uninstall without prompting");
  bool* dryRun = fs.Bool("dry-run", false, "print the uninstall plan without removing anything");
  bool* skipCLI = fs.Bool("skip-cli", false, "leave the global @pellmor-io/cli npm package installed");
  bool* skipPlugins = fs.Bool("skip-plugins", false, "leave Claude/OpenClaw plugin caches and skills alone");
  bool* skipDocker =
      fs.Bool("skip-docker", false, "leave any Docker-mode agent containers and volumes in place");
  bool* removeImage =
      fs.Bool("remove-image", false, "also remove the pulled pellmor-agent Docker image (not removed by default)");
  bool* keepSyncRoot = fs.Bool("keep-sync-root", false,
                               "retain local sync roots and recovery data (the default; compatibility alias)");
  bool* purgeSyncRoot =
      fs.Bool("purge-sync-root", false, "purge generated files from local sync roots while preserving recovery data");
  bool* allAccounts = fs.Bool("all-accounts", false,
                              "also remove shared machine-wide surfaces after the last saved account is removed");
  bool* resumeDetached = fs.Bool("resume-detached", false, "resume cleanup of a sealed detached uninstall home");
  base::Error err = fs.Parse(args);
  if (err && base::Is(err, base::ErrHelp)) return std::unexpected(NewCliExitError(1, ""));
  if (err) return std::unexpected(err);
  o.Home = *home;
  o.FerlinsHome = *ferlinsHome;
  o.NPM = *npm;
  // Records whether --npm was given, not what it holds: "--npm npm" sets this although the value
  // equals the default. RunUninstall pins the executable only in that case.
  o.NPMExplicit = fs.IsSet("npm");
  o.Yes = *yes;
  o.DryRun = *dryRun;
  o.SkipCLI = *skipCLI;
  o.SkipPlugins = *skipPlugins;
  o.SkipDocker = *skipDocker;
  o.RemoveImage = *removeImage;
  o.KeepSyncRoot = *keepSyncRoot;
  o.PurgeSyncRoot = *purgeSyncRoot;
  o.AllAccounts = *allAccounts;
  o.ResumeDetached = *resumeDetached;
  if (fs.NArg() > 0) return std::unexpected(base::Error::New("uninstall does not accept positional arguments"));
  if (o.KeepSyncRoot && o.PurgeSyncRoot) {
    return std::unexpected(base::Error::New("--keep-sync-root and --purge-sync-root cannot be used together"));
  }
  if (o.ResumeDetached && !pb::isDetachedUninstallHome(o.Home)) {
    return std::unexpected(
        base::Error::New("--resume-detached requires the exact detached home returned by a prior uninstall"));
  }
  return o;
}

base::Error RunUninstall(const std::vector<std::string>& args) {
  BASE_ASSIGN_OR_RETURN(uninstallOptions options, parseUninstallOptions(args));
  BASE_ASSIGN_OR_RETURN(uninstallResult result, newUninstallResult(options));
  addDetachedHomeLeftoverActions(result, options);
  // Captures result by reference, so each call encodes the fields as they are at that moment. The
  // branches below must set their flags and message before calling it.
  auto print = [&] { return PrintJSON(nlohmann::ordered_json::parse(pb::encodeUninstallResult(result))); };
  // Tested before --yes, so "--dry-run --yes" still only prints the plan.
  if (options.DryRun) {
    result.DryRun = true;
    result.Message = "Dry run only. Re-run with --yes to remove Pellmor and Ferlins local state.";
    addUninstallPlanActions(result, options);
    return print();
  }
  if (!options.Yes) {
    if (!uninstallStdinIsInteractive()) {
      // Without a terminal there is nobody to ask, so the caller gets the plan, marked as a dry
      // run that needs confirmation, together with exit code 2.
      result.OK = false;
      result.DryRun = true;
      result.ConfirmationRequired = true;
      result.Message =
          "Refusing to uninstall without confirmation. Re-run with --yes, or use --dry-run to inspect the plan.";
      addUninstallPlanActions(result, options);
      BASE_RETURN_IF_ERROR(print());
      return NewCliExitError(2, "");
    }
    if (!confirmUninstall(result.Home, result.FerlinsHome, !options.SkipDocker)) {
      result.OK = false;
      result.Message = "Uninstall canceled.";
      BASE_RETURN_IF_ERROR(print());
      return NewCliExitError(2, "");
    }
  }
  result.Confirmed = true;
  uninstallOptions runOptions = options;
  // An npm path given by the user is resolved once, before any teardown, and a failure here ends
  // the command with nothing removed. With --skip-cli the path is left unresolved. The pinned
  // value goes into a copy of the options.
  if (options.NPMExplicit && !options.SkipCLI) {
    auto pinned = pb::pinUninstallExecutable(options.NPM);
    if (!pinned) return base::Errorf("pin npm executable for uninstall retry: %w", pinned.error());
    runOptions.NPM = *pinned;
  }
  // The 300 seconds start here, after the prompt, so the time a user takes to answer is not
  // counted.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kUninstallRunTimeout);
  base::Error runErr = performUninstall(ctx, result, runOptions);
  cancel();
  // An error from the workflow itself is returned without printing the result; a failed step shows
  // up as result.OK being false, which is printed first and then becomes exit code 1.
  if (runErr) return runErr;
  BASE_RETURN_IF_ERROR(print());
  if (!result.OK) return NewCliExitError(1, "");
  return base::Error();
}

}  // namespace pellmor::cmd
