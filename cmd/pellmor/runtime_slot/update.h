// Filling an account's runtime slot from one release of the npm package:
// `npm pack` into a private staging folder, the platform binary taken out of
// the archive under strict member rules, a launch probe, the binary installed
// into the slot's immutable version store, and the switch published journal
// first. The switch stays pending until a process on it confirms it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cmd/pellmor/runtime_slot/files.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmor::cmd {

// "runtime slot package does not satisfy the required minimum"
extern const base::Error ErrRuntimeSlotBelowMinimum;
// "runtime slot automatic restage refused after rollback"
extern const base::Error ErrRuntimeSlotRestageRefused;

// The npm runner of `npm pack`: standard output, or an error.
extern base::Seam<base::Result<std::string>(const base::Context& ctx, const std::string& npm,
                                            const std::string& launcherDir, const std::vector<std::string>& args)>
    runtimeSlotNPMPack;
// The launch probe of a candidate binary.
extern base::Seam<base::Error(const base::Context& ctx, const std::string& candidate, const std::string& version)>
    runtimeSlotLaunchProbe;

base::Result<runtimeSlotPointer> updateRuntimeSlot(const base::Context& ctx, const Principal& account,
                                                   std::string_view minimum, bool automatic, std::string_view npm);
std::string defaultRuntimeSlotPackage(const Principal& account);
// The candidate binary's path and the package's version.
base::Result<std::pair<std::string, std::string>> packRuntimeSlotCandidate(const base::Context& ctx,
                                                                          const std::string& npm,
                                                                          const std::string& launcherDir,
                                                                          const std::string& spec,
                                                                          const std::string& stageDir);
// The package's name and version.
base::Result<std::pair<std::string, std::string>> extractRuntimeSlotArchive(const std::string& archive,
                                                                           const std::string& binary);
base::Result<std::string> runtimeSlotMinimumVersion(const Principal& account);

}  // namespace pellmor::cmd
