// Process entry and the top-level dispatcher of the pellmor program.
#pragma once

#include <string>
#include <string_view>

#include "cmd/pellmor/shell/args.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// Runs the program with the process arguments (argv[0] is the program name)
// and returns the process exit status, after printing the failure, if any,
// on standard error.
int Main(int argc, char** argv);

// Everything between the program name and the command handler: selectors,
// early answers, account binding, runtime slot, version gate, audit line and
// dispatch. args are the arguments after the program name.
base::Error Run(std::string_view programName, const Args& args);

// The version this executable was built as. The default is the build's
// PELLMOR_VERSION; a test-only copy of the program links its own definition
// with a fixed release version.
const char* PellmorBuildVersion();

// The text `pellmor version` prints: the build version, or "0.0.0-dev" for a
// development build when PELLMOR_IO_FORCE_SUPERVISOR is exactly "1".
std::string VersionText();

}  // namespace pellmor::cmd
