// What every health answer reports of files in the home's bus directory
// (the pairing state from daemon-auth.json, the automatic-update state), read
// from the file and remembered while nothing it was read from has changed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_open.h"

namespace pellmorbus {

// The state of the home, its bus directory and one file in it (or the
// file's absence), each seen by one fstatat through descriptors of the two
// directories (the home by its path, never following a link at the last
// step) and compared by device, inode, type and mode, owner, link count,
// size, mtime and ctime under the same effective user, together with the
// paths and the key the answer was made for.
struct busFileSnapshot {
  std::string home, cleanHome, bus, key;
  uint32_t euid = 0;
  base::Fd homeDir, busDir;
  base::Stat homeSeen, busSeen;
  std::optional<base::Stat> fileSeen;  // nullopt: there was no file
};

namespace detail {
std::optional<busFileSnapshot> takeBusFileSnapshot(const Paths& paths, const std::string& file, std::string_view key);
// dirs, when given, holds this request's look-ups of the home and its bus
// directory.
bool busFileUnchanged(const busFileSnapshot& s, const Paths& paths, const std::string& file, std::string_view key,
                      HomeDirsSeen* dirs);
// Every time seen lies a few clock ticks back (base::Now), so that a later
// write cannot leave them unchanged.
bool busFileSettled(const busFileSnapshot& s);
}  // namespace detail

// An answer made from one file of the bus directory, remembered with the
// snapshot taken before the read and checked again after it: only an answer
// that its loader marks as keepable, whose state stayed the same across the
// read and has settled, is kept; any later difference reads the file again.
// Errors are never remembered. Safe for concurrent use.
template <class T>
class busFileCache {
 public:
  explicit busFileCache(std::string_view file) : file_(file) {}

  // load() reads the file afresh and answers base::Result<T>, clearing its
  // bool argument when the answer (a damaged file's, say) must not be kept.
  template <class Load>
  base::Result<T> Get(const Paths& paths, std::string_view key, HomeDirsSeen* dirs, const Load& load) {
    std::shared_ptr<const entry> cached;
    {
      std::lock_guard lock(mu_);
      cached = entry_;
    }
    if (cached && detail::busFileUnchanged(cached->seen, paths, file_, key, dirs)) return cached->value;

    std::optional<busFileSnapshot> before = detail::takeBusFileSnapshot(paths, file_, key);
    bool keep = true;
    base::Result<T> value = load(keep);
    std::shared_ptr<const entry> fresh;
    if (value && keep && before && detail::busFileUnchanged(*before, paths, file_, key, nullptr) &&
        detail::busFileSettled(*before)) {
      fresh = std::make_shared<const entry>(entry{std::move(*before), *value});
    }
    {
      std::lock_guard lock(mu_);
      if (fresh || entry_ == cached) entry_ = fresh;
    }
    return value;
  }

 private:
  struct entry {
    busFileSnapshot seen;
    T value;
  };
  const std::string file_;
  std::mutex mu_;  // only hands the entry over; the checks run outside it
  std::shared_ptr<const entry> entry_;
};

// LoadDaemonAuthForOrigin for the paths' own origin, reduced to what health
// says of it: the daemon id of the pairing, nullopt when unpaired
// (migrating a legacy file as the read does).
class pairingStateCache {
 public:
  pairingStateCache();
  base::Result<std::optional<std::string>> DaemonID(const Paths& paths, HomeDirsSeen* dirs = nullptr);

 private:
  busFileCache<std::optional<std::string>> cache_;
};

// The compact text of AutoUpdateHealth for the paths and the daemon's
// version. The answer for a damaged or unreadable state file is never kept.
class autoUpdateHealthCache {
 public:
  autoUpdateHealthCache();
  std::string Text(const Paths& paths, std::string_view currentVersion, HomeDirsSeen* dirs = nullptr);

 private:
  busFileCache<std::string> cache_;
};

}  // namespace pellmorbus
