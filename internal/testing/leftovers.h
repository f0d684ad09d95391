// Ending what tests leave running when they are killed (by ctest's time
// limit, a crash, an interrupted run): daemons, fake runtimes and servers,
// tmux servers with their panes.
//
// What a test run starts carries a marker in its environment, inherited by
// every child: "<key>:<pid>:<start time>", where key names the build
// directory and pid and start time the owner, the process whose end makes
// the marked ones leftovers.
//   LC_PELLMOR_TEST_RUN    set by scripts/test for its ctest run; the owner
//                          is scripts/test itself
//   LC_PELLMOR_TEST_OWNER  set by every test binary for itself at its start
//                          (test_main.cpp); the owner is the test process
// The names begin with LC_ because the product hands its tmux servers,
// panes and runtimes only locale variables and a few others: a locale
// variable is the one kind that reaches them. Nothing reads these two but
// the sweep.
//
// A sweep ends the processes whose marker matches, everything descended from
// one of them, and removes the sockets of the tmux servers among them. It
// never signals a process without the marker or its own ancestors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellmorbus::testing {

inline constexpr std::string_view kRunMarkerVar = "LC_PELLMOR_TEST_RUN";
inline constexpr std::string_view kOwnerMarkerVar = "LC_PELLMOR_TEST_OWNER";

// "<key>:<pid>:<start time>" for the process pid; "" when it is not running.
std::string LeftoverMarker(std::string_view key, pid_t pid);

// Whether pid still runs (a zombie does not) as the process whose start time
// (clock ticks since boot, from /proc) is start.
bool ProcessRuns(pid_t pid, uint64_t start);

struct LeftoverMatch {
  std::string var;  // the marker variable
  std::string key;
  // Non-empty: the processes whose marker is exactly this value (the owner
  // may still run). Empty: the processes whose marker has key and names an
  // owner that no longer runs.
  std::string exact;
};

// Stops every matching process (and what descends from one) so that none
// can start another unseen, then ends them: SIGTERM, SIGKILL for those still
// there after a grace. Returns one line per ended process and per removed
// tmux socket; nothing when nothing matched.
std::vector<std::string> SweepLeftovers(const LeftoverMatch& match);

// The markers of this process's environment as "NAME=value" entries, for a
// child whose environment a test writes out in full.
std::vector<std::string> LeftoverMarkerEnv();

// For a test binary's start: ends what killed tests of the build directory
// build left running (stale LC_PELLMOR_TEST_OWNER markers), reporting on
// standard error, then marks this process as the owner of what it starts.
void MarkTestProcess(std::string_view build);

}  // namespace pellmorbus::testing
