// `pellmor run`'s terminal side: attaching the terminal to the tmux or zelk
// session that hosts a started runtime (for a Docker session, the tmux
// inside its container), and telling whether that runtime is gone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmorbus {
struct SessionRecord;
struct TransientRuntimeRecord;
}  // namespace pellmorbus

namespace pellmor::cmd {

struct StartedRun;

// Attaches the terminal to what the daemon started until the client ends;
// then prints what an ended transient runtime wrote last, and stops a
// transient runtime this command started when the attach failed while it
// still runs (profile: the run's, when the runtime names none). The
// client's failure comes back only while the runtime still runs. A SIGTERM
// ends the client and the run with kRunEndedBySigterm (exit 143), and
// leaves the runtime running.
base::Error AttachStartedRun(const StartedRun& started, std::string_view profile, const Paths& paths);

extern base::Seam<base::Error(const Paths&, const pellmorbus::SessionRecord&)> AttachManagedRuntimeSession;
extern base::Seam<base::Error(const Paths&, const pellmorbus::TransientRuntimeRecord&)> AttachTransientRuntimeSession;
extern base::Seam<bool(const Paths&, const pellmorbus::TransientRuntimeRecord&)> TransientRuntimeSessionExited;
extern base::Seam<base::Error(const Paths&, const std::string& sessionName)> AttachRuntimeTmuxSession;
extern base::Seam<base::Result<bool>(const Paths&, const std::string& sessionName)> RuntimeTmuxSessionExists;
// The installed service definition's pinned program (extractor: "tmux" or
// "zelk") and whether a definition exists. Default: no definition.
struct InstalledServiceBinary {
  std::string Path;
  bool Exists = false;
};
extern base::Seam<InstalledServiceBinary(std::string_view program, const Paths&)> InstalledServiceBinaryConfig;

bool ManagedSessionExited(const Paths& paths, const pellmorbus::SessionRecord& record);
base::Error AttachRuntimeZelkSessionWithBinary(std::string_view zelkInput, const Paths& paths,
                                               const pellmorbus::SessionRecord& record);
std::string ClientTmuxBinary(const Paths& paths);
// The socket name of the tmux server this terminal is inside, or "".
std::string CurrentTmuxSocketName();
bool RuntimeTmuxHasSessionMissingOutput(std::string_view output);
std::string RuntimeZelkResolveInput(std::string_view input, const Paths& paths);

// The command line that ends a transient runtime's terminal session, as a
// person types it, with the home's own program.
std::vector<std::string> TransientRuntimeEndCommand(const Paths& paths, const pellmorbus::TransientRuntimeRecord& rt);
// The Pellmor home a transient runtime's live terminal session says it was
// started for (empty: none), asked of the same controller.
base::Result<std::string> TransientRuntimeSessionHome(const Paths& paths, const pellmorbus::TransientRuntimeRecord& rt);
// The zelk program a transient runtime's stored record names when it is
// another than the home's own, which is the one run for its session; empty
// when the record names none or the same.
std::string TransientRuntimeRecordedZelkProgram(const Paths& paths, const pellmorbus::TransientRuntimeRecord& rt);
// The line for people about a transient runtime's session that a stop
// leaves running: "The runtime's tmux session "NAME" keeps running; end it
// with: COMMAND" (without the command when there is none), with its line
// feed.
std::string RuntimeSessionKeepsRunningLine(std::string_view host, std::string_view sessionName,
                                           const std::vector<std::string>& endCommand);

// The tmux-missing text of the attach and of exit 69.
std::string TmuxMissingMessage();

}  // namespace pellmor::cmd
