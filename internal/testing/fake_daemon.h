// A stand-in for a daemon runtime (tools/fake_daemon.cpp), for the tests of
// the supervisor's runtime store, launch, monitoring and rollback. It
// answers:
//   version                       its version and a line feed
//   bus init --home H             makes H (0700), prints {"ok":true,...}
//   bus health --home H           {"ok":true,"initialized":true,...}
//   bus run --home H [--ferlins-home F]
//       writes H/daemon.pid, appends "args ...", "cwd ..." and one
//       "env K=V" per variable to H/fake-daemon.log, serves H/daemon.sock
//       (0600): `health` answers ok, version, pid and protocol_version 1;
//       `listen.codex.complete-controlled-startup` answers completed and
//       logs "complete-controlled-startup <params>"; SIGTERM ends it (0).
// Modes: init-fails, uninitialized, big-output (bus health prints 70 KiB),
// leave-child (bus init leaves a sleeper in its group and appends its pid to
// $FAKE_DAEMON_CHILD_PID_FILE when set), and for bus run:
// exit-early:N (exits N before listening), never-ready (never listens),
// exit-after:S (exits 1 after S seconds), unhealthy-after:S (health fails
// after S seconds), ignore-term, no-brief (health with brief is refused).
#pragma once

#include <string>

namespace pellmorbus::testing {

// The built program (version 1.2.3, mode normal).
std::string FakeDaemonProgram();

// Copies the program to path (mode 0700) with the version and mode patched
// into its marker; false when it could not be written.
bool WriteFakeDaemon(const std::string& path, const std::string& version, const std::string& mode = "normal");

}  // namespace pellmorbus::testing
