// Session hosts and their name and target rules: which hosts a session
// record may name, the session-name rule every host shares, the tmux pane
// target rule and the zelk control paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

inline constexpr std::string_view kSessionHostTmux = "tmux";
inline constexpr std::string_view kSessionHostZelk = "zelk";
inline constexpr std::string_view kSessionHostDocker = "docker";

// "tmux" for the empty host (records written without one), else the host.
std::string_view effectiveSessionHost(std::string_view host);
// Whether a record may name host: the empty host, tmux, zelk or docker.
bool knownSessionHost(std::string_view host);

namespace detail {

// "^pellmor-[a-z0-9-]{3,80}$" without a secret-looking value; else
// "invalid tmux session name".
base::Error validateTmuxSessionName(std::string_view name);
// A pane id (% and 1 to 10 digits) or session:window.pane; else
// "invalid tmux pane target".
base::Error validateTmuxPaneTarget(std::string_view target);
// The session-name rule and no "/"; else "invalid tmux socket name".
base::Error validateTmuxSocketName(std::string_view name);
// The session-name rule for the empty host, tmux, zelk and docker; any other
// host gives "invalid session host".
base::Error validateSessionNameForHost(std::string_view host, std::string_view name);
// zelk: a safe absolute path ending in ".sock" ("invalid zelk socket path");
// the empty host, tmux and docker: the tmux pane-target rule.
base::Error validatePaneTargetForHost(std::string_view host, std::string_view target);

// bus/zelk; "pellmor bus path is not configured" when Bus is empty,
// "invalid zelk control directory" when the result is not a safe absolute
// local path.
base::Result<std::string> zelkControlDir(const Paths& paths);

// The zelk pane target must be, byte for byte and in clean form, the
// control socket path of the session name.
base::Error validateZelkSessionPaneTarget(std::string_view sessionName, std::string_view target,
                                          const Paths& paths);

// "pellmor-" + bot name + "-" + the first 12 hex digits of the SHA-256 of
// the session id: the name of every managed session, whatever its host, and
// the tmux socket name of a tmux session. "invalid bot name", "invalid
// session id".
base::Result<std::string> tmuxSessionName(std::string_view botName, std::string_view sessionID);

}  // namespace detail

// Each managed tmux session lives on a server of its own, named by the
// session name (checked by the session-name and socket-name rules).
base::Result<std::string> TmuxSocketNameForSession(std::string_view sessionName);
// The session part of a session:window.pane target; nullopt for a pane id
// or a text whose part before ":" is no session name.
std::optional<std::string> TmuxPaneTargetSession(std::string_view paneTarget);
// The socket name of the target's session; "" for a pane id, which sends the
// command to the default tmux server.
base::Result<std::string> TmuxSocketNameForPaneTarget(std::string_view paneTarget);

// <bus>/zelk/<session name>.sock and .token (the name is checked first).
base::Result<std::string> ZelkSocketPathForSession(std::string_view sessionName, const Paths& paths);
base::Result<std::string> ZelkTokenFileForSession(std::string_view sessionName, const Paths& paths);

}  // namespace pellmorbus
