#include "internal/pellmorsync/engine/agent_runtime_markers.h"

#include <fcntl.h>

#include <charconv>
#include <limits>
#include <mutex>
#include <set>

#include "internal/base/context.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {

namespace fp = base::filepath;

namespace {

constexpr std::string_view kAgentMarkerSetContent = "1\n";

// One principal's marker directory, resolved once per operation.
struct agentMarkerDir {
  std::string dir;

  std::string path(std::string_view name) const { return fp::Join(dir, std::string(name)); }

  base::Error set(std::string_view name, bool write, std::string_view content = kAgentMarkerSetContent) const {
    const std::string p = path(name);
    if (write) {
      BASE_RETURN_IF_ERROR(detail::atomicWriteFile(p, content, 0600));
      return detail::syncDurableFileAndParent(p);
    }
    if (base::Error err = RemoveFile(p)) {
      if (base::Is(err, base::ErrNotExist)) return base::Error();
      return err;
    }
    return SyncDir(dir);
  }

  base::Result<bool> exists(std::string_view name) const {
    auto read = detail::readRegularFileNoFollow(path(name));
    if (!read) {
      if (base::Is(read.error(), base::ErrNotExist)) return false;
      return std::unexpected(base::Errorf("agent runtime marker is corrupt: %w", read.error()));
    }
    if (read->data != kAgentMarkerSetContent) return std::unexpected(base::Error::New("agent runtime marker is corrupt"));
    return true;
  }

  base::Result<agentRuntimeCleanupFlags> cleanupState() const {
    BASE_ASSIGN_OR_RETURN(bool explicitStop, exists(kRuntimeCleanupExplicitStopMarker));
    BASE_ASSIGN_OR_RETURN(bool authority, exists(kRuntimeCleanupAuthorityMarker));
    auto read = detail::readRegularFileNoFollow(path(kRuntimeCleanupPendingMarker));
    if (!read) {
      if (!base::Is(read.error(), base::ErrNotExist)) return std::unexpected(read.error());
      return agentRuntimeCleanupFlags{.pending = authority || explicitStop,
                                      .refresh = false,
                                      .authority = authority,
                                      .explicitStop = explicitStop};
    }
    const std::string& c = read->data;
    agentRuntimeCleanupFlags f{.pending = true, .refresh = false, .authority = authority, .explicitStop = explicitStop};
    if (c == "1\n") {
    } else if (c == "stop\n") {
      f.explicitStop = true;
    } else if (c == "refresh\n") {
      f.refresh = !explicitStop;
    } else if (c == "authority-stop\n") {
      f.authority = true;
      f.explicitStop = true;
    } else if (c == "authority-refresh\n") {
      f.authority = true;
      f.refresh = !explicitStop;
    } else {
      return std::unexpected(base::Error::New("agent runtime cleanup marker is corrupt"));
    }
    return f;
  }

  base::Result<uint64_t> explicitStopEpoch() const {
    auto read = detail::readRegularFileNoFollow(path(kRuntimeExplicitStopEpochFile));
    if (!read) {
      if (base::Is(read.error(), base::ErrNotExist)) return uint64_t{0};
      return std::unexpected(read.error());
    }
    std::string_view text = base::TrimSpace(read->data);
    uint64_t epoch = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), epoch, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || epoch == 0) {
      return std::unexpected(base::Error::New("agent runtime explicit-stop epoch is corrupt"));
    }
    return epoch;
  }

  // With the cleanup-state lock held.
  base::Error commitExplicitStopLocked() const {
    BASE_ASSIGN_OR_RETURN(uint64_t epoch, explicitStopEpoch());
    if (epoch == std::numeric_limits<uint64_t>::max()) {
      return base::Error::New("agent runtime explicit-stop epoch exhausted");
    }
    BASE_RETURN_IF_ERROR(set(kRuntimeExplicitStopEpochFile, true, std::to_string(epoch + 1) + "\n"));
    BASE_RETURN_IF_ERROR(set(kRuntimeCleanupStopEpochCommittedMarker, true));
    return set(kRuntimeRefreshPendingMarker, false);
  }

  // With the cleanup-state lock held.
  base::Error setCleanupPendingStateLocked(bool pending, bool refresh, bool authority) const {
    if (!pending) {
      for (std::string_view name : {kRuntimeCleanupPendingMarker, kRuntimeCleanupExplicitStopMarker,
                                    kRuntimeCleanupAuthorityMarker, kRuntimeCleanupStopEpochCommittedMarker}) {
        BASE_RETURN_IF_ERROR(set(name, false));
      }
      return base::Error();
    }
    BASE_ASSIGN_OR_RETURN(agentRuntimeCleanupFlags state, cleanupState());
    if (!state.pending) {
      BASE_RETURN_IF_ERROR(set(kRuntimeCleanupAbsenceProvenMarker, false));
      BASE_RETURN_IF_ERROR(set(kRuntimeCleanupStopEpochCommittedMarker, false));
    }
    if (authority) BASE_RETURN_IF_ERROR(set(kRuntimeCleanupAuthorityMarker, true));
    if (refresh) {
      BASE_ASSIGN_OR_RETURN(bool explicitStop, exists(kRuntimeCleanupExplicitStopMarker));
      if (explicitStop || (state.pending && state.explicitStop)) {
        // An explicit stop is never turned into a refresh.
        refresh = false;
        authority = authority || state.authority;
        if (!explicitStop) BASE_RETURN_IF_ERROR(set(kRuntimeCleanupExplicitStopMarker, true));
      }
    } else {
      BASE_RETURN_IF_ERROR(set(kRuntimeCleanupExplicitStopMarker, true));
    }
    std::string_view content = authority ? (refresh ? "authority-refresh\n" : "authority-stop\n")
                                         : (refresh ? "refresh\n" : "stop\n");
    return set(kRuntimeCleanupPendingMarker, true, content);
  }
};

base::Result<agentMarkerDir> agentMarkersOf(std::string_view origin, std::string_view principal_id,
                                  const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(std::string dir, detail::agentBindingControlDir(origin, principal_id, host));
  return agentMarkerDir{.dir = std::move(dir)};
}

// The cleanup-state lock: the directory made durably, the lock file opened
// (0600) and flocked, waiting without a time limit.
base::Result<detail::syncLock> acquireAgentRuntimeCleanupStateLock(const agentMarkerDir& m) {
  BASE_RETURN_IF_ERROR(detail::mkdirAllDurableWith(m.dir, 0700, detail::syncSnapshotPushJournalDir));
  BASE_ASSIGN_OR_RETURN(base::Fd fd,
                        base::Open(m.path(kRuntimeCleanupStateLockFile), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  BASE_RETURN_IF_ERROR(detail::lockSyncFileContext(base::Background(), fd.get()));
  return detail::syncLock(std::move(fd));
}

// Runs fn with the cleanup-state lock of the principal held.
template <class Fn>
auto withAgentCleanupStateLock(std::string_view origin, std::string_view principal_id, const pellmorbus::Paths& host,
                     Fn&& fn) -> decltype(fn(std::declval<const agentMarkerDir&>())) {
  BASE_ASSIGN_OR_RETURN(agentMarkerDir m, agentMarkersOf(origin, principal_id, host));
  BASE_ASSIGN_OR_RETURN(detail::syncLock lock, acquireAgentRuntimeCleanupStateLock(m));
  return fn(m);
}

// The process-wide sets of generation authority, shared by all threads.
class authorityKeySet {
 public:
  void add(const std::string& key) {
    std::lock_guard lock(mu_);
    keys_.insert(key);
  }
  void remove(const std::string& key) {
    std::lock_guard lock(mu_);
    keys_.erase(key);
  }
  bool contains(const std::string& key) const {
    std::lock_guard lock(mu_);
    return keys_.count(key) > 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

authorityKeySet& agentAuthorityPendingSet() {
  static authorityKeySet* set = new authorityKeySet();
  return *set;
}
authorityKeySet& agentAuthorityQuarantineUnconfirmedSet() {
  static authorityKeySet* set = new authorityKeySet();
  return *set;
}

// Opens the file read-write without following a link, sets its mode to
// 0000 and flushes it.
base::Error sealAuthorityFile(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  BASE_RETURN_IF_ERROR(Fchmod(fd.get(), 0));
  BASE_RETURN_IF_ERROR(Fsync(fd.get()));
  return fd.Close();
}

base::Error ensureAgentAuthorityQuarantineDurable(const std::string& quarantine) {
  BASE_ASSIGN_OR_RETURN(base::Stat st, base::Lstat(quarantine));
  if (!st.IsRegular()) return base::Error::New("agent authority quarantine is not a regular file");
  base::Error dirErr = SyncDir(fp::Dir(quarantine));
  if (!dirErr) return base::Error();
  base::Error sealErr = sealAuthorityFile(quarantine);
  if (!sealErr) return base::Error();
  return base::Join({dirErr, sealErr});
}

// Takes generation.json out of use after the marker could not be written:
// true when that is settled durably.
std::pair<bool, base::Error> quarantineGenerationRecord(const std::string& generation) {
  const std::string quarantine = generation + std::string(kAuthorityQuarantineSuffix);
  auto st = base::Lstat(quarantine);
  if (!st && !base::Is(st.error(), base::ErrNotExist)) return {false, st.error()};
  if (!st) {
    base::Error renameErr = RenameAt2(AT_FDCWD, generation, AT_FDCWD, quarantine, base::RenameMode::kNoReplace);
    if (renameErr && base::Is(renameErr, base::ErrNotExist)) return {true, base::Error()};  // nothing to take out
    if (renameErr && !base::Is(renameErr, base::ErrExist)) {
      base::Error sealErr = sealAuthorityFile(generation);
      if (!sealErr) return {true, base::Error()};
      return {false, base::Join({renameErr, sealErr})};
    }
  }
  base::Error err = ensureAgentAuthorityQuarantineDurable(quarantine);
  return {!err, err};
}

}  // namespace

namespace detail {

base::Result<std::string> agentBindingControlDir(std::string_view origin, std::string_view principal_id,
                                                 const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(bindingLayout layout, AgentBindingLayout(origin, principal_id, host));
  // layout.Dir is <home>/sync/principals/<binding key>/sync.
  return fp::Join(host.Home, "sync", "principal-locks", fp::Base(fp::Dir(layout.Dir)), "sync");
}

std::string agentGenerationAuthorityMemoryKey(std::string_view origin, std::string_view principal_id,
                                              const pellmorbus::Paths& host) {
  std::string key = fp::Clean(host.Home);
  key.push_back('\0');
  key += base::ToLowerASCII(base::TrimSpace(origin));
  key.push_back('\0');
  key += principal_id;
  return key;
}

}  // namespace detail

base::Result<std::string> agentRuntimeMarkerPath(std::string_view origin, std::string_view principal_id,
                                                 const pellmorbus::Paths& host, std::string_view name) {
  BASE_ASSIGN_OR_RETURN(agentMarkerDir m, agentMarkersOf(origin, principal_id, host));
  return m.path(name);
}

base::Error setAgentRuntimeMarkerContent(std::string_view origin, std::string_view principal_id,
                                         const pellmorbus::Paths& host, std::string_view name, bool write,
                                         std::string_view content) {
  BASE_ASSIGN_OR_RETURN(agentMarkerDir m, agentMarkersOf(origin, principal_id, host));
  return m.set(name, write, content);
}

base::Result<bool> agentRuntimeMarkerExists(std::string_view origin, std::string_view principal_id,
                                            const pellmorbus::Paths& host, std::string_view name) {
  BASE_ASSIGN_OR_RETURN(agentMarkerDir m, agentMarkersOf(origin, principal_id, host));
  return m.exists(name);
}

base::Error SetAgentRuntimeCreated(std::string_view origin, std::string_view principal_id,
                                   const pellmorbus::Paths& host, bool created) {
  return setAgentRuntimeMarkerContent(origin, principal_id, host, kRuntimeCreatedMarker, created, kAgentMarkerSetContent);
}

base::Result<agentRuntimeCleanupFlags> agentRuntimeCleanupState(std::string_view origin,
                                                                std::string_view principal_id,
                                                                const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(agentMarkerDir m, agentMarkersOf(origin, principal_id, host));
  return m.cleanupState();
}

base::Result<bool> AgentRuntimeCleanupPending(std::string_view origin, std::string_view principal_id,
                                              const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(agentRuntimeCleanupFlags state, agentRuntimeCleanupState(origin, principal_id, host));
  return state.pending;
}

base::Error SetAgentRuntimeCleanupPendingState(std::string_view origin, std::string_view principal_id,
                                               const pellmorbus::Paths& host, bool pending, bool refresh,
                                               bool authority) {
  return withAgentCleanupStateLock(origin, principal_id, host, [&](const agentMarkerDir& m) -> base::Error {
    BASE_RETURN_IF_ERROR(m.setCleanupPendingStateLocked(pending, refresh, authority));
    if (!pending) return base::Error();
    BASE_ASSIGN_OR_RETURN(agentRuntimeCleanupFlags state, m.cleanupState());
    if (!state.refresh) return m.commitExplicitStopLocked();
    return base::Error();
  });
}

base::Result<bool> SetAgentRuntimeCleanupPendingPreservingExistingRefresh(std::string_view origin,
                                                                         std::string_view principal_id,
                                                                         const pellmorbus::Paths& host,
                                                                         bool authority) {
  return withAgentCleanupStateLock(origin, principal_id, host, [&](const agentMarkerDir& m) -> base::Result<bool> {
    BASE_ASSIGN_OR_RETURN(agentRuntimeCleanupFlags before, m.cleanupState());
    BASE_ASSIGN_OR_RETURN(bool restartAsked, m.exists(kRuntimeRefreshPendingMarker));
    BASE_RETURN_IF_ERROR(m.setCleanupPendingStateLocked(true, before.refresh || restartAsked, authority));
    BASE_ASSIGN_OR_RETURN(agentRuntimeCleanupFlags after, m.cleanupState());
    if (!after.refresh) BASE_RETURN_IF_ERROR(m.commitExplicitStopLocked());
    return after.refresh;
  });
}

base::Result<bool> setAgentRuntimeCleanupPendingExplicitStop(std::string_view origin, std::string_view principal_id,
                                                             const pellmorbus::Paths& host, bool only_if_pending) {
  return withAgentCleanupStateLock(origin, principal_id, host, [&](const agentMarkerDir& m) -> base::Result<bool> {
    BASE_ASSIGN_OR_RETURN(agentRuntimeCleanupFlags state, m.cleanupState());
    if (!only_if_pending || state.pending) BASE_RETURN_IF_ERROR(m.setCleanupPendingStateLocked(true, false, false));
    BASE_RETURN_IF_ERROR(m.commitExplicitStopLocked());
    return only_if_pending ? state.pending : true;
  });
}

base::Error CommitAgentRuntimeExplicitStopAfterCleanup(std::string_view origin, std::string_view principal_id,
                                                       const pellmorbus::Paths& host) {
  return withAgentCleanupStateLock(origin, principal_id, host, [&](const agentMarkerDir& m) -> base::Error {
    BASE_ASSIGN_OR_RETURN(agentRuntimeCleanupFlags state, m.cleanupState());
    if (state.pending) {
      return base::Error::New("agent runtime cleanup must be finalized before committing post-cleanup stop");
    }
    return m.commitExplicitStopLocked();
  });
}

base::Error SetAgentRuntimeCleanupAbsenceProven(std::string_view origin, std::string_view principal_id,
                                                const pellmorbus::Paths& host) {
  return withAgentCleanupStateLock(origin, principal_id, host, [&](const agentMarkerDir& m) -> base::Error {
    BASE_ASSIGN_OR_RETURN(agentRuntimeCleanupFlags state, m.cleanupState());
    if (!state.pending) return base::Error::New("agent runtime cleanup absence requires a pending cleanup");
    return m.set(kRuntimeCleanupAbsenceProvenMarker, true);
  });
}

base::Error FinalizeAgentRuntimeCleanup(std::string_view origin, std::string_view principal_id,
                                        const pellmorbus::Paths& host) {
  return withAgentCleanupStateLock(origin, principal_id, host, [&](const agentMarkerDir& m) -> base::Error {
    BASE_ASSIGN_OR_RETURN(agentRuntimeCleanupFlags state, m.cleanupState());
    if (!state.pending) return base::Error();
    BASE_ASSIGN_OR_RETURN(bool proven, m.exists(kRuntimeCleanupAbsenceProvenMarker));
    if (!proven) return base::Error::New("agent runtime cleanup cannot finalize before exact absence is proven");
    bool authority = state.authority;
    if (!authority) {
      BASE_ASSIGN_OR_RETURN(authority, AgentGenerationAuthorityPending(origin, principal_id, host));
    }
    if (authority) BASE_RETURN_IF_ERROR(SetAgentGenerationAuthorityPending(origin, principal_id, host, true));
    if (state.explicitStop) {
      BASE_ASSIGN_OR_RETURN(bool committed, m.exists(kRuntimeCleanupStopEpochCommittedMarker));
      if (!committed) BASE_RETURN_IF_ERROR(m.commitExplicitStopLocked());
      BASE_RETURN_IF_ERROR(m.set(kRuntimeRefreshPendingMarker, false));
    } else if (state.refresh) {
      BASE_RETURN_IF_ERROR(m.set(kRuntimeRefreshPendingMarker, true));
    }
    BASE_RETURN_IF_ERROR(m.setCleanupPendingStateLocked(false, false, false));
    return m.set(kRuntimeCleanupAbsenceProvenMarker, false);
  });
}

base::Result<uint64_t> AgentRuntimeExplicitStopEpoch(std::string_view origin, std::string_view principal_id,
                                                     const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(agentMarkerDir m, agentMarkersOf(origin, principal_id, host));
  return m.explicitStopEpoch();
}

base::Result<bool> SetAgentRuntimeRefreshPendingIfExplicitStopEpoch(std::string_view origin,
                                                                   std::string_view principal_id,
                                                                   const pellmorbus::Paths& host,
                                                                   uint64_t expected) {
  // Under the lock, so that no explicit stop is committed between the
  // comparison and the write.
  return withAgentCleanupStateLock(origin, principal_id, host, [&](const agentMarkerDir& m) -> base::Result<bool> {
    BASE_ASSIGN_OR_RETURN(uint64_t epoch, m.explicitStopEpoch());
    if (epoch != expected) return false;
    BASE_RETURN_IF_ERROR(m.set(kRuntimeRefreshPendingMarker, true));
    return true;
  });
}

base::Error SetAgentGenerationAuthorityPending(std::string_view origin, std::string_view principal_id,
                                               const pellmorbus::Paths& host, bool pending) {
  const std::string key = detail::agentGenerationAuthorityMemoryKey(origin, principal_id, host);
  authorityKeySet& pendingSet = agentAuthorityPendingSet();
  authorityKeySet& unconfirmed = agentAuthorityQuarantineUnconfirmedSet();
  if (pending) {
    pendingSet.add(key);
    base::Error markerErr =
        setAgentRuntimeMarkerContent(origin, principal_id, host, kGenerationAuthorityPendingMarker, true, kAgentMarkerSetContent);
    auto layout = AgentBindingLayout(origin, principal_id, host);
    if (!layout) return base::Join({markerErr, layout.error()});
    if (!markerErr) {
      unconfirmed.remove(key);
      return base::Error();
    }
    unconfirmed.add(key);
    auto [settled, err] = quarantineGenerationRecord(layout->GenerationPath);
    if (settled) {
      unconfirmed.remove(key);
      return base::Error();
    }
    return base::Join({markerErr, err});
  }
  base::Error markerErr =
      setAgentRuntimeMarkerContent(origin, principal_id, host, kGenerationAuthorityPendingMarker, false, "");
  auto layout = AgentBindingLayout(origin, principal_id, host);
  if (!layout) return base::Join({markerErr, layout.error()});
  const std::string quarantine = layout->GenerationPath + std::string(kAuthorityQuarantineSuffix);
  base::Error removeErr = RemoveFile(quarantine);
  if (removeErr && base::Is(removeErr, base::ErrNotExist)) {
    removeErr = base::Error();
  } else if (!removeErr) {
    if (auto dir = base::Lstat(fp::Dir(quarantine)); dir && dir->IsDir()) removeErr = SyncDir(fp::Dir(quarantine));
  }
  if (markerErr || removeErr) return base::Join({markerErr, removeErr});
  pendingSet.remove(key);
  unconfirmed.remove(key);
  return base::Error();
}

base::Result<bool> AgentGenerationAuthorityPending(std::string_view origin, std::string_view principal_id,
                                                   const pellmorbus::Paths& host) {
  if (agentAuthorityPendingSet().contains(detail::agentGenerationAuthorityMemoryKey(origin, principal_id, host))) {
    return true;
  }
  return AgentGenerationAuthorityDurablyPending(origin, principal_id, host);
}

base::Result<bool> AgentGenerationAuthorityDurablyPending(std::string_view origin, std::string_view principal_id,
                                                          const pellmorbus::Paths& host) {
  auto marker = agentRuntimeMarkerExists(origin, principal_id, host, kGenerationAuthorityPendingMarker);
  if (marker && *marker) return true;
  base::Error markerErr = base::ErrorOf(marker);
  const std::string key = detail::agentGenerationAuthorityMemoryKey(origin, principal_id, host);
  if (agentAuthorityQuarantineUnconfirmedSet().contains(key)) {
    return std::unexpected(
        base::Join({base::Error::New("agent authority quarantine durability is unconfirmed"), markerErr}));
  }
  auto layout = AgentBindingLayout(origin, principal_id, host);
  if (!layout) return std::unexpected(base::Join({markerErr, layout.error()}));
  const std::string quarantine = layout->GenerationPath + std::string(kAuthorityQuarantineSuffix);
  auto st = base::Lstat(quarantine);
  if (st) {
    if (!st->IsRegular()) return std::unexpected(base::Error::New("agent authority quarantine is not a regular file"));
    if (st->Perm() != 0) BASE_RETURN_IF_ERROR(ensureAgentAuthorityQuarantineDurable(quarantine));
    return true;
  }
  if (!base::Is(st.error(), base::ErrNotExist)) return std::unexpected(base::Join({st.error(), markerErr}));
  if (markerErr) return std::unexpected(markerErr);
  return !detail::readRegularFileNoFollow(layout->GenerationPath).has_value();
}

}  // namespace pellmorsync
