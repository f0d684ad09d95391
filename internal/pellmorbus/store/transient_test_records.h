// A transient runtime record of every kind of field, for tests that store
// one or build its launch line.
#pragma once

#include <string>

#include "internal/pellmorbus/store/transient_runtimes.h"

namespace pellmorbus::testing {

// The main claude runtime of acme.alpha (bot alpha) on a tmux pane, run as
// "claude --model it's" from /opt/claude/bin/claude; its command shim and
// output log are under home's bus folder.
inline TransientRuntimeRecord ClaudeTransientRecord(std::string runID, const std::string& home,
                                                    std::string startedAt = "") {
  TransientRuntimeRecord r;
  r.RunID = std::move(runID);
  r.Profile = "acme.alpha";
  r.Role = "main";
  r.BotName = "alpha";
  r.SessionName = "pellmor-run-alpha-0123456789ab";
  r.PaneTarget = "%12";
  r.Runtime = "claude";
  r.RuntimeCommand = {"claude", "--model", "it's"};
  r.RuntimeCommandPath = "/usr/local/bin/claude";
  r.PellmorCommandPath = home + "/bus/bin/pellmor";
  r.OutputLogPath = home + "/bus/runtime-logs/x.log";
  r.RuntimePath = "/opt/claude/bin/claude";
  r.CWD = "/home/u/work";
  r.State = "alive";
  r.StartedAt = std::move(startedAt);
  return r;
}

}  // namespace pellmorbus::testing
