/*
 * Gives the sign-out hooks defaults that touch nothing. The session stop reports the status
 * "skipped", the drain begin hands back a codexListenDrain with an empty generation and retained
 * false, and the drain end returns an empty error. With these defaults a begin and end pair
 * succeeds without holding anything.
 */
#include "internal/pellmorbus/pairing/logout.h"


namespace pellmorbus {

base::Seam<uninstallAction(const base::Context&, bool, const Paths&)> stopManagedSessionsForUninstall(
    [](const base::Context&, bool, const Paths&) {
      return uninstallAction{.Name = "managed sessions",
                             .Status = "skipped",
                             .Message = "managed session stop is not part of this build; no session was stopped"};
    });

base::Seam<base::Result<codexListenDrain>(const base::Context&, const Paths&)> beginCodexListenLifecycleDrain(
    [](const base::Context&, const Paths&) -> base::Result<codexListenDrain> { return codexListenDrain{}; });
base::Seam<base::Error(const base::Context&, std::string_view, const Paths&)> endCodexListenLifecycleDrain(
    [](const base::Context&, std::string_view, const Paths&) { return base::Error(); });
const base::Error errCodexListenWorkInFlight = base::Error::Sentinel("native Codex notification work is in flight");

}  // namespace pellmorbus
