/*
 * Chooses, before an account's command runs, between the present process and the account's slot
 * binary, and replaces the process when the slot is to run it. The pointer and journal kept under
 * the account's home name the target, and environment variables carry the choice to the next
 * process. That process recognises itself by identity and executable, and gets an invocation
 * instead of another re-exec. The invocation is turned into a completion that confirms the slot
 * when the command ends. Code after a re-exec runs when the replacement failed: ordinary commands
 * then continue here, while management commands and the version gate report an error.
 */
#include "cmd/pellmor/runtime_slot/dispatch.h"

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/runtime_slot/recovery.h"
#include "cmd/pellmor/runtime_slot/update.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/stop_signals.h"
#include "internal/base/visible_text.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/service/trusted_npm.h"
#include "internal/pellmorbus/service/version_policy.h"
#include "internal/pellmorbus/session/trusted_executable.h"

extern char** environ;

namespace pellmor::cmd {

namespace {

std::string slotEnv(std::string_view name) { return base::Getenv(name); }

std::string slotEnvTrimmed(std::string_view name) { return std::string(base::TrimSpace(base::Getenv(name))); }

// A relative path is joined to the current working directory, so the answer holds only as long as
// the process has not changed directory since it was started.
base::Result<std::string> slotRunningExecutable() {
  BASE_ASSIGN_OR_RETURN(std::string self, pellmorbus::SelfExecutablePath());
  if (!self.starts_with('/')) {
    BASE_ASSIGN_OR_RETURN(std::string wd, pellmorbus::Getwd());
    self = base::filepath::Join(wd, self);
  }
  return base::filepath::Clean(self);
}

// The process's command line (from /proc/self/cmdline).
std::vector<std::string> slotProcCmdline() {
  std::string data = [] {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }();
  // Each argument ends in a NUL byte, so "pellmor\0run\0" gives two entries and an empty argument
  // is kept as an empty string. An unreadable file gives an empty list.
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      args.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// Prints the message itself and returns an exit error with an empty text, so the caller has the
// code 1 but no second message to print. Stdout is flushed first to keep earlier output ahead of
// the message.
base::Error slotExitError(const std::string& message) {
  if (!message.empty()) {
    std::fflush(stdout);
    // The message may carry npm's or the registry's words.
    std::fprintf(stderr, "%s\n", base::VisibleLines(message).c_str());
  }
  return NewCliExitError(1, "");
}

}  // namespace

base::Seam<base::Error(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&)>
    runtimeSlotReexec([](const std::string& binary, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) { return pellmorbus::reexecPellmor(binary, args, env); });
base::Seam<std::vector<std::string>()> runtimeSlotProcessArgs(slotProcCmdline);
base::Seam<std::vector<std::string>()> runtimeSlotProcessEnv([] {
  std::vector<std::string> env;
  // The list is a copy: values added for a re-exec reach the next process and leave this one's
  // environment as it is.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
});
base::Seam<std::string()> runtimeSlotProgramVersion([] { return std::string(base::TrimSpace(VersionText())); });

// The answer decides when a slot is confirmed: at the end of a short command, or after a delay for
// a long one. For example {"bus", "run"} is long-lived, while {"messages", "wait"} is so only with
// the rewake flag.
bool runtimeSlotLongLivedCommand(const Args& args) {
  if (args.empty()) return false;
  if (HasRootRuntimeFlag(args)) return true;
  const std::string& first = args[0];
  if (first == "mcp" || first == "run" || first == "listen" || first == "session-exec" || first == "__runtime-tail") {
    return true;
  }
  if (args.size() >= 2 && (first == "bus" || first == "daemon") && (args[1] == "run" || args[1] == "start")) return true;
  if (args.size() >= 2 && first == "messages" && args[1] == "wait") {
    return CommandHasFlag(Args(args.begin() + 2, args.end()), "rewake");
  }
  return false;
}

// Compares the files and not the path texts, so two paths that lead to one file match. If either
// cannot be examined the answer is false.
bool sameRuntimeSlotFile(const std::string& a, const std::string& b) {
  auto sa = base::StatPath(a), sb = base::StatPath(b);
  return sa && sb && sa->SameFile(*sb);
}

bool runtimeSlotCurrentExecutableMatches(std::string_view home, const runtimeSlotPointer& p) {
  auto bin = runtimeSlotBinaryPath(home, p.Version);
  auto self = slotRunningExecutable();
  return bin && self && sameRuntimeSlotFile(*bin, *self);
}

// The inherited launcher wins over the running executable, because in a slot process the running
// executable is the slot binary. Without the variable this process is taken to be the launcher
// itself.
base::Result<std::string> runtimeSlotLauncherPath() {
  std::string launcher = slotEnvTrimmed(kRuntimeSlotLauncherEnv);
  if (!launcher.empty()) {
    if (!launcher.starts_with('/')) return std::unexpected(base::Error::New("runtime slot launcher path is not absolute"));
  } else {
    BASE_ASSIGN_OR_RETURN(launcher, slotRunningExecutable());
  }
  // Cleaning comes before validation so that the path checked is exactly the path returned.
  launcher = base::filepath::Clean(launcher);
  BASE_RETURN_IF_ERROR(pellmorbus::ValidateTrustedExecutablePath(launcher, "runtime slot launcher"));
  return launcher;
}

base::Error ensureRuntimeSlotManagementLauncher(const Args&) {
  // No re-exec mark means that this process was not reached through a slot, so management may run
  // here.
  if (slotEnvTrimmed(kRuntimeSlotReexecEnv).empty()) return {};
  const std::string launcher = slotEnvTrimmed(kRuntimeSlotLauncherEnv);
  if (launcher.empty()) return base::Error::New("runtime slot management must be run from the stable launcher");
  BASE_RETURN_IF_ERROR(pellmorbus::ValidateTrustedExecutablePath(launcher, "runtime slot launcher"));
  // This check ends the chain: the launcher inherits the mark too, and without the comparison it
  // would re-execute into itself again and again.
  if (auto self = slotRunningExecutable(); self && sameRuntimeSlotFile(*self, launcher)) return {};
  auto env = pellmorbus::envWithValue(runtimeSlotProcessEnv(), kRuntimeSlotAttemptEnv, "");
  return runtimeSlotReexec(launcher, runtimeSlotProcessArgs(), env);
}

// Used when no pointer can be followed: a process that carries a slot mark but is not the launcher
// hands the command back to it. When the launcher is absent or fails validation, the command
// simply stays here.
void fallThroughMismatchedRuntimeSlotGuard() {
  if (slotEnvTrimmed(kRuntimeSlotReexecEnv).empty()) return;
  const std::string launcher = slotEnvTrimmed(kRuntimeSlotLauncherEnv);
  if (launcher.empty() || pellmorbus::ValidateTrustedExecutablePath(launcher, "runtime slot launcher")) return;
  if (auto self = slotRunningExecutable(); self && sameRuntimeSlotFile(*self, launcher)) return;
  // Both the mark and the attempt are blanked, so the launcher leaves this guard at its first line
  // instead of repeating it.
  auto env = pellmorbus::envWithValue(runtimeSlotProcessEnv(), kRuntimeSlotReexecEnv, "");
  env = pellmorbus::envWithValue(env, kRuntimeSlotAttemptEnv, "");
  recordRuntimeSlotDispatchFailure(runtimeSlotReexec(launcher, runtimeSlotProcessArgs(), env));
}

// An empty optional tells the caller to run the command in this process; a value means that the
// process is already the slot. Errors come from the management branch alone, since other failures
// are recorded and the command goes on.
base::Result<std::optional<runtimeSlotInvocation>> maybeDispatchRuntimeSlot(const Principal& account,
                                                                           const Args& args) {
  // Tested before the development check, so a development build running as a slot also sends
  // management commands back to the launcher.
  if (args.size() >= 2 && args[0] == "runtime" && args[1] == "slot") {
    BASE_RETURN_IF_ERROR(ensureRuntimeSlotManagementLauncher(args));
    return std::nullopt;
  }
  // These exits come before the slot files are touched. Only the exact value "1" counts as
  // supervised; "true" is dispatched as usual.
  if (runtimeSlotProgramVersion() == "dev" || slotEnv("PELLMOR_IO_SUPERVISED") == "1") return std::nullopt;
  const std::string home(base::TrimSpace(account.Home));
  if (home.empty()) return std::nullopt;
  discardUnpublishedRuntimeSlotJournal(home);
  auto [pointer, valid] = readRuntimeSlotPointer(home);
  if (!valid) {
    auto [recovered, rolled] = runtimeSlotRecoverInvalidPendingPointer(home);
    // A rollback that leaves no version has no slot to run, so it is treated like a failed
    // recovery.
    if (!rolled || recovered.Version.empty()) {
      fallThroughMismatchedRuntimeSlotGuard();
      return std::nullopt;
    }
    pointer = recovered;
  }
  std::string identity = runtimeSlotIdentity(home, pointer);
  // The mark alone is not enough, because child processes inherit it even when they run another
  // executable. Returning here also keeps the slot process from judging its own launch for
  // rollback or starting a new attempt.
  if (slotEnv(kRuntimeSlotReexecEnv) == identity && runtimeSlotCurrentExecutableMatches(home, pointer)) {
    return runtimeSlotInvocation{account, pointer, runtimeSlotLongLivedCommand(args)};
  }
  auto [use, rolled] = runtimeSlotRollbackIfNeeded(home, pointer);
  if (rolled) {
    if (use.Version.empty()) return std::nullopt;
    pointer = use;
    // The pointer has changed, so the identity must be computed again; the old one would not match
    // in the process about to start.
    identity = runtimeSlotIdentity(home, pointer);
  }
  std::string attempt;
  // Read after the rollback step, so that the attempt is tied to the pointer finally chosen. A
  // pointer that is not the journal's target keeps an empty attempt.
  auto [journal, journalValid] = readRuntimeSlotJournal(home);
  if (journalValid && runtimeSlotPointerIsJournalTarget(pointer, journal)) {
    auto [id, err] = newRuntimeSlotAttemptForTarget(home, pointer.SHA256);
    if (err) {
      recordRuntimeSlotDispatchFailure(err);
      return std::nullopt;
    }
    attempt = id;
  }
  auto bin = validateRuntimeSlotPointer(home, pointer, true);
  if (!bin) {
    recordRuntimeSlotDispatchFailure(bin.error());
    return std::nullopt;
  }
  auto launcher = runtimeSlotLauncherPath();
  if (!launcher) {
    recordRuntimeSlotDispatchFailure(launcher.error());
    return std::nullopt;
  }
  // The three variables are set even when the attempt is empty, which replaces values inherited
  // from an earlier process.
  auto env = pellmorbus::envWithValue(runtimeSlotProcessEnv(), kRuntimeSlotReexecEnv, identity);
  env = pellmorbus::envWithValue(env, kRuntimeSlotLauncherEnv, *launcher);
  env = pellmorbus::envWithValue(env, kRuntimeSlotAttemptEnv, attempt);
  recordRuntimeSlotDispatchFailure(runtimeSlotReexec(*bin, runtimeSlotProcessArgs(), env));
  return std::nullopt;
}

RuntimeSlotCompletion armRuntimeSlotCompletion(const std::optional<runtimeSlotInvocation>& invocation) {
  // A completion that does nothing lets the caller invoke the result without asking whether a slot
  // was used.
  if (!invocation) return [](const base::Error&) {};
  const std::string home = invocation->Account.Home;
  const runtimeSlotPointer pointer = invocation->Pointer;
  if (!invocation->LongLived) {
    return [home, pointer](const base::Error&) { confirmRuntimeSlot(home, pointer); };
  }
  // A long-lived command confirms once it has lived the survival delay.
  struct timerState {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::thread thread;
  };
  auto state = std::make_shared<timerState>();
  const auto delay = runtimeSlotSurvivalDelay();
  state->thread = std::thread([state, home, pointer, delay] {
    {
      std::unique_lock lock(state->mu);
      // True means that the command ended first, and the confirmation is left to the completion.
      // The predicate also covers a stop set before the wait began and spurious wakeups.
      if (state->cv.wait_for(lock, delay, [&] { return state->stopped; })) return;
    }
    confirmRuntimeSlot(home, pointer);
  });
  return [state, home, pointer](const base::Error&) {
    {
      std::lock_guard lock(state->mu);
      state->stopped = true;
    }
    state->cv.notify_all();
    // The lock is released before joining because the thread needs the mutex to leave its wait.
    // Confirming after the join keeps the two confirmations from overlapping: with a 10 s delay, a
    // command of 3 s is confirmed here alone, one of 60 s by the timer and again here.
    if (state->thread.joinable()) state->thread.join();
    confirmRuntimeSlot(home, pointer);
  };
}

base::Result<RuntimeSlotCompletion> DispatchRuntimeSlotForCommand(const Principal& account, const Args& args) {
  BASE_ASSIGN_OR_RETURN(std::optional<runtimeSlotInvocation> invocation, maybeDispatchRuntimeSlot(account, args));
  return armRuntimeSlotCompletion(invocation);
}

bool runtimeSlotVersionGateApplies(const Principal& account) {
  const std::string home = base::filepath::Clean(account.Home);
  if (readRuntimeSlotPointer(home).second) return true;
  // Without a valid pointer, an inherited mark for this home still counts. The colon closes the
  // path: "/h/a" accepts "/h/a:x" but not "/h/ab:x".
  return std::string(base::TrimSpace(slotEnv(kRuntimeSlotReexecEnv))).starts_with(home + ":");
}

base::Error fallThroughRuntimeSlotToLauncher(const Principal& account) {
  const std::string launcher = slotEnvTrimmed(kRuntimeSlotLauncherEnv);
  // With no launcher to return to, the empty error lets the caller carry on in this process.
  if (launcher.empty()) return {};
  if (base::Error err = pellmorbus::ValidateTrustedExecutablePath(launcher, "runtime slot launcher")) {
    return slotExitError("could not fall through to the stable launcher: " + err.Message());
  }
  auto [pointer, valid] = readRuntimeSlotPointer(account.Home);
  const std::string identity = valid ? runtimeSlotIdentity(account.Home, pointer) : slotEnv(kRuntimeSlotReexecEnv);
  auto env = pellmorbus::envWithValue(runtimeSlotProcessEnv(), kRuntimeSlotReexecEnv, identity);
  env = pellmorbus::envWithValue(env, kRuntimeSlotAttemptEnv, "");
  env = pellmorbus::envWithValue(env, kVersionReexecEnv, "1");
  base::Error err = runtimeSlotReexec(launcher, runtimeSlotProcessArgs(), env);
  return slotExitError("could not fall through to the stable launcher: " + err.Message());
}

base::Error autoUpdateRuntimeSlotAndReexec(const Principal& account, std::string_view current,
                                           std::string_view minimum) {
  std::fflush(stdout);
  std::fprintf(stderr, "\nA required Pellmor account runtime update is available: %s \u2192 %s (or newer).\n",
               std::string(current).c_str(), base::VisibleLines(minimum).c_str());  // the service's version text
  std::fprintf(stderr, "Updating this account's runtime slot without changing the global launcher\u2026\n");
  std::fflush(stderr);
  StopSignalContext signals(base::Background());
  auto updated = updateRuntimeSlot(signals.ctx(), account, minimum, true, "npm");
  if (!updated) {
    // These two outcomes hand the command to the launcher; another update error ends it with exit
    // code 1.
    if (base::Is(updated.error(), ErrRuntimeSlotBelowMinimum) || base::Is(updated.error(), ErrRuntimeSlotRestageRefused)) {
      return fallThroughRuntimeSlotToLauncher(account);
    }
    std::fprintf(stderr, "Account runtime update failed: %s\n", base::VisibleLines(updated.error().Message()).c_str());
    return NewCliExitError(1, "");
  }
  auto bin = validateRuntimeSlotPointer(account.Home, *updated, false);
  if (!bin) return slotExitError("updated account runtime failed validation: " + bin.error().Message());
  auto launcher = runtimeSlotLauncherPath();
  if (!launcher) return slotExitError("could not preserve the stable launcher: " + launcher.error().Message());
  // Unlike the dispatcher, this path asks for an attempt id without consulting the journal, and
  // without an id it does not launch.
  auto [id, err] = newRuntimeSlotAttemptForTarget(account.Home, updated->SHA256);
  if (err) return slotExitError("could not record the runtime launch attempt: " + err.Message());
  auto env = pellmorbus::envWithValue(runtimeSlotProcessEnv(), kRuntimeSlotReexecEnv,
                                      runtimeSlotIdentity(account.Home, *updated));
  env = pellmorbus::envWithValue(env, kRuntimeSlotLauncherEnv, *launcher);
  env = pellmorbus::envWithValue(env, kRuntimeSlotAttemptEnv, id);
  env = pellmorbus::envWithValue(env, kVersionReexecEnv, "1");
  base::Error reexec = runtimeSlotReexec(*bin, runtimeSlotProcessArgs(), env);
  return slotExitError("could not continue with the updated account runtime: " + reexec.Message());
}

}  // namespace pellmor::cmd
