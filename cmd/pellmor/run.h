// Process entry of the pellmor program.
#pragma once

#include <string>
#include <vector>

namespace pellmor::cmd {

// Runs the program with the given arguments (argv[0] included) and returns
// the process exit code.
int Main(int argc, char** argv);

}  // namespace pellmor::cmd
