// The pairing state that every health answer reports (paired or not, and
// the daemon id), read from the home's daemon-auth.json and remembered while
// nothing it was read from has changed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// LoadDaemonAuthForOrigin for the paths' own origin, reduced to what health
// says of it: the daemon id of the pairing, nullopt when unpaired. An answer
// is remembered together with the state of the home, its bus directory and
// the file (or the file's absence), each seen by one fstatat through
// descriptors of the two directories (the home by its path, never following
// a link at the last step) and compared by device, inode, type and mode,
// owner, link count, size, mtime and ctime under the same effective user.
// The state is taken before the read and checked again after it; only an
// answer whose state stayed the same across the read, and whose every time
// lies a few clock ticks back (so that a later write cannot leave them
// unchanged), is kept, and any later
// difference reads the file again (migrating a legacy one as the read
// does). Errors are never remembered. Safe for concurrent use.
class pairingStateCache {
 public:
  base::Result<std::optional<std::string>> DaemonID(const Paths& paths);

 private:
  struct snapshot {
    std::string home, cleanHome, bus, origin;
    uint32_t euid = 0;
    base::Fd homeDir, busDir;
    base::Stat homeSeen, busSeen;
    std::optional<base::Stat> fileSeen;  // nullopt: there was no file
  };
  struct entry {
    snapshot seen;
    std::optional<std::string> daemonID;
  };
  static std::optional<snapshot> take(const Paths& paths);
  static bool unchanged(const snapshot& s, const Paths& paths);

  std::mutex mu_;  // only hands the entry over; the checks run outside it
  std::shared_ptr<const entry> entry_;
};

}  // namespace pellmorbus
