#include "cmd/pellmor/run.h"

#include <cstdio>
#include <functional>
#include <utility>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/docker/stop.h"
#include "cmd/pellmor/service/home_check.h"
#include "cmd/pellmor/service/install_seams.h"
#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/uninstall/steps.h"
#include "cmd/pellmor/workers/agent_enrollment.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/account_config_mend.h"
#include "cmd/pellmor/shell/env.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/mutation_context.h"
#include "cmd/pellmor/shell/selectors.h"
#include "cmd/pellmor/shell/usage.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/supervisor/bus_install.h"
#include "cmd/pellmor/supervisor/install.h"
#include "internal/base/text.h"
#include "internal/base/visible_text.h"
#include "internal/pellmorbus/version.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {

namespace {

constexpr std::string_view kNotificationsRemoved =
    "pellmor notifications has been removed; use pellmor run for live runtime delivery, or pellmor messages "
    "wait/receive/renew/ack/release for local daemon messages";

base::Error runNotifications(const Args&) { return base::Error::New(std::string(kNotificationsRemoved)); }

using Handler = base::Error (*)(const Args&);

struct Command {
  std::string_view word;
  Handler handler;
};

constexpr Command kCommands[] = {
    {"bus", RunBus},
    {"daemon", RunDaemonCompat},
    {"messages", RunMessages},
    {"sessions", RunSessions},
    {"activity", RunActivity},
    {"listen", RunListen},
    {"run", RunRuntime},
    {"runtime", RunRuntimeControl},
    {"auth", RunAuth},
    {"login", RunAuthLogin},
    {"ephemeral", RunEphemeral},
    {"sync", RunSync},
    {"ferlins", RunFerlins},
    {"upgrade", RunUpgrade},
    {"supervisor", RunSupervisor},
    {"doctor", RunDoctor},
    {"status", RunStatus},
    {"diagnose", RunDiagnose},
    {"plugin", RunPlugin},
    {"docs", RunDocs},
    {"mcp", RunMCP},
    {"skill", RunSkill},
    {"secrets", RunSecrets},
    {"uninstall", RunUninstall},
    {"session-exec", RunSessionExec},
    {"__runtime-tail", RunRuntimeTail},
    {"__daemon-auth-teardown", RunDaemonAuthTeardown},
    {"notifications", runNotifications},
};

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

Args after(const Args& args, size_t n) {
  return args.size() > n ? Args(args.begin() + static_cast<std::ptrdiff_t>(n), args.end()) : Args();
}

// Runs fn when the scope ends.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

// Commands that go straight to dispatch when no account or origin was named.
bool accountFreeCommand(const Args& cmd, const GlobalSelection& sel) {
  if (sel.AccountSelected || !sel.Origin.empty() || cmd.empty()) return false;
  const std::string& first = cmd[0];
  // The output tail of a transient runtime runs in a pane's reduced
  // environment and touches no account.
  if (first == "__daemon-auth-teardown" || first == "__runtime-tail") return true;
  if (cmd.size() < 2) return false;
  return (first == "auth" && cmd[1] == "list") || (first == "ephemeral" && cmd[1] == "ensure") ||
         first == "supervisor";
}

base::Error dispatch(const Args& cmd) {
  if (HasRootRuntimeFlag(cmd)) return RunRuntime(cmd);
  const std::string& word = cmd[0];
  for (const Command& c : kCommands) {
    if (c.word == word) return c.handler(after(cmd, 1));
  }
  return base::Errorf("unknown command %q\n\n%s", word, CliUsage());
}

// Steps after the account is bound: the account snapshot, the runtime slot,
// the version gate and the audit line, then dispatch.
base::Error runBound(const Args& cmd, const Principal& account) {
  Defer restoreSnapshot(home::SetPrincipalSnapshot(account));
  auto completion = MaybeDispatchRuntimeSlot(account, cmd);
  if (!completion) return completion.error();
  base::Error result = [&]() -> base::Error {
    if (base::Error err = EnforceCLIVersion(cmd)) return err;
    if (base::Error err = WriteCommandMutationContext(cmd, account)) return err;
    return dispatch(cmd);
  }();
  if (*completion) (*completion)(result);
  return result;
}

}  // namespace

std::vector<std::string_view> CommandWords() {
  std::vector<std::string_view> words;
  for (const Command& c : kCommands) words.push_back(c.word);
  return words;
}

namespace {

base::Error runInvocation(std::string_view programName, const Args& args) {
  std::function<void()> restoreSelectorEnv = PreserveGlobalSelectorEnvironment();
  pellmorbus::SetVersion(std::string(base::TrimSpace(PellmorBuildVersion())));

  auto applied = ApplyGlobalSelectors(programName, args);
  if (!applied) {
    restoreSelectorEnv();
    return applied.error();
  }
  const GlobalSelection& sel = applied->Selection;
  Defer restoreOnReturn(sel.Origin.empty() ? std::function<void()>() : restoreSelectorEnv);
  const Args& cmd = applied->Remaining;

  if (cmd.empty() || cmd[0] == "--help" || cmd[0] == "-h") {
    writeOut(CliUsage());
    return {};
  }
  if (cmd[0] == "help") return RunHelp(after(cmd, 1));
  if (cmd[0] == "version" || cmd[0] == "--version" || cmd[0] == "-v") {
    writeOut(VersionText());
    return {};
  }
  // Every command goes on only with a home that can be one; a help request
  // reads none.
  if (!CommandIsHelpInvocation(cmd)) {
    if (base::Error err = CheckInvocationHome(cmd, sel.Home)) {
      restoreSelectorEnv();
      return err;
    }
  }
  if (cmd[0] == "doctor") {
    auto options = ParseDoctorOptions(after(cmd, 1));
    if (!options) return options.error();
    if (options->Only == "codex") return RunDoctorWithOptions(*options);
  }

  if (CommandIsHelpInvocation(cmd) || accountFreeCommand(cmd, sel)) return dispatch(cmd);

  auto bound = BindInvocationAccount(cmd, sel, restoreSelectorEnv);
  if (!bound) return bound.error();
  if (!bound->Bound) return dispatch(cmd);
  // The account's home, however it was chosen (a saved account's home
  // included), is checked as a named one is before anything works on it.
  if (base::Error err = CheckBoundAccountHome(cmd, bound->Principal, sel.Home)) {
    restoreSelectorEnv();
    return err;
  }
  return runBound(cmd, bound->Principal);
}

}  // namespace

base::Error Run(std::string_view programName, const Args& args) {
  // A refusal that comes of the saved-account registry names the file and
  // its mend, whichever step met it.
  const bool registryWasPresent = AccountConfigPresent();
  return WithAccountConfigMend(runInvocation(programName, args), registryWasPresent);
}

int Main(int argc, char** argv) {
  // Sign-out drains native Codex admission through the command side's drain.
  InstallCodexListenLifecycleDrainHooks();
  // The agent sync jobs stop and refresh principal runtimes through the
  // Docker controller's stop.
  InstallPrincipalRuntimeStopHooks();
  // The health checks and uninstall reach the service installation through
  // the bus's service seams.
  InstallServiceSeams();
  // Sign-out stops an account's sessions the way uninstall does.
  InstallUninstallStepHooks();
  InstallFerlinsTeamHooks();
  InstallAgentEnrollmentCleanupHooks();
  // Service commands of a home the supervisor owns go to the supervisor.
  InstallSupervisedServiceHooks();
  InstallBusInstallHooks();
  // Every command's --home, as its own parser read it, is checked before the
  // command acts on it.
  base::FlagSetParsed.Swap([](const base::FlagSet& fs) { return CheckParsedCommandHome(fs); });
  std::string_view program = argc > 0 && argv[0] != nullptr ? std::string_view(argv[0]) : std::string_view("pellmor");
  Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ExitStatus status = ExitForError(Run(program, args));
  std::fflush(stdout);
  if (!status.Message.empty()) {
    // An error often carries a text the service or a peer gave (a refusal,
    // a name, a path): it reaches the terminal visibly escaped.
    const std::string message = base::VisibleLines(status.Message);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
  }
  return status.Code;
}

}  // namespace pellmor::cmd
