#include "internal/pellmorbus/daemon/pairing_state.h"

#include <cerrno>
#include <chrono>

#include "internal/base/base_seams.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/service/auto_update.h"

namespace pellmorbus {

namespace {

// The file's state below dir: its stat, nullopt when it does not exist;
// false on any other failure.
bool busFileState(int dir, const std::string& file, std::optional<base::Stat>& out) {
  auto st = base::FstatatIfExists(dir, file, true);
  if (st) {
    out = *st;
    return true;
  }
  out.reset();
  return false;
}

// How long a change must lie back before its state is trusted to show the
// next one. File times advance by the kernel's clock tick, not by the
// nanosecond, so a write within the same tick as the one seen could leave
// size, times and inode as they were; a state older than a few ticks cannot.
constexpr std::chrono::milliseconds kSettled{100};

bool settled(const base::Stat& st, base::TimePoint now) {
  const auto before = now - kSettled;
  return st.mtime < before && st.ctime < before;
}

}  // namespace

std::optional<busFileSnapshot> detail::takeBusFileSnapshot(const Paths& paths, const std::string& file,
                                                           std::string_view key) {
  busFileSnapshot s;
  s.home = paths.Home;
  s.cleanHome = base::filepath::Clean(paths.Home);
  s.bus = paths.Bus;
  s.key = key;
  s.euid = Geteuid();
  auto home = base::Lstat(s.cleanHome);
  if (!home || !home->IsDir()) return std::nullopt;
  auto homeDir = base::OpenDirNoFollow(s.cleanHome);
  if (!homeDir) return std::nullopt;
  auto opened = base::Fstat(homeDir->get());
  if (!opened || !SameFileState(*opened, *home)) return std::nullopt;
  // The read looks the bus directory up by its own path; the one cached is
  // the home's "bus", so the two must name the same directory.
  if (base::filepath::Clean(paths.Bus) != base::filepath::Join(s.cleanHome, "bus")) return std::nullopt;
  auto bus = base::Fstatat(homeDir->get(), "bus", true);
  if (!bus || !bus->IsDir()) return std::nullopt;
  auto busDir = base::OpenDirAtNoFollow(homeDir->get(), "bus");
  if (!busDir) return std::nullopt;
  auto busOpened = base::Fstat(busDir->get());
  if (!busOpened || !SameFileState(*busOpened, *bus)) return std::nullopt;
  if (!busFileState(busDir->get(), file, s.fileSeen)) return std::nullopt;
  s.homeDir = std::move(*homeDir);
  s.busDir = std::move(*busDir);
  s.homeSeen = *home;
  s.busSeen = *bus;
  return s;
}

bool detail::busFileUnchanged(const busFileSnapshot& s, const Paths& paths, const std::string& file,
                              std::string_view key, HomeDirsSeen* dirs) {
  if (s.home != paths.Home || s.bus != paths.Bus || s.key != key) return false;
  if (Geteuid() != s.euid) return false;
  {
    auto lstat = [&] { return base::Lstat(s.cleanHome); };
    const base::Result<base::Stat>& home = dirs ? dirs->Home(s.cleanHome) : lstat();
    if (!home || !SameFileState(*home, s.homeSeen)) return false;
  }
  {
    static const std::string kBus = "bus";
    auto fstatat = [&] { return base::Fstatat(s.homeDir.get(), kBus, true); };
    const base::Result<base::Stat>& bus = dirs ? dirs->Below(s.cleanHome, s.homeDir.get(), kBus) : fstatat();
    if (!bus || !SameFileState(*bus, s.busSeen)) return false;
  }
  std::optional<base::Stat> now;
  if (!busFileState(s.busDir.get(), file, now)) return false;
  if (now.has_value() != s.fileSeen.has_value()) return false;
  return !now || SameFileState(*now, *s.fileSeen);
}

bool detail::busFileSettled(const busFileSnapshot& s) {
  const base::TimePoint now = base::Now();
  return settled(s.homeSeen, now) && settled(s.busSeen, now) && (!s.fileSeen || settled(*s.fileSeen, now));
}

pairingStateCache::pairingStateCache() : cache_(kDaemonAuthFileName) {}

base::Result<std::optional<std::string>> pairingStateCache::DaemonID(const Paths& paths, HomeDirsSeen* dirs) {
  return cache_.Get(paths, paths.Principal.Origin, dirs, [&](bool&) -> base::Result<std::optional<std::string>> {
    BASE_ASSIGN_OR_RETURN(auto auth, LoadDaemonAuthForOrigin(paths.Principal.Origin, paths));
    if (!auth) return std::optional<std::string>();
    return std::optional<std::string>(auth->DaemonID);
  });
}

autoUpdateHealthCache::autoUpdateHealthCache() : cache_(kAutoUpdateStateFileName) {}

std::string autoUpdateHealthCache::Text(const Paths& paths, std::string_view currentVersion, HomeDirsSeen* dirs) {
  auto text = cache_.Get(paths, currentVersion, dirs, [&](bool& keep) -> base::Result<std::string> {
    auto read = ReadAutoUpdateStateDetailed(paths);
    keep = !read.err;
    return base::JSONCompact(AutoUpdateHealthOf(read, currentVersion));
  });
  return std::move(*text);
}

}  // namespace pellmorbus
