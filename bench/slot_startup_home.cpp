// bench/startup.sh's helper: makes the account home's runtime slot ready on a
// copy of the given program, installed through the runtime store.
//
//   slot_startup_home <home> <program> <version>
#include <cstdio>
#include <string>

#include "cmd/pellmor/runtime_slot/files.h"
#include "internal/pellmorsupervisor/runtime.h"

// Runs the setup as a chain: create the slot root, install the program under it, hash the
// installed copy, build a pointer from its path, version and digest, and write that pointer. The
// first step to fail ends the run with a message on stderr and exit status 1; what earlier steps
// wrote is not undone here.
int main(int argc, char** argv) {
  using namespace pellmor::cmd;
  if (argc != 4) {
    std::fprintf(stderr, "usage: slot_startup_home <home> <program> <version>\n");
    return 2;
  }
  const std::string home = argv[1], program = argv[2], version = argv[3];
  auto fail = [](const std::string& what, const base::Error& err) {
    std::fprintf(stderr, "slot_startup_home: %s: %s\n", what.c_str(), err.Message().c_str());
    return 1;
  };
  if (base::Error err = ensureRuntimeSlotRoot(home)) return fail("slot root", err);
  auto bin = pellmorsupervisor::InstallLocalRuntimeAtRoot(runtimeSlotRoot(home), version, program);
  if (!bin) return fail("install", bin.error());
  auto digest = hashRuntimeSlotBinary(*bin);
  if (!digest) return fail("hash", digest.error());
  auto pointer = runtimeSlotPointerForBinary(*bin, version, *digest, "@pellmor-io/cli@" + version, nullptr);
  if (!pointer) return fail("pointer", pointer.error());
  if (base::Error err = writeRuntimeSlotPointer(home, *pointer)) return fail("write pointer", err);
  // Reads the state back from the home, so success takes a slot seen as ready, not just writes
  // that returned no error.
  if (runtimeSlotState(home) != "ready") {
    std::fprintf(stderr, "slot_startup_home: the slot is %s, not ready\n", runtimeSlotState(home).c_str());
    return 1;
  }
  std::printf("%s\n", bin->c_str());
  return 0;
}
