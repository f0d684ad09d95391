// Where a managed session's runtime program (claude, codex) is looked for,
// and what to tell the person when it is not there. A session's login shell
// starts with the trusted runtime PATH (session_exec.h) and its profile may
// add folders the daemon cannot see; the daemon's own PATH is searched too,
// since a daemon started by hand has the person's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellmorbus {

struct RuntimeProgramLookup {
  std::string name;                   // "claude" or "codex"
  std::string found;                  // the first candidate that exists; "" when none
  std::vector<std::string> searched;  // the folders looked in, in order, without repeats
  // Changes when the program appears, goes, moves or is replaced.
  std::string fingerprint;
  // The folders joined with ":".
  std::string SearchedPath() const;
};

// name looked up in the trusted runtime folders, then in the absolute
// entries of pathEnv (a PATH value).
RuntimeProgramLookup LookUpRuntimeProgram(std::string_view name, std::string_view pathEnv);
// The same with this process's PATH.
RuntimeProgramLookup LookUpRuntimeProgram(std::string_view name);

// "Claude Code" for claude, "Codex" for codex, else the name.
std::string RuntimeProgramTitle(std::string_view name);
// The command that installs the runtime ("" for an unknown one).
std::string RuntimeProgramInstallCommand(std::string_view name);

// What to do when the program was not found: install it, or make its folder
// one that sessions search. Ends without a full stop.
std::string RuntimeProgramInstallAdvice(std::string_view name);
// "claude (Claude Code) is not installed: no claude in <PATH>; " followed by
// the advice above.
std::string RuntimeProgramMissingText(const RuntimeProgramLookup& lookup);

}  // namespace pellmorbus
