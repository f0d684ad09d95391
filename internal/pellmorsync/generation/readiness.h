// Whether an agent binding's live bundle holds a complete generation
// published for the binding as it is now, and which of its projection files
// the agent may read but not change. Both only read files; neither takes a
// lock, so the Docker controller may ask while a pass builds a stage.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmorsync {

// True when the root is a real directory, the live config.json was written
// for this binding's credential and configuration generation with the full
// write scope, generation.json names a proof equal to the bundle's
// ".publication-proof", and "agent-manifest-etag" equals the record's etag.
// A missing file is false without an error (except agent-manifest-etag,
// whose read error comes with false); a file that exists but cannot be read
// or decoded is an error.
base::Result<bool> AgentGenerationReadyForBinding(const pellmorbus::Paths& host, const PrincipalBinding& binding);

// The sorted absolute paths of the live projections whose placement is not
// the owner's and is read-only or not the editor's; each must be a regular
// file under the root.
base::Result<std::vector<std::string>> AgentReadOnlyProjectionPaths(const base::Context& ctx,
                                                                    const pellmorbus::Paths& host,
                                                                    const PrincipalBinding& binding);

}  // namespace pellmorsync
