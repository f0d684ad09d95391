// Scanning command lines without a flag set: the dispatcher decides help
// invocations, dry runs, mutating commands and the account target before any
// command has parsed its own flags.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pellmor::cmd {

using Args = std::vector<std::string>;

// How one argument reads as a flag: it starts with "-", is not "-" alone, and
// has a non-empty name after all leading dashes (up to an "=").
struct FlagArg {
  std::string Name;
  bool HasValue = false;  // the argument carries "=value"
  bool IsFlag = false;
};
FlagArg FlagArgName(std::string_view arg);

// The fixed names of flags that never take a separate value.
bool IsBooleanFlagName(std::string_view name);

// True for an invocation that only asks for help (see the dispatcher).
bool CommandIsHelpInvocation(const Args& args);

// True when --dry-run is given to a command whose dry run binds the account
// read-only.
bool CommandIsDryRun(const Args& args);

// The value of the last --name before "--" (its "=value", else the next
// argument), as given; none when absent.
std::optional<std::string> CommandFlagText(const Args& args, std::string_view name);
// CommandFlagText trimmed; empty when absent.
std::string CommandFlagValue(const Args& args, std::string_view name);

// Whether --name is present and true (an "=value" that reads as false turns
// it off; anything else counts as true). The last occurrence wins.
bool CommandHasFlag(const Args& args, std::string_view name);

// True when the first argument is a flag and a flag named "runtime" appears
// before any "--": the whole command line then goes to `run`.
bool HasRootRuntimeFlag(const Args& args);

// Flags and positionals of an argument list in which flags may follow
// positionals. valueFlags names the flags that take a value.
struct InterspersedArgs {
  Args Flags;
  Args Positionals;
};
base::Result<InterspersedArgs> InterspersedFlagArgs(const Args& args, const std::set<std::string>& valueFlags);

}  // namespace pellmor::cmd
