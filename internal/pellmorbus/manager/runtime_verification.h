// The foreground-command test of a managed session's pane and its startup
// grace. The checks that inspect panes are SessionManager methods
// (session_manager.h).
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus::detail {

// The names of the record's runtime command, command path and runtime path
// (with the interpreter names of a script), each only when safe.
std::set<std::string> expectedSessionRuntimeCommandNames(const SessionRecord& record);
// Shell launch mode: any name but a login shell's or the session
// launcher's (launcher: the name a pane shows while session-exec itself
// still runs there, before it hands over to the shell); else one of the
// expected names. An empty name never is the runtime.
bool sessionPaneRunsExpectedRuntime(std::string_view command, const SessionRecord& record,
                                    std::string_view launcher = {});
// What is left of the grace from startup_started_at (else created_at); the
// whole grace for a start that is unreadable or not before now (zero: the
// current time).
std::chrono::nanoseconds managedSessionStartupRemaining(Time now, const SessionRecord& record,
                                                        std::chrono::nanoseconds grace);

// Whether the record's transcript is looked at before anything is typed
// into its pane: a zelk Claude Code session with a conversation id.
bool runtimeSessionFileChecked(const SessionRecord& record);
// The refusals of a pane that is not ready for a nudge yet but will be
// once its runtime is idle ("session pane is busy", "runtime session file
// is not ready").
bool sessionPaneBusyRefusal(const SocketError& err);

// A Claude folder-trust screen in captured pane text.
bool claudeFolderTrustPromptPresent(std::string_view captured);

}  // namespace pellmorbus::detail
