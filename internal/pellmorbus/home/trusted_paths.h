// Trust checks of paths and executables. Before the program executes a file,
// starts a runtime in a directory, keeps private state in a directory or
// installs into a Codex home, the path must be a plain absolute local path
// that nobody but the user (or root, for system directories) can change, with
// no symbolic link or writable directory on the way. Every message is the
// caller's label followed by a fixed text.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sys.h"

namespace pellmorbus {

// The same check as detail::validateTrustedExecutablePath, for other packages.
base::Error ValidateTrustedExecutablePath(const std::string& path, std::string_view label);
// Checks a Codex home (CODEX_HOME) to install into; returns the cleaned path.
base::Result<std::string> ValidateCodexInstallHomeTarget(const std::string& path);
// Whether path holds a rune no trusted path may hold: a C0 control (tab and
// line breaks included), DEL, a C1 control or a format character (the
// zero-width and direction controls among them). Bytes that are not UTF-8
// do not count.
bool PathHoldsControlCharacter(std::string_view path);

namespace detail {

bool isSafeAbsoluteLocalPath(std::string_view path);
bool isAllowedGroupWritableHomebrewDirForGOOS(std::string_view path, bool include_bin,
                                              std::string_view goos);
bool isUnsafeTrustedDirMode(std::string_view path, uint32_t mode, bool allow_homebrew,
                            bool include_bin);

base::Error validateTrustedPathOwner(const base::Stat& st, std::string_view label);
base::Error validateCurrentUserOwner(const base::Stat& st, std::string_view label);

base::Error validateTrustedExecutablePath(const std::string& path, std::string_view label);
base::Error validateTrustedExecutableReferencePath(const std::string& path, const base::Stat& st,
                                                   std::string_view label);
base::Error validateTrustedOriginalPathDir(const std::string& path, std::string_view label);
base::Error validateTrustedLaunchDirPath(const std::string& path, std::string_view label);
base::Error validateTrustedSearchPathDir(const std::string& path, std::string_view label);
base::Error ensureTrustedPrivateDir(const std::string& path, std::string_view label);
base::Error validateCodexInstallAncestorChain(const std::string& path);

}  // namespace detail
}  // namespace pellmorbus
