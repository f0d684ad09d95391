// pellmor-test-sweep: ends what a test run left running (leftovers.h), for
// scripts/test-sweep.
//   pellmor-test-sweep marker KEY PID     print the marker of owner PID
//   pellmor-test-sweep exact VAR MARKER   end the processes marked VAR=MARKER
//   pellmor-test-sweep stale VAR KEY      end the processes marked VAR=KEY:...
//                                         whose owner no longer runs
// Prints one line per ended process and removed tmux socket.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/testing/leftovers.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pellmor-test-sweep marker KEY PID | exact VAR MARKER | stale VAR KEY\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  std::string_view verb = argv[1];
  std::string a = argv[2], b = argv[3];
  if (a.empty() || b.empty()) return usage();
  if (verb == "marker") {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), pid);
    if (ec != std::errc() || end != b.data() + b.size() || pid <= 0) return usage();
    std::string marker = pellmorbus::testing::LeftoverMarker(a, pid);
    if (marker.empty()) {
      std::fprintf(stderr, "pellmor-test-sweep: process %s is not running\n", b.c_str());
      return 1;
    }
    std::printf("%s\n", marker.c_str());
    return 0;
  }
  pellmorbus::testing::LeftoverMatch match;
  match.var = a;
  if (verb == "exact") {
    size_t colon = b.find(':');
    if (colon == std::string::npos || colon == 0) return usage();
    match.key = b.substr(0, colon);
    match.exact = b;
  } else if (verb == "stale") {
    match.key = b;
  } else {
    return usage();
  }
  for (const std::string& line : pellmorbus::testing::SweepLeftovers(match)) {
    std::printf("test-sweep: %s\n", line.c_str());
  }
  return 0;
}
