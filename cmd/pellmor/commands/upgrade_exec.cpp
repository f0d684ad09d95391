/*
 * Runs one program under a time limit and turns the outcome into trimmed standard output or an
 * error; the environment builder only forwards to pellmorbus.
 */
#include "cmd/pellmor/commands/upgrade_exec.h"

#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/service/trusted_npm.h"

namespace pellmor::cmd {

std::vector<std::string> upgradeMinimalExecEnv(const std::vector<std::string>& pathFirst) {
  return pellmorbus::upgradeMinimalExecEnv(pathFirst);
}

base::Result<std::string> runUpgradeOutputStringWithEnv(const base::Context& ctx, std::chrono::nanoseconds limit,
                                                        const std::vector<std::string>& env,
                                                        const std::string& program,
                                                        const std::vector<std::string>& args) {
  auto [runCtx, cancel] = base::WithTimeout(ctx, limit);
  base::Command cmd;
  // The program is also argv[0], so args must hold only the arguments after it.
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.path = program;
  cmd.env = env;
  cmd.stdout_mode = base::Stdio::Capture();
  cmd.stderr_mode = base::Stdio::Capture();
  // At most 1 MiB of standard output and 64 KiB of standard error are allowed for.
  cmd.stdout_limit = 1 << 20;
  cmd.stderr_limit = 64 << 10;
  cmd.wait_delay = std::chrono::seconds(2);
  base::CommandResult r = base::RunCommand(runCtx, cmd);
  cancel();
  if (r.err) {
    std::string_view detail = base::TrimSpace(r.stderr_data);
    // %w keeps the original error in the chain, so base::Is still recognizes it behind the added
    // text.
    if (!detail.empty()) return std::unexpected(base::Errorf("%w: %s", r.err, detail));
    return std::unexpected(r.err);
  }
  return std::string(base::TrimSpace(r.stdout_data));
}

}  // namespace pellmor::cmd
