// The terminal of an agent runtime: its colour variables normalised, the
// user's login shell found and classified, and values quoted for a shell
// export prefix.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pellmorbus {

enum class ShellFamily { kOther, kZsh, kBash };

namespace detail {

// NO_COLOR dropped, the first entry of each other name kept; TERM
// "xterm-256color" unless usable, COLORTERM "truecolor" unless safe and
// non-blank, FORCE_COLOR and CLICOLOR_FORCE "1" (in place or appended).
std::vector<std::string> normalizeRuntimeTerminalColorEnv(const std::vector<std::string>& entries);
// The normalised TERM, COLORTERM, FORCE_COLOR and CLICOLOR_FORCE only.
std::vector<std::string> runtimeTerminalColorEnv(const std::vector<std::string>& entries);
bool isUsableRuntimeTerm(std::string_view value);
bool isSafeRuntimeColorValue(std::string_view value);

struct LoginShell {
  std::string path;
  ShellFamily family = ShellFamily::kOther;
};
// $SHELL, else the password entry's shell, else /bin/bash (each only when
// an executable file); "could not resolve a usable login shell; set $SHELL
// to an absolute path".
base::Result<LoginShell> resolveLoginShell();
std::string loginShellFromPasswd();
ShellFamily classifyShellFamily(std::string_view shellPath);
bool isExecutableFile(const std::string& path);

// "export NAME='value'; " per entry with a shell-variable name; an entry
// whose value holds CR, LF or NUL fails the call.
base::Result<std::string> shellExportPrefix(const std::vector<std::string>& entries);

}  // namespace detail
}  // namespace pellmorbus
