// The version the program reports.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace pellmor::cmd {

// The version this executable was built as. The default is the build's
// PELLMOR_VERSION; a test-only copy of the program links its own definition
// with a fixed release version.
const char* PellmorBuildVersion();

// The text `pellmor version` prints: the build version, or "0.0.0-dev" for a
// development build when PELLMOR_IO_FORCE_SUPERVISOR is exactly "1".
std::string VersionText();

// The milliseconds an environment variable gives (up to six digits and
// nothing else), or nothing. Only a development build reads such a switch;
// the caller checks which build it is.
std::optional<std::chrono::milliseconds> DevMillisecondsFromEnv(const char* name);

}  // namespace pellmor::cmd
