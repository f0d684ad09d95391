// The one way `pellmor uninstall` runs other programs (npm, Docker, the
// coding agents' own commands): the same time limits, error texts and
// replaceable runners for all of them; the other outside steps the uninstall
// takes (socket call, service removal, session killer) and four fixed hooks
// in its run, each replaceable; and the removal of the npm package.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/pellmorbus/uninstall/records.h"

namespace pellmorbus {

inline constexpr std::chrono::seconds kUninstallExternalCommandTimeout{120};
inline constexpr std::string_view kUninstallCLIPackage = "@pellmor-io/cli";

// What a runner gives back: standard output on success; standard output
// then standard error on failure, with the error.
struct uninstallProcessOutput {
  std::string Output;
  base::Error Err;
};

extern base::Seam<uninstallProcessOutput(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args)>
    runUninstallProcess;
extern base::Seam<uninstallProcessOutput(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args, const std::string& input)>
    runUninstallProcessWithInput;
extern base::Seam<uninstallProcessOutput(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args, const std::vector<std::string>& env)>
    runUninstallProcessWithEnv;
extern base::Seam<base::Result<std::string>(std::string_view name)> uninstallLookPath;

using uninstallTmuxController = std::shared_ptr<TmuxController>;
extern base::Seam<uninstallTmuxController(const std::string& program)> newUninstallTmuxController;
extern base::Seam<base::Result<SocketResponse>(const base::Context& ctx, const Paths& paths, const SocketRequest& req,
                                               std::chrono::nanoseconds timeout)>
    uninstallCallSocket;
extern base::Seam<base::Result<std::string>(std::string_view home)> uninstallBus;
extern base::Seam<base::Result<std::string>(std::string_view home)> uninstallBusPreservingShared;

// Fixed points of the run; by default they do nothing.
extern base::Seam<void(const Paths& paths)> beforeUninstallTeardownSeal;
extern base::Seam<void(const Paths& paths)> beforeUninstallHomeDetach;
extern base::Seam<base::Error(const Paths& paths)> afterUninstallDaemonRemoval;
extern base::Seam<void(const std::string& home, const std::string& detached)> beforeUninstallDetachedHomeRemoval;

// Runs program under a limit; "%s timed out after %s", "%s canceled: %w",
// "%s: %w\n%s" (with the trimmed output) or "%s: %w".
uninstallProcessOutput runUninstallCommand(const base::Context& ctx, std::chrono::nanoseconds limit,
                                           const std::string& program, const std::vector<std::string>& args);
// runUninstallCommand with 120 s as one action: "removed", or "error" /
// "warning" by failureIsError; the trimmed output in detail "output".
uninstallAction runUninstallExternalCommand(const base::Context& ctx, std::string_view name, const std::string& program,
                                            const std::vector<std::string>& args, bool failureIsError);

base::Result<std::string> resolveUninstallExecutable(std::string_view value);
// Resolved, absolute, every link resolved, validated again.
base::Result<std::string> pinUninstallExecutable(std::string_view value);

void addCLIPlanAction(uninstallResult& result, bool preserveShared, std::string_view reason,
                      const uninstallOptions& options);
uninstallAction uninstallCLIForUninstall(const base::Context& ctx, std::string_view npm);

}  // namespace pellmorbus
