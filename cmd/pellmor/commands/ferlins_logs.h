// `pellmor ferlins logs`: a team bot's recent runs, or one run with the line
// of the agent's transcript where it began (teams/run_logs.h reads them),
// printed as text or JSON; a matched transcript is opened on the desktop.
#pragma once

#include <string>

#include "cmd/pellmor/shell/args.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmor::cmd {

// Starts the desktop opener on a path without waiting for it (the child is
// reaped).
base::Error OpenDefaultFile(const std::string& path);
extern base::Seam<base::Error(const std::string& path)> FerlinsOpenTranscript;

// `pellmor ferlins logs ...` (the words after "logs" or "log").
base::Error RunFerlinsLogsCommand(const Args& args);

}  // namespace pellmor::cmd
