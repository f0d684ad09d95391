// `pellmor ferlins setup`: the flags, the account's and the team's homes,
// the set-up flow of cmd/pellmor/ferlins_setup/, and what it prints: the
// approval link, warnings, and the answer as JSON lines or a summary. A
// failure once the flags are checked is reported to the service, and at a
// terminal a diagnostic bundle is made.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/ferlins_setup/setup.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/ferlins_home.h"
#include "internal/pellmorbus/protocol/profiles.h"

namespace pellmor::cmd {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

base::Seam<bool()> FerlinsSetupCanPrompt([] { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; });
base::Seam<base::Error(const Args&)> FerlinsSetupRunDiagnose([](const Args& args) { return RunDiagnose(args); });

namespace {

void setupWriteLine(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string setupAnswerText(const json& done, std::string_view key) {
  auto it = done.find(std::string(key));
  return it != done.end() && it->is_string() ? it->get<std::string>() : "";
}

// The summary of a finished set-up for a person.
std::string setupHumanOutput(const json& done) {
  const json& daemon = done.at("daemon_orientation");
  const bool refreshed = daemon.value("refreshed", false);
  const std::string runCommand = setupAnswerText(done, "setup_run_command");
  const std::string reloadWarning = setupAnswerText(done, "daemon_reload_error");
  const std::string orientationError = setupAnswerText(done, "setup_orientation_error");
  const std::string orientationWarning = setupAnswerText(done, "setup_orientation_warning");
  std::string out = "Ferlins setup finished.\n";
  out += "Connected bot: " + setupAnswerText(done, "bot") + " (" + setupAnswerText(done, "handle") + ")\n";
  out += "\nLocal paperwork, now pleasantly filed:\n";
  out += "  credentials: " + setupAnswerText(done, "profile_path") + "\n";
  out += "  bot registry: " + setupAnswerText(done, "registry_path") + "\n";
  if (!reloadWarning.empty()) out += "  daemon reload: " + reloadWarning + "\n";
  out += "\nRuntime prep:\n";
  if (refreshed) out += "  background helper: refreshed so future nudges know where to go\n";
  if (!orientationError.empty()) {
    out += "  startup note: could not prepare automatic delivery (" + orientationError + ")\n";
  } else if (!orientationWarning.empty()) {
    out += "  startup note: " + orientationWarning + "\n";
  } else if (!setupAnswerText(done, "setup_orientation").empty()) {
    out += "  startup note: queued for automatic delivery when the bot starts\n";
  } else {
    out += "  startup note: no extra orientation needed\n";
  }
  out += "\nNext:\n";
  if (!runCommand.empty()) {
    out += "  start: " + runCommand + "\n";
  } else {
    out += "  start: unavailable until setup resolves the exact saved origin/account\n";
  }
  return out;
}

// The approval link and code: one JSON line, or words on standard error
// for a person.
void setupShowApproval(const FerlinsSetupApproval& a, bool asJSON) {
  if (asJSON) {
    ojson ev = ojson::object();
    ev["event"] = "approval_required";
    ev["verification_uri"] = a.url;
    ev["user_code"] = a.userCode;
    if (!a.expiresAt.empty()) ev["expires_at"] = a.expiresAt;
    if (a.interval != 0) ev["interval"] = a.interval;
    if (!a.bot.empty()) ev["bot"] = a.bot;
    setupWriteLine(base::JSONCompact(ev));
    return;
  }
  // The link and the code are the service's.
  WriteVisible(stderr, base::Sprintf("Open this URL to approve connecting this computer to %s:\n%s\n\nCode: %s\nOnly "
                                     "approve if the browser code matches this terminal code.\n",
                                     a.bot, a.url, a.userCode));
}

// The command once the telemetry record was started; failures go back to
// the caller, which reports them when armed.
base::Error setupRun(const Args& args, FerlinsSetupTelemetry& t) {
  base::FlagSet fs("pellmor ferlins setup");
  auto* home = fs.String("home", "", "Pellmor home directory");
  auto* ferlinsHome = fs.String("ferlins-home", "", "Ferlins home directory");
  auto* botFlag = fs.String("bot", "", "Ferlins bot as owner.slug or slug");
  auto* ownerFlag = fs.String("owner", "", "owner handle when --bot is just a slug");
  auto* runtimeFlag = fs.String("runtime", "claude", "managed runtime to start for this bot (claude or codex)");
  auto* baseFlag = fs.String("base-url", "", "Pellmor base URL");
  auto* timeout = fs.Duration("timeout", std::chrono::minutes(10), "setup approval timeout");
  auto* attemptFlag = fs.String("setup-attempt-id", "", "privacy-safe setup attempt correlation id");
  auto* asJSON = fs.Bool("json", false, "print JSON");
  (void)fs.Bool("yes", false, "run without interactive prompts");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  t.JSON = *asJSON;
  t.BaseURL = FerlinsSetupBaseURL(*baseFlag, "");
  t.Runtime = std::string(base::TrimSpace(*runtimeFlag));
  t.SetupAttemptID = std::string(base::TrimSpace(*attemptFlag));
  if (!fs.Args().empty()) return base::Error::New("ferlins setup does not accept positional arguments");
  FerlinsSetupRequest request;
  BASE_ASSIGN_OR_RETURN(request.bot, ParseFerlinsBotSelector(*ownerFlag, *botFlag));
  t.OwnerHandle = request.bot.Owner;
  t.BotSlug = request.bot.Slug;
  BASE_ASSIGN_OR_RETURN(request.paths, ResolveCLIPaths(*home));
  t.Paths_ = request.paths;
  t.PathsResolved = true;
  BASE_ASSIGN_OR_RETURN(request.teamHome, pellmorbus::ResolveFerlinsHomeForPaths(
                                              PersistedCLIFerlinsHome(*ferlinsHome, request.paths), request.paths));
  static const RE2 attemptPattern("^fla_[A-Za-z0-9_-]{12,80}$");
  if (!t.SetupAttemptID.empty() && !RE2::FullMatch(t.SetupAttemptID, attemptPattern)) {
    return base::Error::New("invalid setup attempt id");
  }
  if (t.Runtime != "claude" && t.Runtime != "codex") return base::Error::New("invalid Ferlins runtime");
  t.Armed = true;
  request.baseURLFlag = *baseFlag;
  request.timeout = *timeout;

  FerlinsSetupShow show;
  show.approvalRequired = [&](const FerlinsSetupApproval& a) { setupShowApproval(a, t.JSON); };
  show.warning = [](const std::string& w) { WriteVisible(stderr, "pellmor ferlins setup: warning: " + w + "\n"); };
  BASE_ASSIGN_OR_RETURN(json done, RunFerlinsSetupFlow(request, t, show));
  if (t.JSON) {
    setupWriteLine(base::JSONCompact(done));
    return {};
  }
  // Names, handles and the orientation (the bot's instructions) are the service's.
  WriteVisible(stdout, setupHumanOutput(done));
  return {};
}

}  // namespace

base::Error RunFerlinsSetupCommand(const Args& args) {
  FerlinsSetupTelemetry t;
  t.BaseURL = pellmorbus::DefaultBaseURL();
  t.Runtime = "claude";
  base::Error err = setupRun(args, t);
  if (!err || !t.Armed) return err;
  EmitFerlinsSetupFailureTelemetry(base::Background(), err, t);
  if (!t.JSON && t.PathsResolved && !base::TrimSpace(t.BaseURL).empty() && FerlinsSetupCanPrompt()) {
    setupWriteLine("\nCreating a Pellmor diagnostic bundle for this setup failure.");
    if (base::Error diag = FerlinsSetupRunDiagnose({"--home", t.Paths_.Home, "--base-url", t.BaseURL})) {
      WriteVisible(stdout, "Could not create diagnostics automatically: " + diag.Message() + "\n");
      std::fflush(stdout);
    }
  }
  return err;
}

}  // namespace pellmor::cmd
