// `pellmor run`: the terminal side. Attaches the terminal to the tmux or zelk
// session that hosts a runtime, tells whether that runtime is gone, prints
// how to reach a detached runtime, and prints what a finished runtime wrote
// last.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cmd/pellmor/service/pins.h"
#include "cmd/pellmor/commands/run.h"
#include "cmd/pellmor/commands/runtime_tail.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/errors.h"
#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/patterns.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/tmux_install.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/pellmorbus/session/zelk_controller.h"
#include "internal/pellmorbus/store/transient_runtimes.h"

extern char** environ;

namespace pellmor::cmd {

namespace {

constexpr size_t kExitOutputBytes = 65536;
constexpr size_t kExitOutputLines = 80;
constexpr std::chrono::milliseconds kExitOutputPoll{25};
constexpr std::chrono::seconds kHasSessionTimeout{5};

const base::Pattern& runSessionNamePattern() {
  static const base::Pattern p = base::MustCompile("^pellmor-[a-z0-9-]{3,80}$");
  return p;
}

std::vector<std::string> runProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Runs a multiplexer client in the foreground on the terminal's streams.
base::Error runForegroundClient(const std::string& program, std::vector<std::string> args,
                                std::vector<std::string> env, bool tmux) {
  base::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::move(env);
  cmd.stdin_mode = base::Stdio::Inherit();
  cmd.stdout_mode = base::Stdio::Inherit();
  cmd.stderr_mode = base::Stdio::Inherit();
  cmd.new_process_group = false;
  base::CommandResult r = base::RunCommand(base::Background(), cmd);
  if (!r.err) return {};
  if (r.pid == 0) {
    if (tmux && (base::Is(r.err, base::ErrExecNotFound) || base::Is(r.err, base::ErrNotExist))) {
      return NewCliExitError(69, TmuxMissingMessage());
    }
    return r.err;
  }
  if (const auto* st = base::As<base::ExitStatus>(r.err)) {
    return NewCliExitError(st->code >= 0 ? st->code : 128 + st->signal, "");
  }
  return r.err;
}

base::Error defaultAttachRuntimeTmuxSession(const Paths& paths, const std::string& sessionName) {
  if (!runSessionNamePattern().FullMatch(sessionName)) return base::Error::New("invalid runtime tmux session");
  BASE_ASSIGN_OR_RETURN(std::string socket, pellmorbus::TmuxSocketNameForSession(sessionName));
  std::vector<std::string> env = runProcessEnv();
  std::string verb = "attach-session";
  if (base::LookupEnv("TMUX")) {
    if (CurrentTmuxSocketName() == socket) {
      verb = "switch-client";
    } else {
      std::erase_if(env, [](const std::string& e) { return e.starts_with("TMUX="); });
    }
  }
  return runForegroundClient(ClientTmuxBinary(paths), {"-L", socket, verb, "-t", sessionName}, std::move(env), true);
}

base::Result<bool> defaultRuntimeTmuxSessionExists(const Paths& paths, const std::string& sessionName) {
  BASE_ASSIGN_OR_RETURN(std::string socket, pellmorbus::TmuxSocketNameForSession(sessionName));
  base::Command cmd;
  cmd.argv = {ClientTmuxBinary(paths), "-L", socket, "has-session", "-t", sessionName};
  cmd.stderr_mode = base::Stdio::ToStdout();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kHasSessionTimeout);
  base::CommandResult r = base::RunCommand(ctx, cmd);
  cancel();
  if (!r.err) return true;
  if (r.pid == 0 && (base::Is(r.err, base::ErrExecNotFound) || base::Is(r.err, base::ErrNotExist))) {
    return std::unexpected(NewCliExitError(69, TmuxMissingMessage()));
  }
  if (r.exit_code > 0 && RuntimeTmuxHasSessionMissingOutput(r.stdout_data)) return false;
  return std::unexpected(base::Wrap(r.err, "tmux has-session"));
}

base::Error defaultAttachManagedRuntimeSession(const Paths& paths, const pellmorbus::SessionRecord& record) {
  if (record.Host == pellmorbus::kSessionHostZelk) return AttachRuntimeZelkSessionWithBinary("", paths, record);
  return AttachRuntimeTmuxSession(paths, record.SessionName);
}

pellmorbus::SessionRecord zelkRecordOf(const pellmorbus::TransientRuntimeRecord& runtime) {
  pellmorbus::SessionRecord record;
  record.Host = runtime.Host;
  record.SessionName = runtime.SessionName;
  record.PaneTarget = runtime.PaneTarget;
  record.Runtime = runtime.Runtime;
  return record;
}

base::Error defaultAttachTransientRuntimeSession(const Paths& paths, const pellmorbus::TransientRuntimeRecord& rt) {
  if (rt.Host == pellmorbus::kSessionHostZelk) {
    return AttachRuntimeZelkSessionWithBinary(rt.ZelkBinary, paths, zelkRecordOf(rt));
  }
  return AttachRuntimeTmuxSession(paths, rt.SessionName);
}

// A zelk session is gone once its pane no longer answers.
bool zelkSessionExited(std::string_view zelkInput, const Paths& paths, const std::string& paneTarget) {
  pellmorbus::ExecZelkController zelk(pellmorbus::ResolveConfiguredZelkBinary(RuntimeZelkResolveInput(zelkInput, paths)),
                                      paths);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kHasSessionTimeout);
  auto cmd = zelk.PaneCurrentCommand(ctx, paneTarget);
  cancel();
  return !cmd && base::Is(cmd.error(), pellmorbus::errTmuxSessionNotRunning);
}

bool tmuxSessionExited(const Paths& paths, const std::string& sessionName) {
  auto exists = RuntimeTmuxSessionExists(paths, sessionName);
  return exists && !*exists;
}

bool defaultTransientRuntimeSessionExited(const Paths& paths, const pellmorbus::TransientRuntimeRecord& rt) {
  if (rt.Host == pellmorbus::kSessionHostZelk) return zelkSessionExited(rt.ZelkBinary, paths, rt.PaneTarget);
  return tmuxSessionExited(paths, rt.SessionName);
}

std::string commandPrefix(const Paths& paths, std::string& homeOption) {
  std::string prefix = "pellmor";
  const auto& p = paths.Principal;
  if (!base::TrimSpace(p.Origin).empty() && !base::TrimSpace(p.Name).empty()) {
    prefix += " --origin " + base::ShellQuoteWord(p.Origin) + " --account " + base::ShellQuoteWord(p.Name);
    homeOption.clear();
  } else if (!base::TrimSpace(paths.Home).empty()) {
    homeOption = " --home " + base::ShellQuoteWord(paths.Home);
  }
  return prefix;
}

}  // namespace

base::Seam<base::Error(const Paths&, const pellmorbus::SessionRecord&)> AttachManagedRuntimeSession(
    defaultAttachManagedRuntimeSession);
base::Seam<base::Error(const Paths&, const pellmorbus::TransientRuntimeRecord&)> AttachTransientRuntimeSession(
    defaultAttachTransientRuntimeSession);
base::Seam<bool(const Paths&, const pellmorbus::TransientRuntimeRecord&)> TransientRuntimeSessionExited(
    defaultTransientRuntimeSessionExited);
base::Seam<base::Error(const Paths&, const std::string&)> AttachRuntimeTmuxSession(defaultAttachRuntimeTmuxSession);
base::Seam<base::Result<bool>(const Paths&, const std::string&)> RuntimeTmuxSessionExists(
    defaultRuntimeTmuxSessionExists);
// The pinned program of the home's installed service definition.
base::Seam<InstalledServiceBinary(std::string_view, const Paths&)> InstalledServiceBinaryConfig(
    [](std::string_view program, const Paths& paths) {
      pellmorbus::InstalledServiceValue v =
          program == "zelk"
              ? pellmorbus::installedServiceBinaryConfig(extractZelkPinFromPlist, extractZelkPinFromSystemd, paths)
              : pellmorbus::installedServiceBinaryConfig(extractTmuxPinFromPlist, extractTmuxPinFromSystemd, paths);
      return InstalledServiceBinary{.Path = v.Value, .Exists = v.DefinitionRead};
    });

std::string TmuxMissingMessage() { return pellmorbus::TmuxNotInstalledMessage(TmuxInstallHint()); }

bool ManagedSessionExited(const Paths& paths, const pellmorbus::SessionRecord& record) {
  if (record.Host == pellmorbus::kSessionHostZelk) return zelkSessionExited("", paths, record.PaneTarget);
  return tmuxSessionExited(paths, record.SessionName);
}

base::Error AttachRuntimeZelkSessionWithBinary(std::string_view zelkInput, const Paths& paths,
                                               const pellmorbus::SessionRecord& record) {
  if (record.Host != pellmorbus::kSessionHostZelk) return base::Error::New("runtime session is not a zelk session");
  if (!runSessionNamePattern().FullMatch(record.SessionName)) return base::Error::New("invalid runtime zelk session");
  if (record.PaneTarget.empty()) return base::Error::New("runtime zelk socket is not available");
  BASE_ASSIGN_OR_RETURN(std::string socket, pellmorbus::ZelkSocketPathForSession(record.SessionName, paths));
  if (record.PaneTarget != socket) return base::Error::New("runtime zelk socket does not match session");
  BASE_ASSIGN_OR_RETURN(std::string tokenFile, pellmorbus::ZelkTokenFileForSession(record.SessionName, paths));
  BASE_ASSIGN_OR_RETURN(std::string program,
                        pellmorbus::TrustedZelkBinaryPath(RuntimeZelkResolveInput(zelkInput, paths)));
  std::vector<std::string> env = pellmorbus::detail::safeProcessEnv(runProcessEnv());
  env.push_back("ZELK_TOKEN_FILE=" + tokenFile);
  return runForegroundClient(program, {"attach", "-S", socket}, std::move(env), false);
}

std::string ClientTmuxBinary(const Paths& paths) {
  std::string pinned(base::TrimSpace(base::Getenv("PELLMOR_IO_TMUX_BIN")));
  if (!pinned.empty()) return pinned;
  InstalledServiceBinary installed = InstalledServiceBinaryConfig("tmux", paths);
  if (installed.Exists) {
    auto resolved = pellmorbus::ResolveDaemonTmuxBinary(installed.Path.empty() ? "tmux" : installed.Path);
    if (resolved) return *resolved;
  }
  return "tmux";
}

std::string CurrentTmuxSocketName() {
  std::string tmux = base::Getenv("TMUX");
  if (tmux.empty()) return "";
  std::string first = tmux.substr(0, tmux.find(','));
  if (first.empty()) return "";
  return base::filepath::Base(first);
}

bool RuntimeTmuxHasSessionMissingOutput(std::string_view output) {
  std::string lower = base::ToLowerASCII(output);
  for (std::string_view phrase : {"can't find session", "can't find pane", "can't find window", "no server running",
                                  "no such file or directory"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string RuntimeZelkResolveInput(std::string_view input, const Paths& paths) {
  std::string trimmed(base::TrimSpace(input));
  if (!trimmed.empty()) return trimmed;
  InstalledServiceBinary installed = InstalledServiceBinaryConfig("zelk", paths);
  if (!installed.Exists) return "";
  return installed.Path.empty() ? "zelk" : installed.Path;
}

std::string DetachedRuntimeNotice(std::string_view sessionName, std::string_view runID, const Paths& paths,
                                  const RuntimeRunOptions& options) {
  std::string profile = options.Profile.empty() ? options.Bot : options.Profile;
  std::string runtime = options.Runtime.empty() ? "runtime" : options.Runtime;
  std::string homeOption;
  std::string prefix = commandPrefix(paths, homeOption);
  std::string origin(base::TrimSpace(paths.Principal.Origin));
  while (origin.ends_with('/')) origin.pop_back();
  std::string address = origin.empty() ? "<selected-origin>/llms/notifications.txt" : origin + "/llms/notifications.txt";
  std::string qRuntime = base::ShellQuoteWord(runtime);
  std::string qProfile = base::ShellQuoteWord(profile);
  std::string out;
  out += base::Sprintf("Started %s runtime for @%s detached (tmux session %q).\n", runtime, profile, sessionName);
  out += "The runtime route is armed, but @mention delivery is not verified yet.\n";
  out += base::Sprintf(
      "Send a fresh @mention and verify this exact runtime receives, reads/responds, and settles it end to end: %s\n",
      address);
  out += base::Sprintf("Attach from a terminal:  %s run%s --runtime %s --profile %s\n", prefix, homeOption, qRuntime,
                       qProfile);
  out += base::Sprintf("Status:                  %s runtime status%s --profile %s\n", prefix, homeOption, qProfile);
  if (!runID.empty()) {
    out += base::Sprintf("Stop:                    %s runtime stop%s --profile %s %s\n", prefix, homeOption, qProfile,
                         base::ShellQuoteWord(runID));
  }
  return out;
}

void PrintDetachedRuntimeNotice(std::string_view sessionName, std::string_view runID, const Paths& paths,
                                const RuntimeRunOptions& options) {
  std::string text = DetachedRuntimeNotice(sessionName, runID, paths, options);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> ReadRuntimeExitOutputTail(const std::string& path, size_t limit) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::string();
  }
  auto st = base::Fstat(fd.get());
  if (!st || !st->IsRegular()) return std::string();
  int64_t size = st->size;
  int64_t start = size > static_cast<int64_t>(limit) ? size - static_cast<int64_t>(limit) : 0;
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return std::string();
  auto data = base::ReadAll(fd.get(), limit);
  if (!data) return std::string();
  std::string text = std::move(*data);
  if (start > 0) {
    auto lf = text.find('\n');
    if (lf != std::string::npos && lf + 1 < text.size()) text.erase(0, lf + 1);
  }
  return text;
}

std::string LastRuntimeOutputLines(std::string_view text) {
  // Pieces end after each line feed; an empty piece after a final one
  // counts as a piece of its own.
  size_t pieces = 1;
  for (char c : text) pieces += c == '\n';
  if (pieces <= kExitOutputLines) return std::string(text);
  size_t skip = pieces - kExitOutputLines;
  size_t pos = 0;
  for (size_t i = 0; i < skip; ++i) pos = text.find('\n', pos) + 1;
  return std::string(text.substr(pos));
}

base::Seam<std::chrono::nanoseconds()> runtimeExitOutputWait([] {
  return std::chrono::nanoseconds(std::chrono::seconds(10));
});

void PrintRuntimeExitOutput(const std::string& logPath) {
  if (logPath.empty()) return;
  // The tail helper may still be copying what the pane wrote last: read
  // until it has marked the log done (or the wait for a helper that died
  // has passed), keeping the last read that found the file. The log is
  // removed only then, so no late rewrite brings it back.
  std::optional<std::string> tail;
  const auto began = std::chrono::steady_clock::now();
  const auto wait = runtimeExitOutputWait();
  for (;;) {
    auto st = base::Lstat(logPath);
    const bool done = st && st->IsRegular() && st->Perm() == kRuntimeTailDoneMode;
    if (auto read = ReadRuntimeExitOutputTail(logPath, kExitOutputBytes)) tail = std::move(read);
    if (done || std::chrono::steady_clock::now() - began >= wait) break;
    base::Sleep(kExitOutputPoll);
  }
  ::unlink(logPath.c_str());
  if (!tail) return;
  std::string text = LastRuntimeOutputLines(*tail);
  if (text.empty()) return;
  if (!text.starts_with('\n')) text.insert(0, "\n");
  if (!text.ends_with('\n')) text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace pellmor::cmd
