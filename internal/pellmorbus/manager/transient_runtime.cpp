// The record-derived names, files and texts of a transient runtime (the
// launch line and command resolution are in transient_launch.cpp).
#include "internal/pellmorbus/manager/transient_runtime.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/manager/runtime_command_names.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/session/runtime_command.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/startup_prompt.h"
#include "internal/pellmorbus/session/trusted_executable.h"

namespace pellmorbus::detail {

using base::Error;
using base::Result;

namespace {

// The bot of a profile-only target: the handle's last label when it is a
// bot name, else "agent".
std::string profileOnlyBotName(std::string_view profile) {
  size_t dot = profile.rfind('.');
  std::string_view last = dot == std::string_view::npos ? profile : profile.substr(dot + 1);
  return isBotNameText(last) ? std::string(last) : "agent";
}

}  // namespace

Result<std::string> ensurePellmorCommandShim(const std::string& programPath, const Paths& paths) {
  // 2.
  BASE_ASSIGN_OR_RETURN(std::string program, ResolveTrustedExecutable(programPath, "pellmor binary"));
  // 3.
  if (paths.Bus.empty()) return std::unexpected(Error::New("pellmor bus path is not configured"));
  // 4.
  const std::string dir = base::filepath::Join(paths.Bus, "bin");
  BASE_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  BASE_RETURN_IF_ERROR(base::Chmod(dir, 0700));
  BASE_RETURN_IF_ERROR(validateTrustedSearchPathDir(dir, "pellmor command directory"));
  // 5.
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
  const std::string temp = base::filepath::Join(dir, fmt::format(".pellmor-{}-{}.tmp", base::Getpid(), nanos));
  int rc;
  do {
    rc = ::symlink(program.c_str(), temp.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(base::LinkError("symlink", program, temp, errno));
  // 6. A rename, never unlink and link: a runtime starting meanwhile always
  // finds a whole link.
  const std::string shim = base::filepath::Join(dir, "pellmor");
  if (Error err = base::Rename(temp, shim)) {
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  // 7.
  if (auto checked = ResolveTrustedExecutable(shim, "pellmor command shim"); !checked) {
    return std::unexpected(checked.error());
  }
  return shim;
}

Result<std::string> prepareTransientRuntimePellmorCommand(const std::function<Result<std::string>()>& executablePath,
                                                          const Paths& paths) {
  std::string program;
  if (executablePath) {
    BASE_ASSIGN_OR_RETURN(program, executablePath());
  } else {
    BASE_ASSIGN_OR_RETURN(std::string self, base::Readlink("/proc/self/exe"));
    BASE_ASSIGN_OR_RETURN(self, presentSelfExecutable(std::move(self), paths));
    BASE_ASSIGN_OR_RETURN(program, expandHome(self));
  }
  return ensurePellmorCommandShim(program, paths);
}

Result<std::string> transientRuntimeSessionName(std::string_view profile, std::string_view runID) {
  const Patterns& p = BusPatterns();
  if (!p.profileHandlePattern.FullMatch(profile) || !p.sessionIDPattern.FullMatch(runID)) {
    return std::unexpected(Error::New("invalid runtime session selector"));
  }
  std::string digest = base::SHA256Hex(std::string(profile) + ":" + std::string(runID));
  std::string name = "pellmor-run-" + profileOnlyBotName(profile) + "-" + digest.substr(0, 12);
  BASE_RETURN_IF_ERROR(validateTmuxSessionName(name));
  return name;
}

Result<std::string> transientRuntimeOutputLogPath(std::string_view id, const Paths& paths) {
  if (paths.Bus.empty() || !BusPatterns().sessionIDPattern.FullMatch(id)) {
    return std::unexpected(Error::New("invalid runtime output log path"));
  }
  const std::string dir = base::filepath::Join(paths.Bus, "runtime-logs");
  BASE_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  BASE_RETURN_IF_ERROR(base::Chmod(dir, 0700));
  return base::filepath::Join(dir, std::string(id) + ".log");
}

std::string transientRuntimeOutputPipeCommand(std::string_view logPath, std::string_view pellmorCommandPath) {
  if (logPath.empty()) return "";
  std::string_view command = pellmorCommandPath.empty() ? std::string_view("pellmor") : pellmorCommandPath;
  return fmt::format("{} __runtime-tail --log {} --bytes {}", base::ShellQuote(command),
                     base::ShellQuote(logPath), kTransientOutputTailBytes);
}

bool transientRuntimeIsClaude(const TransientRuntimeRecord& r) {
  auto isClaude = [](std::string_view path) {
    return !path.empty() && base::filepath::Base(path) == kRuntimeClaude;
  };
  return isClaude(r.Runtime) || (!r.RuntimeCommand.empty() && isClaude(r.RuntimeCommand[0])) ||
         isClaude(r.RuntimeCommandPath) || isClaude(r.RuntimePath);
}

std::set<std::string> expectedTransientRuntimeCommandNames(const TransientRuntimeRecord& r) {
  return expectedRuntimeCommandNames(r.RuntimeCommand.empty() ? std::string_view() : r.RuntimeCommand[0],
                                     r.RuntimeCommandPath, r.RuntimePath);
}

Result<std::string> formatProfileTmuxNudge(std::string_view profile, std::string_view messageID,
                                           std::string_view pellmorCommandPath) {
  const Patterns& p = BusPatterns();
  if (!p.profileHandlePattern.FullMatch(profile) || !p.messageIDPattern.FullMatch(messageID)) {
    return std::unexpected(Error::New("invalid nudge input"));
  }
  std::string command = "pellmor";
  if (!pellmorCommandPath.empty()) {
    std::string clean = base::filepath::Clean(pellmorCommandPath);
    if (!isSafeAbsoluteLocalPath(clean)) return std::unexpected(Error::New("invalid pellmor command path"));
    command = base::ShellQuote(clean);
  }
  std::string text = fmt::format(
      "# pellmor message for {0} (trusted daemon nudge): run {1} messages receive --profile {0} {2} then ack or "
      "release. If no visible reply is needed run {1} activity complete {2}",
      profile, command, messageID);
  // The command path is single-quoted, so a quote is allowed here.
  BASE_RETURN_IF_ERROR(checkNudgeCharacters(text, kTransientNudgeRefusedCharacters));
  return text;
}

std::map<std::string, std::string> transientRuntimeLogData(const TransientRuntimeRecord& r) {
  std::map<std::string, std::string> data = {
      {"profile", r.Profile},         {"bot_name", r.BotName},
      {"run_id", r.RunID},            {"host", std::string(effectiveSessionHost(r.Host))},
      {"session_name", r.SessionName}, {"pane_target", r.PaneTarget},
      {"runtime", r.Runtime},         {"state", r.State},
  };
  if (!r.BotID.empty()) data["bot_id"] = r.BotID;
  if (!r.BotAgentID.empty()) data["bot_agent_id"] = r.BotAgentID;
  return data;
}

}  // namespace pellmorbus::detail
