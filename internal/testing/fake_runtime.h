// A stand-in for an agent runtime program (claude, codex) in tests: a small
// shell script that records what it was started with and exits as told.
//
// It writes to the file named by FAKE_RUNTIME_RECORD one line per argument
// ("arg=<value>") and then its PELLMOR_IO_* environment ("NAME=value",
// sorted); when FAKE_RUNTIME_PROBE is set it runs that command line once and
// appends its output to "<record>.probe"; it exits with FAKE_RUNTIME_EXIT
// (0 when unset).
#pragma once

#include <string>

namespace pellmorbus::testing {

// Writes the script as dir/name (mode 0700) and returns its path; "" when
// it could not be written.
std::string WriteFakeRuntime(const std::string& dir, const std::string& name = "claude");

}  // namespace pellmorbus::testing
