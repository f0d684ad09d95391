// The foreground command names by which a pane shows an agent runtime. A
// runtime installed as a script shows as its interpreter, or, for a shell
// wrapper, as the program the wrapper execs; these functions read a script's
// header to find those names.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pellmorbus::detail {

// 1 to 128 bytes, no "/", "\", CR, LF or NUL, no secret-looking value.
bool isSafePaneCommandName(std::string_view name);

// The names of the interpreter line of the file at path (at most 16,384
// bytes read); none when it is unreadable or no script.
std::vector<std::string> runtimeScriptCommandNames(const std::string& path);
// The programs that the lines of a shell script exec, in order of first
// appearance.
std::vector<std::string> shellWrapperExecCommandNames(std::string_view text);
// The program of the words after "exec"; empty when there is none.
std::string shellExecCommandName(const std::vector<std::string>& words);
// The program that `env` runs with these arguments; empty when none.
std::string envCommandName(const std::vector<std::string>& words);
// One line split into words with shell quotes and escapes undone.
std::vector<std::string> splitShellFields(std::string_view line);

// The base names of the first command word, the command path and the runtime
// path, and the script names of the runtime path, each only when safe.
std::set<std::string> expectedRuntimeCommandNames(std::string_view firstWord, std::string_view commandPath,
                                                  std::string_view runtimePath);

}  // namespace pellmorbus::detail
