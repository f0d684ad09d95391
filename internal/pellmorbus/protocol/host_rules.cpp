/*
 * Decides which session names, pane targets and control files are acceptable for each session
 * host, and derives the names that tmux and zelk sessions use. The validators return an error that
 * tests true on failure, and the deriving functions run them before handing out a name or path.
 * Zelk targets are socket paths under the bus directory, while the other hosts use tmux pane
 * targets. Nothing here opens a file or contacts a host.
 */
#include "internal/pellmorbus/protocol/host_rules.h"

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus {

// An empty host stands for tmux. Any other text comes back unchanged, known or not, so this does
// not replace knownSessionHost.
std::string_view effectiveSessionHost(std::string_view host) { return host.empty() ? kSessionHostTmux : host; }

bool knownSessionHost(std::string_view host) {
  return host.empty() || host == kSessionHostTmux || host == kSessionHostZelk || host == kSessionHostDocker;
}

namespace detail {

base::Error validateTmuxSessionName(std::string_view name) {
  // Both reasons for refusal share a message that leaves the name out, so text refused as a secret
  // is not repeated in the error.
  if (!BusPatterns().tmuxSessionNamePattern.FullMatch(name) || containsSecretValue(name)) {
    return base::Errorf("invalid tmux session name");
  }
  return base::Error();
}

base::Error validateTmuxPaneTarget(std::string_view target) {
  if (!BusPatterns().tmuxPaneTargetPattern.FullMatch(target) || containsSecretValue(target)) {
    return base::Errorf("invalid tmux pane target");
  }
  return base::Error();
}

base::Error validateTmuxSocketName(std::string_view name) {
  // The slash test keeps the socket name to a single path component.
  if (validateTmuxSessionName(name) || name.find('/') != std::string_view::npos) {
    return base::Errorf("invalid tmux socket name");
  }
  return base::Error();
}

base::Result<std::string> tmuxSessionName(std::string_view botName, std::string_view sessionID) {
  if (!isBotNameText(botName)) return std::unexpected(base::Errorf("invalid bot name"));
  if (!BusPatterns().sessionIDPattern.FullMatch(sessionID)) return std::unexpected(base::Errorf("invalid session id"));
  // The same bot and session always give the same name, so it can be derived again instead of
  // stored. The hash adds a fixed 12 characters whatever the session id's length: a three-letter
  // bot gives 8 + 3 + 1 + 12 = 24.
  std::string name = "pellmor-" + std::string(botName) + "-" + base::HexEncode(base::SHA256(sessionID)).substr(0, 12);
  BASE_RETURN_IF_ERROR(validateTmuxSessionName(name));
  return name;
}

base::Error validateSessionNameForHost(std::string_view host, std::string_view name) {
  if (!knownSessionHost(host)) return base::Errorf("invalid session host");
  // The tmux rule applies to every known host, zelk and docker included.
  return validateTmuxSessionName(name);
}

base::Error validatePaneTargetForHost(std::string_view host, std::string_view target) {
  // Zelk is handled first because its target is a file path; tmux, docker and the empty host all
  // go on to the pane pattern.
  if (host == kSessionHostZelk) {
    if (!isSafeAbsoluteLocalPath(target) || base::filepath::Ext(target) != ".sock") {
      return base::Errorf("invalid zelk socket path");
    }
    return base::Error();
  }
  if (!knownSessionHost(host)) return base::Errorf("invalid session host");
  return validateTmuxPaneTarget(target);
}

base::Result<std::string> zelkControlDir(const Paths& paths) {
  // Tested before the join so that an unset bus path gets a message of its own.
  if (paths.Bus.empty()) return std::unexpected(base::Errorf("pellmor bus path is not configured"));
  std::string dir = base::filepath::Join(paths.Bus, "zelk");
  if (!isSafeAbsoluteLocalPath(dir)) return std::unexpected(base::Errorf("invalid zelk control directory"));
  return dir;
}

base::Error validateZelkSessionPaneTarget(std::string_view sessionName, std::string_view target,
                                          const Paths& paths) {
  if (sessionName.empty()) return base::Errorf("invalid zelk session name");
  BASE_ASSIGN_OR_RETURN(std::string want, ZelkSocketPathForSession(sessionName, paths));
  // Stricter than validatePaneTargetForHost, which takes any acceptable .sock path: here the
  // target must be the very path derived from this session's name, so one session cannot point at
  // another's socket.
  if (base::filepath::Clean(target) != target || target != want) return base::Errorf("invalid zelk socket path");
  return base::Error();
}

}  // namespace detail

base::Result<std::string> TmuxSocketNameForSession(std::string_view sessionName) {
  BASE_RETURN_IF_ERROR(detail::validateTmuxSessionName(sessionName));
  // The session check has already passed here, so only a slash can still fail, and it is reported
  // as a bad socket name.
  BASE_RETURN_IF_ERROR(detail::validateTmuxSocketName(sessionName));
  return std::string(sessionName);
}

std::optional<std::string> TmuxPaneTargetSession(std::string_view paneTarget) {
  size_t colon = paneTarget.find(':');
  // "work:1.2" yields "work", while ":1.2" and a target without a colon yield nullopt. The part
  // after the colon is not checked here.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view session = paneTarget.substr(0, colon);
  if (detail::validateTmuxSessionName(session)) return std::nullopt;
  return std::string(session);
}

base::Result<std::string> TmuxSocketNameForPaneTarget(std::string_view paneTarget) {
  BASE_RETURN_IF_ERROR(detail::validateTmuxPaneTarget(paneTarget));
  std::optional<std::string> session = TmuxPaneTargetSession(paneTarget);
  // An empty string is a success meaning that the target names no usable session, so callers must
  // tell it apart from a socket name.
  if (!session) return std::string();
  return TmuxSocketNameForSession(*session);
}

namespace {

base::Result<std::string> zelkFileForSession(std::string_view sessionName, std::string_view suffix,
                                             const Paths& paths) {
  // The name is checked before it becomes part of a file name. Socket and token differ only in
  // suffix, so "work" gives work.sock and work.token side by side in the control directory.
  BASE_RETURN_IF_ERROR(detail::validateTmuxSessionName(sessionName));
  BASE_ASSIGN_OR_RETURN(std::string dir, detail::zelkControlDir(paths));
  return base::filepath::Join(dir, std::string(sessionName) + std::string(suffix));
}

}  // namespace

base::Result<std::string> ZelkSocketPathForSession(std::string_view sessionName, const Paths& paths) {
  return zelkFileForSession(sessionName, ".sock", paths);
}

base::Result<std::string> ZelkTokenFileForSession(std::string_view sessionName, const Paths& paths) {
  return zelkFileForSession(sessionName, ".token", paths);
}

}  // namespace pellmorbus
