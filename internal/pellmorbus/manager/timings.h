// The waits of the session manager, kept together so that tests can shorten
// them (set before the daemon starts; restore after).
#pragma once

#include <chrono>

namespace pellmorbus {

struct SessionManagerTimings {
  // A started runtime has this long to show in its pane.
  std::chrono::nanoseconds startupGrace = std::chrono::seconds(60);
  // The launch's and the zelk relaunch's wait for the runtime.
  std::chrono::nanoseconds startupWait = std::chrono::seconds(60);
  // Between two looks at a pane while waiting for its runtime.
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(50);
  // A runtime's session file written more recently than this is busy.
  std::chrono::nanoseconds sessionFileQuiet = std::chrono::milliseconds(1250);
};

// The package's values (the defaults above unless a test changed them).
SessionManagerTimings& sessionManagerTimings();

}  // namespace pellmorbus
