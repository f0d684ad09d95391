// A test-only copy of the program that reports a fixed release version, so
// that the runtime-slot dispatch and the version gate (which never act in a
// development build) can be run end to end. Built only with the tests.
#include "cmd/pellmor/run.h"

namespace pellmor::cmd {
const char* PellmorBuildVersion() { return "1.2.0"; }
}  // namespace pellmor::cmd

int main(int argc, char** argv) { return pellmor::cmd::Main(argc, argv); }
