#include "internal/pellmorbus/session/controller.h"

#include "internal/base/text.h"

namespace pellmorbus {

const base::Error errTmuxSessionNotRunning = base::Error::Sentinel("tmux session is not running");
const base::Error errTmuxNotInstalled = base::Error::Sentinel("tmux is not installed");

base::Error WithHostLaunchPrerequisite(base::Error err, std::string advice) {
  std::string text = err.Message();
  return base::Error::Wrapping(std::move(text),
                               {std::move(err), base::Error::WithPayload(advice, hostLaunchPrerequisite{advice})});
}
const base::Error errZelkNotInstalled = base::Error::Sentinel("zelk is not installed");
const base::Error errExecutableNotFound = base::Error::Sentinel("executable not found in trusted directories");

base::Result<std::string> unavailableSessionController::CapturePane(const base::Context&, const std::string&, int) {
  return std::unexpected(fail());
}
base::Result<bool> unavailableSessionController::HasSession(const base::Context&, const std::string&) {
  return std::unexpected(fail());
}
base::Error unavailableSessionController::KillSession(const base::Context&, const std::string&) { return fail(); }
base::Error unavailableSessionController::NewSession(const base::Context&, const TmuxNewSessionOptions&) {
  return fail();
}
base::Result<bool> unavailableSessionController::PaneBelongsToSession(const base::Context&, const std::string&,
                                                                      const std::string&) {
  return std::unexpected(fail());
}
base::Result<std::string> unavailableSessionController::PaneCurrentCommand(const base::Context&,
                                                                           const std::string&) {
  return std::unexpected(fail());
}
base::Result<std::string> unavailableSessionController::PaneTarget(const base::Context&, const std::string&) {
  return std::unexpected(fail());
}
base::Error unavailableSessionController::PasteContentText(const base::Context&, const std::string&,
                                                           const std::string&) {
  return fail();
}
base::Error unavailableSessionController::PasteText(const base::Context&, const std::string&, const std::string&) {
  return fail();
}
base::Error unavailableSessionController::SendContentLiteral(const base::Context&, const std::string&,
                                                             const std::string&) {
  return fail();
}
base::Error unavailableSessionController::SendEnter(const base::Context&, const std::string&) { return fail(); }
base::Error unavailableSessionController::SendLiteral(const base::Context&, const std::string&, const std::string&) {
  return fail();
}

namespace detail {

namespace {

bool containsAny(std::string_view output, std::initializer_list<std::string_view> needles) {
  std::string lower = base::ToLowerASCII(output);
  for (std::string_view n : needles) {
    if (lower.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool tmuxHasSessionMissingOutput(std::string_view output) {
  return containsAny(output, {"can't find session", "can't find pane", "can't find window", "no server running",
                              "no such file or directory"});
}

bool zelkMissingSessionOutput(std::string_view output) {
  return containsAny(output, {"failed to connect", "connection refused"});
}

}  // namespace detail
}  // namespace pellmorbus
