#include "internal/pellmorbus/uninstall/external.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "internal/pellmorbus/service/trusted_npm.h"
#include "internal/pellmorbus/session/tmux.h"

namespace pellmorbus {
namespace {

namespace fp = base::filepath;

constexpr std::chrono::seconds kUninstallOutputWait{5};

uninstallProcessOutput uninstallRun(const base::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args, std::optional<std::string> input,
                                    std::optional<std::vector<std::string>> env) {
  base::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::move(env);
  cmd.stdin_data = std::move(input);
  // The whole group is killed when the context ends (npm's scripts with
  // it); its output is awaited a little longer.
  cmd.cancel_signal = SIGKILL;
  cmd.kill_grace = std::chrono::nanoseconds::zero();
  cmd.wait_delay = kUninstallOutputWait;
  base::CommandResult r = base::RunCommand(ctx, cmd);
  if (!r.err) return {.Output = std::move(r.stdout_data)};
  return {.Output = r.stdout_data + r.stderr_data, .Err = r.err};
}

std::string uninstallCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string out = program;
  for (const auto& a : args) out += " " + a;
  return out;
}

std::vector<std::string> uninstallNPMArgs() { return {"uninstall", "-g", std::string(kUninstallCLIPackage)}; }

}  // namespace

base::Seam<uninstallProcessOutput(const base::Context&, const std::string&, const std::vector<std::string>&)>
    runUninstallProcess([](const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
      return uninstallRun(ctx, program, args, std::nullopt, std::nullopt);
    });
base::Seam<uninstallProcessOutput(const base::Context&, const std::string&, const std::vector<std::string>&,
                                  const std::string&)>
    runUninstallProcessWithInput([](const base::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args, const std::string& input) {
      return uninstallRun(ctx, program, args, input, std::nullopt);
    });
base::Seam<uninstallProcessOutput(const base::Context&, const std::string&, const std::vector<std::string>&,
                                  const std::vector<std::string>&)>
    runUninstallProcessWithEnv([](const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args, const std::vector<std::string>& env) {
      return uninstallRun(ctx, program, args, std::nullopt, env);
    });
base::Seam<base::Result<std::string>(std::string_view)> uninstallLookPath(
    [](std::string_view name) { return base::LookPath(name); });
base::Seam<uninstallTmuxController(const std::string&)> newUninstallTmuxController(
    [](const std::string& program) -> uninstallTmuxController { return std::make_shared<ExecTmuxController>(program); });
base::Seam<base::Result<SocketResponse>(const base::Context&, const Paths&, const SocketRequest&, std::chrono::nanoseconds)>
    uninstallCallSocket([](const base::Context& ctx, const Paths& paths, const SocketRequest& req,
                           std::chrono::nanoseconds timeout) { return CallSocket(ctx, paths, req, timeout); });
base::Seam<base::Result<std::string>(std::string_view)> uninstallBus(
    [](std::string_view home) { return busUninstall(home); });
base::Seam<base::Result<std::string>(std::string_view)> uninstallBusPreservingShared(
    [](std::string_view home) { return busUninstallPreservingShared(home); });

base::Seam<void(const Paths&)> beforeUninstallTeardownSeal([](const Paths&) {});
base::Seam<void(const Paths&)> beforeUninstallHomeDetach([](const Paths&) {});
base::Seam<base::Error(const Paths&)> afterUninstallDaemonRemoval([](const Paths&) { return base::Error(); });
base::Seam<void(const std::string&, const std::string&)> beforeUninstallDetachedHomeRemoval(
    [](const std::string&, const std::string&) {});

uninstallProcessOutput runUninstallCommand(const base::Context& ctx, std::chrono::nanoseconds limit,
                                           const std::string& program, const std::vector<std::string>& args) {
  base::CancelContext timed = base::WithTimeout(ctx, limit);
  uninstallProcessOutput out = runUninstallProcess(timed.ctx, program, args);
  const std::string line = uninstallCommandLine(program, args);
  base::Error ended = timed.ctx.Err();
  timed.cancel();
  if (ended) {
    if (base::Is(ended, base::ErrContextDeadlineExceeded)) {
      return {.Err = base::Errorf("%s timed out after %s", line, base::FormatDuration(limit))};
    }
    return {.Err = base::Errorf("%s canceled: %w", line, ended)};
  }
  if (out.Err) {
    std::string trimmed(base::TrimSpace(out.Output));
    if (!trimmed.empty()) {
      return {.Output = std::move(out.Output), .Err = base::Errorf("%s: %w\n%s", line, out.Err, trimmed)};
    }
    return {.Output = std::move(out.Output), .Err = base::Errorf("%s: %w", line, out.Err)};
  }
  return out;
}

uninstallAction runUninstallExternalCommand(const base::Context& ctx, std::string_view name, const std::string& program,
                                            const std::vector<std::string>& args, bool failureIsError) {
  uninstallProcessOutput out = runUninstallCommand(ctx, kUninstallExternalCommandTimeout, program, args);
  uninstallAction a{.Name = std::string(name)};
  a.Args.push_back(program);
  a.Args.insert(a.Args.end(), args.begin(), args.end());
  std::string trimmed(base::TrimSpace(out.Output));
  if (!trimmed.empty()) a.SetDetail("output", trimmed);
  if (!out.Err) {
    a.Status = std::string(kUninstallRemoved);
    return a;
  }
  a.Error = out.Err.Message();
  a.Status = std::string(failureIsError ? kUninstallError : kUninstallWarning);
  return a;
}

base::Result<std::string> resolveUninstallExecutable(std::string_view value) {
  std::string v(base::TrimSpace(value));
  if (v.empty()) return std::unexpected(base::Error::New("executable path cannot be empty"));
  if (v.find('/') != std::string::npos) {
    if (!fp::IsAbs(v)) {
      BASE_ASSIGN_OR_RETURN(std::string wd, Getwd());
      v = fp::Join(wd, v);
    }
    v = fp::Clean(v);
    BASE_RETURN_IF_ERROR(validateUpgradeExecutable(v, "executable"));
    return v;
  }
  auto found = uninstallLookPath(v);
  if (!found) return std::unexpected(base::Errorf("%s not found on PATH: %w", v, found.error()));
  return *found;
}

base::Result<std::string> pinUninstallExecutable(std::string_view value) {
  BASE_ASSIGN_OR_RETURN(std::string path, resolveUninstallExecutable(value));
  if (!fp::IsAbs(path)) {
    BASE_ASSIGN_OR_RETURN(std::string wd, Getwd());
    path = fp::Join(wd, path);
  }
  auto real = base::Realpath(path);
  if (!real) return std::unexpected(base::Errorf("resolve physical executable %s: %w", path, real.error()));
  std::string physical = fp::Clean(*real);
  BASE_RETURN_IF_ERROR(validateUpgradeExecutable(physical, "executable"));
  return physical;
}

void addCLIPlanAction(uninstallResult& result, bool preserveShared, std::string_view reason,
                      const uninstallOptions& options) {
  uninstallAction a{.Name = "uninstall_cli"};
  if (options.SkipCLI) {
    a.Status = std::string(kUninstallSkipped);
    a.Message = "--skip-cli set";
  } else if (preserveShared) {
    a.Status = std::string(kUninstallSkipped);
    a.Message = "shared machine-wide CLI preserved: " + std::string(reason);
  } else {
    a.Status = std::string(kUninstallPlanned);
    a.Args = {options.NPM};
    for (auto& arg : uninstallNPMArgs()) a.Args.push_back(arg);
  }
  appendUninstallAction(result, std::move(a));
}

uninstallAction uninstallCLIForUninstall(const base::Context& ctx, std::string_view npm) {
  auto resolved = resolveUninstallExecutable(npm);
  if (!resolved) {
    uninstallAction a{.Name = "uninstall_cli", .Status = std::string(kUninstallError)};
    a.Args = {std::string(npm)};
    for (auto& arg : uninstallNPMArgs()) a.Args.push_back(arg);
    a.Error = resolved.error().Message();
    return a;
  }
  return runUninstallExternalCommand(ctx, "uninstall_cli", *resolved, uninstallNPMArgs(), true);
}

}  // namespace pellmorbus
