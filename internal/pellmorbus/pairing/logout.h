// Sign-out's pieces below the command: the stop of an account's managed
// sessions before its pairing goes away, with the offline retirement of the
// sessions that were stopped without the daemon, and the hooks of the
// subsystems sign-out passes through (native Codex admission drain, the
// uninstall session stop, the installed service), each with an inert
// default until that subsystem provides it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/pairing/uninstall_action.h"

namespace pellmorbus {

// Stops the home's managed sessions as uninstall does; sign-out reads the
// detail keys "fallback_stopped_sessions", "deferred_docker" and
// "deferred_docker_sessions", and adds "retired_offline". The default stops
// nothing and says so.
extern base::Seam<uninstallAction(const base::Context& ctx, bool keepDocker, const Paths& paths)>
    stopManagedSessionsForUninstall;

// Native Codex admission drain around sign-out: the generation that ends it
// ("" when no drain is held). Defaults hold no drain.
struct codexListenDrain {
  std::string generation;
  bool retained = false;
};
extern base::Seam<base::Result<codexListenDrain>(const base::Context& ctx, const Paths& paths)>
    beginCodexListenLifecycleDrain;
extern base::Seam<base::Error(const base::Context& ctx, std::string_view generation, const Paths& paths)>
    endCodexListenLifecycleDrain;
// "native Codex notification work is in flight"; compare with base::Is.
extern const base::Error errCodexListenWorkInFlight;

}  // namespace pellmorbus
