/*
 * Counts entries until readdir returns null, "." and ".." included, so compare counts.
 */
#include "internal/testing/open_descriptors.h"

#include <dirent.h>

namespace pellmorbus::testing {

int OpenDescriptorCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace pellmorbus::testing
