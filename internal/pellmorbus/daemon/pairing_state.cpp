#include "internal/pellmorbus/daemon/pairing_state.h"

#include <cerrno>
#include <chrono>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace {

// The file's state below dir: its stat, nullopt when it does not exist;
// false on any other failure.
bool pairingFileState(int dir, std::optional<base::Stat>& out) {
  auto st = base::Fstatat(dir, std::string(kDaemonAuthFileName), true);
  if (st) {
    out = *st;
    return true;
  }
  out.reset();
  return base::HasErrno(st.error(), ENOENT);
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

std::optional<pairingStateCache::snapshot> pairingStateCache::take(const Paths& paths) {
  snapshot s;
  s.home = paths.Home;
  s.cleanHome = base::filepath::Clean(paths.Home);
  s.bus = paths.Bus;
  s.origin = paths.Principal.Origin;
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
  if (!pairingFileState(busDir->get(), s.fileSeen)) return std::nullopt;
  s.homeDir = std::move(*homeDir);
  s.busDir = std::move(*busDir);
  s.homeSeen = *home;
  s.busSeen = *bus;
  return s;
}

bool pairingStateCache::unchanged(const snapshot& s, const Paths& paths) {
  if (s.home != paths.Home || s.bus != paths.Bus || s.origin != paths.Principal.Origin) return false;
  if (Geteuid() != s.euid) return false;
  auto home = base::Lstat(s.cleanHome);
  if (!home || !SameFileState(*home, s.homeSeen)) return false;
  auto bus = base::Fstatat(s.homeDir.get(), "bus", true);
  if (!bus || !SameFileState(*bus, s.busSeen)) return false;
  std::optional<base::Stat> file;
  if (!pairingFileState(s.busDir.get(), file)) return false;
  if (file.has_value() != s.fileSeen.has_value()) return false;
  return !file || SameFileState(*file, *s.fileSeen);
}

base::Result<std::optional<std::string>> pairingStateCache::DaemonID(const Paths& paths) {
  std::shared_ptr<const entry> cached;
  {
    std::lock_guard lock(mu_);
    cached = entry_;
  }
  if (cached && unchanged(cached->seen, paths)) return cached->daemonID;

  std::optional<snapshot> before = take(paths);
  auto auth = LoadDaemonAuthForOrigin(paths.Principal.Origin, paths);
  std::shared_ptr<const entry> fresh;
  const base::TimePoint now = base::Now();
  if (auth && before && unchanged(*before, paths) && settled(before->homeSeen, now) && settled(before->busSeen, now) &&
      (!before->fileSeen || settled(*before->fileSeen, now))) {
    auto e = std::make_shared<entry>();
    e->seen = std::move(*before);
    if (*auth) e->daemonID = (*auth)->DaemonID;
    fresh = std::move(e);
  }
  {
    std::lock_guard lock(mu_);
    if (fresh || entry_ == cached) entry_ = fresh;
  }
  if (!auth) return std::unexpected(auth.error());
  if (!*auth) return std::optional<std::string>();
  return std::optional<std::string>((*auth)->DaemonID);
}

}  // namespace pellmorbus
