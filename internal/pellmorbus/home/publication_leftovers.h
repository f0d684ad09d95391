// The second name an interrupted no-replace publication of an older version
// could leave: it published by hard link and then removed the temporary
// name, so a writer killed between the two left the file under both names,
// and every later reader refuses it as hard-linked.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// A temporary name removed from beside the file it was the second name of.
struct RemovedPublicationName {
  std::string Path;      // the published file, now with one name
  std::string TempPath;  // the ".<name>.<number>.tmp" name that was removed
};

// In the home's private directories (bus, its operations and their
// sub-directories, sessions, capabilities, private, spool), removes every
// temporary name ".<name>.<number>.tmp" that is the same regular file of the
// current user as "<name>" beside it, while that file has exactly these two
// names. Any other hard link is left as it is (and stays refused by the
// readers). For the daemon's start, under its singleton lock.
base::Result<std::vector<RemovedPublicationName>> RemoveInterruptedPublicationNames(const Paths& paths);

}  // namespace pellmorbus
