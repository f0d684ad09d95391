// The argument list that starts a managed session's agent runtime (Claude
// Code or Codex): how a new launch builds it, which stored lists a record
// may still hold, how older forms are rewritten on reading, and the check of
// a record's runtime fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/profiles_types.h"

namespace pellmorbus {

struct SessionRecord;

namespace detail {

// The argument list of a new launch ("resume" continues the reference's
// conversation; any other mode is fresh).
std::vector<std::string> managedSessionRuntimeCommandForLaunch(std::string_view runtime, std::string_view botName,
                                                               std::string_view ref, std::string_view mode,
                                                               std::optional<std::string_view> model);
// Whether the record's runtime_command is an accepted form for its runtime,
// model, reference, bot and host.
bool managedSessionRuntimeCommandMatches(const SessionRecord& record);
// A copy of runtime_command with accepted older Claude forms rewritten.
std::vector<std::string> normalizeManagedSessionRuntimeCommand(const SessionRecord& record);
// "unsupported runtime", "invalid runtime command" or "invalid runtime bot".
base::Error validateRuntimeCommand(const SessionRecord& record);
// claude: a lower-case UUID of versions 1 to 5; codex: any UUID.
bool isRuntimeSessionRef(std::string_view runtime, std::string_view ref);
// sh, bash, dash, zsh, ksh, csh, tcsh or fish (any case, one leading "-").
bool isLoginShellCommandName(std::string_view name);

}  // namespace detail
}  // namespace pellmorbus
