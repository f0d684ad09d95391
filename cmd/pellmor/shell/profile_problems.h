// The agent profiles and agent-team registry of a home that cannot be
// loaded, each as a person is told of it: the file, why, and what rewrites
// it. The files are the user's: nothing here changes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"

namespace pellmor::cmd {

struct ProfileFileProblem {
  std::string file;   // agents/<profile>.json, or the agent-team registry
  std::string error;  // the loader's words, led by the profile or bot they concern
  // "rewrite it with `pellmor ferlins setup --bot <owner>.<slug>`" (for what
  // is no regular file, its move aside first), or ""
  std::string mend;
};
// The profile files and the agent-team registry file that the profile
// loader cannot load, with the agent-team home the daemon uses (ferlinsHome,
// else the stored one). A bot left without its profile by a bad profile
// file is told with that file; other load errors are not files' and are
// left out.
std::vector<ProfileFileProblem> ProfileFileProblems(const base::Context& ctx, std::string_view ferlinsHome,
                                                    const Paths& paths);
// "<file>: <error>; <mend>" (the mend when known).
std::string ProfileFileProblemText(const ProfileFileProblem& p);
// Each one's text, joined by "; ".
std::string ProfileFileProblemsText(const std::vector<ProfileFileProblem>& problems);

}  // namespace pellmor::cmd
