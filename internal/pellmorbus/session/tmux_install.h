// How the user is told to install a missing terminal multiplexer: the tmux
// install hints by operating system and Linux distribution (from the
// os-release file), the choice of the zelk install channel, and the full
// not-installed messages built from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellmorbus {

// The long hint for this machine (several lines, no trailing newline).
std::string TmuxInstallHint();
// The one-line hint for this machine.
std::string TmuxInstallHintShort();

// The message of a missing tmux (TMUX_NOT_INSTALLED): what is missing, the
// install hint (TmuxInstallHint) and the advice to pin PELLMOR_IO_TMUX_BIN.
std::string TmuxNotInstalledMessage(std::string_view installHint);
// The message of a missing zelk (ZELK_NOT_INSTALLED), with the install line
// of the channel this program belongs to.
std::string ZelkNotInstalledMessage();

namespace detail {

std::string tmuxInstallHintFor(std::string_view system, std::string_view osRelease);
std::string tmuxInstallHintShortFor(std::string_view system, std::string_view osRelease);
// The command of the first known identifier; "" when none is known.
std::string linuxTmuxInstallCommand(std::string_view osRelease);
// ID, then the ID_LIKE identifiers, lower-cased and unquoted.
std::vector<std::string> osReleaseIDs(std::string_view osRelease);
// A staging account, or a pre-release build of this program.
bool zelkInstallChannelIsStaging();
bool semverHasPrerelease(std::string_view version);
// "curl -fsSL <script> | sh", or "| PELLMOR_IO_ENV=staging sh".
std::string zelkInstallLine(bool staging);

}  // namespace detail
}  // namespace pellmorbus
