// Process entry and the top-level dispatcher of the pellmor program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The first words of the commands Run dispatches, in its table's order.
std::vector<std::string_view> CommandWords();

}  // namespace pellmor::cmd
