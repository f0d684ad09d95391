// Counting this process's open file descriptors, for tests that check a
// step leaves none behind.
#pragma once

namespace pellmorbus::testing {

// The entries of /proc/self/fd, the descriptor reading them included; 0 when
// the folder cannot be read.
int OpenDescriptorCount();

}  // namespace pellmorbus::testing
