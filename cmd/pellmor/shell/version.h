// The version the program reports.
#pragma once

#include <string>

namespace pellmor::cmd {

// The version this executable was built as. The default is the build's
// PELLMOR_VERSION; a test-only copy of the program links its own definition
// with a fixed release version.
const char* PellmorBuildVersion();

// The text `pellmor version` prints: the build version, or "0.0.0-dev" for a
// development build when PELLMOR_IO_FORCE_SUPERVISOR is exactly "1".
std::string VersionText();

}  // namespace pellmor::cmd
