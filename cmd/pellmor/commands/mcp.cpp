#include "cmd/pellmor/commands/mcp.h"

#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/protocol/profiles.h"

extern char** environ;

namespace pellmor::cmd {

base::Seam<base::Error(const pellmorbus::mcpLaunchPlan&, const std::vector<std::string>&)> RunMCPChild(
    [](const pellmorbus::mcpLaunchPlan& plan, const std::vector<std::string>& env) {
      return DefaultRunMCPChild(plan, env);
    });

namespace {

std::vector<std::string> mcpProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

bool mcpDaemonAvailable(const Paths& paths) {
  auto resp = CallSocket("health", std::nullopt, nlohmann::json::object(), std::chrono::seconds(1), paths);
  return resp && resp->OK;
}

base::Error runMCPCommand(const pellmorbus::mcpRunOptions& options) {
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(options.Home));
  pellmorbus::AgentProfilesLoad load =
      pellmorbus::LoadAgentProfilesWithAliases(base::Background(), pellmorbus::kProductionOrigin, paths);
  auto it = load.Profiles.find(options.Profile);
  if (it == load.Profiles.end()) {
    return base::Errorf("agent profile %q was not found under %s%s", options.Profile,
                        base::filepath::Join(paths.Home, pellmorbus::kAgentProfilesDirName),
                        pellmorbus::profileErrorSuffix(load.Errors, options.Profile, paths));
  }
  const pellmorbus::AgentProfile& profile = it->second;
  auto baseURL = pellmorbus::normalizeMCPBaseURL(profile.BaseURL);
  if (!baseURL) return base::Errorf("invalid base_url in profile %q: %w", profile.Handle, baseURL.error());
  if (!options.BaseURL.empty()) {
    BASE_ASSIGN_OR_RETURN(std::string flag, pellmorbus::normalizeMCPBaseURL(options.BaseURL));
    if (flag != *baseURL) {
      return base::Errorf("--base-url must match selected profile base_url %s; create or use a profile for %s instead",
                          *baseURL, flag);
    }
  }
  BASE_ASSIGN_OR_RETURN(pellmorbus::mcpLaunchPlan plan, pellmorbus::resolveMCPProgram(options));
  bool daemon = mcpDaemonAvailable(paths);
  std::vector<std::string> env = pellmorbus::mcpChildEnv(pellmorbus::mcpBaseEnv(mcpProcessEnviron()),
                                                         {{"PELLMOR_IO_MCP_LAUNCHED_BY", "pellmor-cli"},
                                                          {"PELLMOR_IO_AGENT_PROFILE", profile.Handle},
                                                          {"PELLMOR_IO_AGENT_SECRET", profile.AgentSecret},
                                                          {"PELLMOR_IO_BASE_URL", *baseURL},
                                                          {"PELLMOR_IO_HOME", paths.Home},
                                                          {"PELLMOR_IO_MCP_DAEMON_AVAILABLE", daemon ? "1" : "0"}});
  if (options.UnsafeDevHost) env = pellmorbus::mcpChildEnv(env, {{"PELLMOR_IO_UNSAFE_DEV_HOST", "1"}});
  return RunMCPChild(plan, env);
}

}  // namespace

base::Error DefaultRunMCPChild(const pellmorbus::mcpLaunchPlan& plan, const std::vector<std::string>& env) {
  base::Command cmd;
  cmd.argv.push_back(plan.Program);
  cmd.argv.insert(cmd.argv.end(), plan.Args.begin(), plan.Args.end());
  cmd.path = plan.Program;
  cmd.env = env;
  cmd.dir = plan.Dir;
  cmd.stdin_mode = base::Stdio::Inherit();
  cmd.stdout_mode = base::Stdio::Inherit();
  cmd.stderr_mode = base::Stdio::Inherit();
  // The server uses the terminal in the foreground and gets its signals
  // directly; nothing is forwarded.
  cmd.new_process_group = false;
  auto proc = base::StartCommand(base::Background(), cmd);
  if (!proc) return proc.error();
  base::CommandResult r = proc->Wait();
  if (!r.err) return {};
  if (const auto* st = base::As<base::ExitStatus>(r.err)) return NewCliExitError(st->code < 0 ? 255 : st->code, "");
  return r.err;
}

base::Error RunMCP(const Args& args) {
  if (args.empty()) return base::Error::New(std::string(pellmorbus::kMCPUsage));
  if (base::Error err; PrintedGroupHelp(args, "mcp", &err)) return err;
  if (args[0] != "run") return base::Errorf("unknown mcp command %q", args[0]);
  BASE_ASSIGN_OR_RETURN(pellmorbus::mcpRunOptions options,
                        pellmorbus::parseMCPRunArgs(Args(args.begin() + 1, args.end())));
  return runMCPCommand(options);
}

}  // namespace pellmor::cmd
