// The checks of `pellmor doctor` that look only at files: the agents
// directory and the profile files in it (with their safe repairs), the
// handles on disk, the verdict after a profile reload, and the small
// readers the other checks share (the owner rule, service-definition pins,
// tmux version texts).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/patterns.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/health/doctor.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// The file's owner is the effective user: "owner mismatch" otherwise.
base::Error validateOwnerIsCurrentUser(const base::Stat& st);

// The first group of the pattern's first match: in a property list with
// character references undone, in a systemd unit through
// unescapeSystemdEnvValue; trimmed; "" when nothing matched.
std::string extractPinFromPlist(std::string_view bytes, const base::Pattern& pattern);
std::string extractPinFromSystemd(std::string_view bytes, const base::Pattern& pattern);
std::string unescapeSystemdEnvValue(std::string_view text);

struct tmuxVersion {
  int major = 0;
  int minor = 0;
  bool ok = false;
};
// The first "<digits>.<digits>" anywhere in the text.
tmuxVersion parseTmuxMajorMinor(std::string_view text);

doctorCheck checkAgentsDir(bool fix, const Paths& paths);
doctorCheck checkAgentProfileFiles(bool fix, const Paths& paths);
// The files the daemon set aside because it could not read them (warn while
// any is left, each named).
doctorCheck checkSetAsideFiles(const Paths& paths);

// The handles of home/agents/*.json (directories and alias files excluded),
// sorted.
base::Result<std::vector<std::string>> agentProfileHandlesOnDisk(const Paths& paths);

// The verdict after a reload: the on-disk handles against the daemon's new
// loaded handles and load errors (a JSON array, passed through).
// reloadCommand: the command line that shows the load errors, as it acts
// on the home checked.
doctorCheck classifyPostReloadProfiles(std::string_view name, const std::vector<std::string>& onDisk,
                                       const std::vector<std::string>& loaded,
                                       const nlohmann::ordered_json& loadErrors,
                                       std::string_view reloadCommand = "pellmor bus reload-profiles");

// "%#o" of permission bits: 0644 as "0644", 0 as "0".
std::string formatOctalMode(uint32_t mode);

}  // namespace pellmorbus
