/*
 * Installs, checks and retires agent bindings, whose state lies in two places: the host registry,
 * with the entry, its Enabled flag and its ConfigGeneration, and a per-agent epoch.json, with the
 * pending marks and the next generation to hand out. Install and logout both take the agent's
 * lease first and the host sync lock after it. They write their marks to the epoch before they
 * disable the entry, so a later call finds an interrupted retirement and resumes it. Generations
 * only grow, which lets a holder of an old selection be told apart from the current entry.
 */
#include "internal/pellmorsync/engine/agent_lifecycle.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/engine/agent_settlement.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {

namespace fp = base::filepath;

namespace {

const char* const kAgentBindingChanged = "agent binding changed before transition";

// The kind is part of the match, so an entry of another kind with the same id and origin is not
// taken for the agent's.
bool isAgentEntryOf(const PrincipalBinding& b, std::string_view origin, std::string_view principal_id) {
  return b.Kind == kPrincipalKindAgent && b.PrincipalID == principal_id && AgentBindingOriginsEqual(b.Origin, origin);
}

// The first agent entry of the selection's origin and principal.
PrincipalBinding* findAgentEntry(std::vector<PrincipalBinding>& bindings, std::string_view origin,
                                 std::string_view principal_id) {
  // The pointer leads into the vector, so callers must not add or remove bindings while they still
  // use it.
  for (PrincipalBinding& b : bindings) {
    if (isAgentEntryOf(b, origin, principal_id)) return &b;
  }
  return nullptr;
}

// The host sync lock (<home>/sync/lock), waited for without a time limit.
base::Result<detail::syncLock> acquireAgentHostSyncLock(const pellmorbus::Paths& host) {
  pellmorbus::Paths lockPaths = host;
  // A control home would point the lock at one agent's directory, as AcquireAgentBindingLease does
  // on purpose. Clearing it gives the lock that all bindings of the host share.
  lockPaths.SyncControlHome.clear();
  return detail::acquireSyncLockContext(base::Background(), lockPaths);
}

// Runs change on the loaded registry under the host sync lock.
template <class Fn>
base::Error withAgentHostRegistry(const pellmorbus::Paths& host, Fn&& change) {
  // The registry is read after the lock is taken, so a comparison and the write based on it see
  // the same entries. Saving is left to change; a callback that only compares writes nothing.
  BASE_ASSIGN_OR_RETURN(detail::syncLock lock, acquireAgentHostSyncLock(host));
  BASE_ASSIGN_OR_RETURN(BindingRegistry reg, LoadBindingRegistry(host));
  BASE_RETURN_IF_ERROR(change(reg));
  return lock.Close();
}

// The agent's whole root: <agent roots parent>/<root key>, two levels above
// its document root.
std::string agentRootDirOf(const std::string& docRoot) { return fp::Dir(fp::Dir(fp::Clean(docRoot))); }

// <home>/sync/principals/<bk>.
base::Result<std::string> bindingStateDirOf(std::string_view origin, std::string_view principal_id,
                                            const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(bindingLayout layout, AgentBindingLayout(origin, principal_id, host));
  return fp::Dir(layout.Dir);
}

// Removes a directory tree and flushes its parent; a missing tree is fine.
base::Error removeAgentTreeDurably(const std::string& dir) {
  // Lstat looks at the name itself, so a link whose target is gone still counts as present and is
  // removed.
  auto st = base::Lstat(dir);
  if (!st) return base::Is(st.error(), base::ErrNotExist) ? base::Error() : st.error();
  BASE_RETURN_IF_ERROR(base::RemoveAll(dir));
  return SyncDir(fp::Dir(dir));
}

// Temporary files of epoch writes that a killed process left behind. Every
// epoch write of the lifecycle runs under the lease, so with the lease held
// none of them is still being written.
base::Error removeStaleEpochTemps(std::string_view origin, std::string_view principal_id,
                                  const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(std::string dir, detail::agentBindingControlDir(origin, principal_id, host));
  auto entries = base::ReadDir(dir);
  if (!entries) return base::Is(entries.error(), base::ErrNotExist) ? base::Error() : entries.error();
  bool removed = false;
  for (const base::DirEntry& e : *entries) {
    // The pattern takes in names such as ".epoch.json.17.tmp" but not epoch.json itself, which has
    // no leading dot.
    if (!e.IsRegular() || !e.name.starts_with(".epoch.json.") || !e.name.ends_with(".tmp")) continue;
    if (base::Error err = RemoveFile(fp::Join(dir, e.name)); err && !base::Is(err, base::ErrNotExist)) return err;
    removed = true;
  }
  return removed ? SyncDir(dir) : base::Error();
}

// The profile's entry as a stand-in: version 0, no credential reference,
// generation 0, disabled.
PrincipalBinding agentEntryOfProfile(const pellmorbus::AgentProfile& profile, const std::string& origin,
                                     const std::string& root) {
  // Used in two ways: as it is, to tell stop_runtime which agent is meant when the registry has no
  // entry left, and as the base that upsertAgentBindingLocked completes into a real entry.
  return PrincipalBinding{.Version = 0,
                          .PrincipalID = profile.AgentID,
                          .Kind = std::string(kPrincipalKindAgent),
                          .Origin = origin,
                          .Root = root,
                          .Profile = profile.Handle,
                          .CredentialID = profile.CredentialID,
                          .CredentialKind = profile.CredentialKind,
                          .DaemonID = profile.DaemonID};
}

// Puts bindings.json and epoch.json back after a failed retirement write
// (the registry first); both restores are attempted.
base::Error rollBackRetirement(const base::Error& writeErr, const std::string& registryPath,
                               const detail::bindingFileSnapshot& registry, const std::string& epochPath,
                               const detail::bindingFileSnapshot& epoch) {
  // The second restore runs even if the first fails, since each file put back is one less to
  // repair. The write error stays the leading one in the result.
  base::Error a = detail::restoreBindingFileSnapshot(registryPath, registry);
  base::Error b = detail::restoreBindingFileSnapshot(epochPath, epoch);
  base::Error restoreErr = base::Join({a, b});
  if (!restoreErr) return writeErr;
  return base::Errorf("%w (binding rollback failed: %v)", writeErr, restoreErr);
}

}  // namespace

base::Result<std::string> agentBindingEpochPath(std::string_view origin, std::string_view principal_id,
                                                const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(std::string dir, detail::agentBindingControlDir(origin, principal_id, host));
  return fp::Join(dir, "epoch.json");
}

base::Result<agentBindingEpoch> loadAgentBindingEpoch(std::string_view origin, std::string_view principal_id,
                                                      const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(std::string path, agentBindingEpochPath(origin, principal_id, host));
  auto read = detail::readRegularFileNoFollow(path);
  if (!read) {
    // No file means that no epoch was ever saved, so the default epoch stands in and an agent's
    // first install needs no special case.
    if (base::Is(read.error(), base::ErrNotExist)) return agentBindingEpoch{};
    return std::unexpected(read.error());
  }
  return decodeAgentBindingEpoch(read->data);
}

base::Error saveAgentBindingEpoch(std::string_view origin, std::string_view principal_id,
                                  const agentBindingEpoch& epoch, const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(std::string path, agentBindingEpochPath(origin, principal_id, host));
  // The control directory may not exist yet, so it is made before the write. The directory is
  // private to the account (0700), as is the file (0600).
  BASE_RETURN_IF_ERROR(detail::mkdirAllDurableWith(fp::Dir(path), 0700, detail::syncSnapshotPushJournalDir));
  return detail::atomicWriteFile(path, encodeAgentBindingEpoch(epoch), 0600);
}

base::Result<bool> AgentBindingTransitionPending(std::string_view origin, std::string_view principal_id,
                                                 const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(agentBindingEpoch e, loadAgentBindingEpoch(origin, principal_id, host));
  // Either mark is enough: a retirement or purge that was begun has to be finished before the
  // binding can count as settled.
  return e.RetirePending || e.PurgePending;
}

base::Result<AgentBindingLeaseRelease> AcquireAgentBindingLease(const base::Context& ctx, std::string_view origin,
                                                                std::string_view principal_id,
                                                                const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(std::string dir, detail::agentBindingControlDir(origin, principal_id, host));
  // The same file as the agent engine's sync lock (its Paths carry this
  // control home).
  pellmorbus::Paths control = host;
  // dir is the control directory itself, and SyncControlHome takes its parent.
  control.SyncControlHome = fp::Dir(dir);
  BASE_ASSIGN_OR_RETURN(detail::syncLock lock, detail::acquireSyncLockContext(ctx, control));
  // The lock moves into shared ownership so that copies of the returned function refer to one
  // lock, which lives as long as any copy does.
  auto held = std::make_shared<detail::syncLock>(std::move(lock));
  return AgentBindingLeaseRelease([held]() { return held->Close(); });
}

base::Result<bool> AgentBindingCurrent(const pellmorbus::Paths& host, const PrincipalBinding& selection) {
  BASE_ASSIGN_OR_RETURN(agentBindingEpoch e, loadAgentBindingEpoch(selection.Origin, selection.PrincipalID, host));
  // The epoch is looked at before the registry because a retirement marks it first. In the moment
  // between the two writes the entry still says enabled, and this check already answers false.
  if (e.PurgePending || e.RetirePending) return false;
  BASE_ASSIGN_OR_RETURN(BindingRegistry reg, LoadBindingRegistry(host));
  const PrincipalBinding* entry = findAgentEntry(reg.Bindings, selection.Origin, selection.PrincipalID);
  // The credential and the generation must both match, so a selection taken before a reinstall is
  // no longer current even if the credential stayed the same.
  return entry != nullptr && entry->Enabled && entry->CredentialID == selection.CredentialID &&
         entry->ConfigGeneration == selection.ConfigGeneration;
}

namespace detail {

// Stricter than AgentBindingCurrent about its source: it reads under the host lock, so no other
// holder is halfway through a change. It does not look at the epoch, which its caller has already
// done, and it tells a missing entry from a changed one.
base::Error agentBindingSelectionCurrent(const pellmorbus::Paths& host, const PrincipalBinding& selection) {
  return withAgentHostRegistry(host, [&](BindingRegistry& reg) -> base::Error {
    const PrincipalBinding* entry = findAgentEntry(reg.Bindings, selection.Origin, selection.PrincipalID);
    if (entry == nullptr) return base::Error::New("agent binding no longer exists");
    if (entry->Enabled && entry->CredentialID == selection.CredentialID &&
        entry->ConfigGeneration == selection.ConfigGeneration) {
      return base::Error();
    }
    return base::Error::New(kAgentBindingChanged);
  });
}

// The looser check for a purge or for a binding that is already disabled: it also accepts the
// state that an earlier ensureAgentBindingDisabled left behind.
base::Error agentBindingSelectionRetirable(const pellmorbus::Paths& host, const PrincipalBinding& selection) {
  return withAgentHostRegistry(host, [&](BindingRegistry& reg) -> base::Error {
    const PrincipalBinding* entry = findAgentEntry(reg.Bindings, selection.Origin, selection.PrincipalID);
    if (entry == nullptr) return base::Error::New("agent binding no longer exists");
    const int64_t g = selection.ConfigGeneration;
    // With a selection of generation 4, an enabled entry must be at 4, and a disabled one may be
    // at 4 or at 5, the number it gets when it is disabled. An enabled entry at 5 is a newer
    // install and is refused.
    bool ok = entry->CredentialID == selection.CredentialID &&
              (entry->Enabled ? entry->ConfigGeneration == g
                              : (entry->ConfigGeneration == g || entry->ConfigGeneration == g + 1));
    return ok ? base::Error() : base::Error::New(kAgentBindingChanged);
  });
}

// Can be repeated: the first call moves an enabled entry from g to g + 1 and disables it, and
// later calls with the same selection find that result and write nothing. This is what lets an
// interrupted logout run again from the top.
base::Error ensureAgentBindingDisabled(const pellmorbus::Paths& host, const PrincipalBinding& selection) {
  return withAgentHostRegistry(host, [&](BindingRegistry& reg) -> base::Error {
    PrincipalBinding* entry = findAgentEntry(reg.Bindings, selection.Origin, selection.PrincipalID);
    if (entry == nullptr) return base::Error::New("agent binding no longer exists");
    const int64_t g = selection.ConfigGeneration;
    if (entry->CredentialID != selection.CredentialID) return base::Error::New(kAgentBindingChanged);
    if (entry->Enabled && entry->ConfigGeneration == g) {
      entry->Enabled = false;
      // The new number makes selections taken while the binding was enabled fail the comparison,
      // also where only the generation is looked at.
      entry->ConfigGeneration = g + 1;
      return SaveBindingRegistry(reg.Version, reg.Bindings, host);
    }
    if (!entry->Enabled && (entry->ConfigGeneration == g || entry->ConfigGeneration == g + 1)) return base::Error();
    return base::Error::New(kAgentBindingChanged);
  });
}

// The last step of a purge. Unlike the checks above it does not compare credential or generation,
// only that the entry is no longer enabled.
base::Error removeDisabledAgentBinding(const pellmorbus::Paths& host, const PrincipalBinding& selection) {
  return withAgentHostRegistry(host, [&](BindingRegistry& reg) -> base::Error {
    if (findAgentEntry(reg.Bindings, selection.Origin, selection.PrincipalID) == nullptr) {
      return base::Error::New("agent binding no longer exists");
    }
    std::vector<PrincipalBinding> kept;
    // Duplicates of the agent are dropped together. One enabled entry among them ends the call
    // before anything is saved, so the registry stays whole.
    for (const PrincipalBinding& b : reg.Bindings) {
      if (!isAgentEntryOf(b, selection.Origin, selection.PrincipalID)) {
        kept.push_back(b);
      } else if (b.Enabled) {
        return base::Error::New("refusing to purge an enabled agent binding");
      }
    }
    return SaveBindingRegistry(reg.Version, kept, host);
  });
}

// Empties the agent's bundle around the documents. For a root of /r/key/current/docs it deletes
// what lies beside "current" in /r/key and beside "docs" in /r/key/current, and does not open docs
// itself.
base::Error removeAgentBundleStatePreservingProjectionRoot(const PrincipalBinding& selection) {
  const std::string root = fp::Clean(selection.Root);
  const std::string current = fp::Dir(root);
  // Everything beside the two kept names is deleted below, so a root with another shape must be
  // refused before the first removal.
  if (fp::Base(root) != "docs" || fp::Base(current) != "current") {
    return base::Error::New("agent projection root has an unexpected layout");
  }
  const std::string bundle = fp::Dir(current);
  for (const auto& [dir, keep] : {std::pair{bundle, "current"}, std::pair{current, "docs"}}) {
    auto entries = base::ReadDir(dir);
    if (!entries) {
      // A directory that does not exist has nothing to clear, so a repeated purge ends here
      // without an error.
      if (base::Is(entries.error(), base::ErrNotExist)) return base::Error();
      return entries.error();
    }
    for (const base::DirEntry& e : *entries) {
      if (e.name == keep) continue;
      BASE_RETURN_IF_ERROR(base::RemoveAll(fp::Join(dir, e.name)));
    }
  }
  BASE_RETURN_IF_ERROR(SyncDir(current));
  return SyncDir(bundle);
}

// A missing file is recorded as such, not as an error, so that restoring can bring back its
// absence too.
base::Result<bindingFileSnapshot> captureBindingFileSnapshot(const std::string& path) {
  auto read = readRegularFileNoFollow(path);
  if (!read) {
    if (base::Is(read.error(), base::ErrNotExist)) return bindingFileSnapshot{};
    return std::unexpected(read.error());
  }
  return bindingFileSnapshot{.existed = true, .data = std::move(read->data), .perm = read->stat.Perm()};
}

base::Error restoreBindingFileSnapshot(const std::string& path, const bindingFileSnapshot& snapshot) {
  if (snapshot.existed) {
    return pellmorbus::WritePrivateFileAtomicExistingDir(path, snapshot.data, static_cast<mode_t>(snapshot.perm));
  }
  // The file did not exist when the snapshot was taken, so one written since is removed. If it was
  // never written there is nothing to undo, and the missing name is ignored.
  if (base::Error err = RemoveFile(path); err && !base::Is(err, base::ErrNotExist)) return err;
  return SyncDir(fp::Dir(path));
}

// Writes the binding for profile and hands out its generation. It takes no lock itself: the caller
// must hold the agent's lease and the host sync lock, because both files are read here and written
// back later.
base::Result<PrincipalBinding> upsertAgentBindingLocked(const pellmorbus::Paths& host,
                                                        const pellmorbus::AgentProfile& profile) {
  if (profile.AgentID.empty() || profile.CredentialID.empty() || profile.CredentialKind.empty() ||
      profile.DaemonID.empty() || profile.Path.empty()) {
    return std::unexpected(base::Error::New("agent profile is missing stable binding fields"));
  }
  BASE_ASSIGN_OR_RETURN(std::string origin, CanonicalAgentBindingOrigin(profile.BaseURL));
  BASE_ASSIGN_OR_RETURN(std::string root, DefaultAgentRoot(origin, profile.AgentID, host));
  // The credential is stored relative to the home. With home /h, the path /h/agents/a.json becomes
  // "agents/a.json", while /other/a.json gives "../other/a.json" and is refused. A name that
  // merely starts with two dots, such as "..a", stays allowed.
  auto ref = fp::Rel(fp::Clean(host.Home), fp::Clean(profile.Path));
  if (!ref || *ref == ".." || ref->starts_with("../")) {
    return std::unexpected(base::Error::New("agent credential reference escapes pellmor home"));
  }
  BASE_ASSIGN_OR_RETURN(BindingRegistry reg, LoadBindingRegistry(host));
  BASE_ASSIGN_OR_RETURN(agentBindingEpoch epoch, loadAgentBindingEpoch(origin, profile.AgentID, host));

  // Trees left from the purged binding must not flow into the new one. The mark is cleared only in
  // the epoch saved near the end, so a failure before then makes the next install purge again, and
  // trees that are already gone do no harm.
  if (epoch.PurgePending) {
    // Finish the purge an earlier call began.
    BASE_RETURN_IF_ERROR(removeAgentTreeDurably(agentRootDirOf(root)));
    BASE_ASSIGN_OR_RETURN(std::string stateDir, bindingStateDirOf(origin, profile.AgentID, host));
    BASE_RETURN_IF_ERROR(removeAgentTreeDurably(stateDir));
    std::erase_if(reg.Bindings, [&](const PrincipalBinding& b) { return isAgentEntryOf(b, origin, profile.AgentID); });
    BASE_RETURN_IF_ERROR(SaveBindingRegistry(reg.Version, reg.Bindings, host));
  }

  PrincipalBinding entry = agentEntryOfProfile(profile, origin, root);
  entry.Version = 1;
  entry.CredentialRef = *ref;
  entry.ConfigGeneration = epoch.NextGeneration;
  entry.Enabled = true;
  PrincipalBinding* replaced = nullptr;
  // Handles are compared without regard to ASCII case and across origins: with "Bot" bound to one
  // agent, "bot" cannot be bound to another. The agent's own entry is exempt, so it can be
  // installed again under the same handle.
  const std::string handle = base::ToLowerASCII(profile.Handle);
  for (PrincipalBinding& b : reg.Bindings) {
    if (isAgentEntryOf(b, origin, profile.AgentID)) {
      if (replaced == nullptr) {
        // The larger of the two sources wins. With an entry at 4 and a NextGeneration of 5 the
        // result is 5; if the epoch were lost and lower, the entry alone would still give 5.
        entry.ConfigGeneration = std::max(entry.ConfigGeneration, b.ConfigGeneration + 1);
        replaced = &b;
      }
    } else if (b.Kind == kPrincipalKindAgent && base::ToLowerASCII(b.Profile) == handle) {
      return std::unexpected(base::Error::New("profile is already bound to a different stable principal"));
    }
  }
  if (replaced != nullptr) {
    *replaced = entry;
  } else {
    reg.Bindings.push_back(entry);
  }

  // The epoch is saved before the registry. A failure between the two writes then skips a number
  // instead of letting one generation be handed out twice.
  agentBindingEpoch next = epoch;
  next.NextGeneration = entry.ConfigGeneration + 1;
  next.RetirePending = false;
  next.PurgePending = false;
  BASE_RETURN_IF_ERROR(saveAgentBindingEpoch(origin, profile.AgentID, next, host));
  // Sorted by origin and then by id, so the stored order does not depend on the order of installs.
  // replaced may point at another binding after this, which is why the local entry is returned.
  std::stable_sort(reg.Bindings.begin(), reg.Bindings.end(), [](const PrincipalBinding& a, const PrincipalBinding& b) {
    if (a.Origin != b.Origin) return a.Origin < b.Origin;
    return a.PrincipalID < b.PrincipalID;
  });
  BASE_RETURN_IF_ERROR(SaveBindingRegistry(reg.Version, reg.Bindings, host));
  return entry;
}

}  // namespace detail

// An existing binding is retired and its runtime stopped before the new one is written, so the old
// runtime and the new binding do not overlap. Both locks are held throughout, also while
// stop_runtime runs.
base::Result<PrincipalBinding> UpsertAgentBindingWithLifecycle(const base::Context& ctx,
                                                               const AgentRuntimeStopFunc& stop_runtime,
                                                               const pellmorbus::Paths& host,
                                                               const pellmorbus::AgentProfile& profile) {
  using namespace detail;
  if (profile.AgentID.empty()) {
    return std::unexpected(base::Error::New("agent profile is missing stable binding fields"));
  }
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths agent, AgentBindingPaths(profile.BaseURL, profile.AgentID, host));
  // The wait ignores ctx, which here reaches only stop_runtime.
  BASE_ASSIGN_OR_RETURN(syncLock lease, acquireSyncLockContext(base::Background(), agent));
  BASE_RETURN_IF_ERROR(removeStaleEpochTemps(profile.BaseURL, profile.AgentID, host));
  BASE_ASSIGN_OR_RETURN(syncLock hostLock, acquireAgentHostSyncLock(host));
  // With no way to stop a runtime, the retirement is skipped and the entry is replaced directly.
  if (!stop_runtime) return upsertAgentBindingLocked(host, profile);

  BASE_ASSIGN_OR_RETURN(agentBindingEpoch epoch, loadAgentBindingEpoch(profile.BaseURL, profile.AgentID, host));
  BASE_ASSIGN_OR_RETURN(BindingRegistry reg, LoadBindingRegistry(host));
  BASE_ASSIGN_OR_RETURN(std::string origin, CanonicalAgentBindingOrigin(profile.BaseURL));
  const std::string registryPath = fp::Join(host.Home, "sync", "bindings.json");
  BASE_ASSIGN_OR_RETURN(std::string epochPath, agentBindingEpochPath(origin, profile.AgentID, host));
  // Both snapshots are taken before the first write, since a failed retirement has to put back
  // exactly what was there.
  BASE_ASSIGN_OR_RETURN(bindingFileSnapshot registrySnap, captureBindingFileSnapshot(registryPath));
  BASE_ASSIGN_OR_RETURN(bindingFileSnapshot epochSnap, captureBindingFileSnapshot(epochPath));

  PrincipalBinding* entry = findAgentEntry(reg.Bindings, origin, profile.AgentID);
  if (entry != nullptr) {
    base::Error writeErr;
    if (!epoch.RetirePending) {
      epoch.RetirePending = true;
      // Room for two steps: the retired entry and its replacement. An entry at 4 is retired as 5,
      // NextGeneration becomes 6, and the install below takes max(6, 5 + 1) = 6 and saves 7.
      epoch.NextGeneration = std::max(epoch.NextGeneration, entry->ConfigGeneration + 2);
      writeErr = saveAgentBindingEpoch(origin, profile.AgentID, epoch, host);
      if (!writeErr) {
        entry->Enabled = false;
        entry->ConfigGeneration++;
        writeErr = SaveBindingRegistry(reg.Version, reg.Bindings, host);
      }
    } else if (entry->Enabled) {
      // The mark was saved by an earlier attempt that did not get as far as the registry, so only
      // the missing half is done. An entry that is already disabled needs no write and goes
      // straight on to the stop.
      entry->Enabled = false;
      entry->ConfigGeneration++;
      writeErr = SaveBindingRegistry(reg.Version, reg.Bindings, host);
    }
    // Only failed writes are rolled back. Once both files are written the retirement stands, even
    // if stopping the runtime then fails.
    if (writeErr) return std::unexpected(rollBackRetirement(writeErr, registryPath, registrySnap, epochPath, epochSnap));
    // A failure leaves the retirement marks for the next install.
    BASE_RETURN_IF_ERROR(stop_runtime(ctx, epoch.PurgePending, *entry));
  } else if (epoch.RetirePending) {
    // An earlier attempt retired the entry and it has gone since: stop what
    // may still run under it.
    BASE_ASSIGN_OR_RETURN(std::string root, DefaultAgentRoot(origin, profile.AgentID, host));
    BASE_RETURN_IF_ERROR(stop_runtime(ctx, epoch.PurgePending, agentEntryOfProfile(profile, origin, root)));
  }
  // Replaces the disabled entry with an enabled one and clears the pending marks, which ends the
  // retirement begun above.
  return upsertAgentBindingLocked(host, profile);
}

// Retires one binding and, for a purge, deletes its trees and its entry as well. The order carries
// the recovery: mark the epoch, disable the entry, stop the runtime, settle generations, remove
// files, and clear the marks near the end. A call that fails on the way can be repeated with the
// same selection.
base::Result<LogoutResult> logoutAgentBindingWithLifecycle(const base::Context& ctx, bool /*purge_local*/, bool purge,
                                                           bool preserve_roots,
                                                           const AgentRuntimeStopFunc& stop_runtime,
                                                           const pellmorbus::Paths& host,
                                                           const PrincipalBinding& selection) {
  using namespace detail;
  if (selection.Kind != kPrincipalKindAgent) {
    return std::unexpected(base::Error::New("agent logout requires an agent binding"));
  }
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths agent, AgentBindingPaths(selection.Origin, selection.PrincipalID, host));
  // Directories are removed below from the root: it must be the binding's
  // own, as the registry holds it.
  BASE_ASSIGN_OR_RETURN(std::string defaultRoot, DefaultAgentRoot(selection.Origin, selection.PrincipalID, host));
  if (fp::Clean(selection.Root) != defaultRoot) {
    return std::unexpected(base::Error::New("agent projection root has an unexpected layout"));
  }
  // Unlike an install, this wait ends when ctx does. The host lock is not held across the whole
  // call; the registry helpers below take it for the length of one change.
  BASE_ASSIGN_OR_RETURN(syncLock lease, acquireSyncLockContext(ctx, agent));
  const std::string& origin = selection.Origin;
  const std::string& id = selection.PrincipalID;
  BASE_RETURN_IF_ERROR(removeStaleEpochTemps(origin, id, host));

  BASE_ASSIGN_OR_RETURN(agentBindingEpoch epoch, loadAgentBindingEpoch(origin, id, host));
  // A purge that was once begun is carried on even if this call asks for a plain logout, since
  // part of the data may already be gone.
  const bool purging = purge || epoch.PurgePending;
  if (epoch.RetirePending) {
    // Turns a pending retirement into a purge. The mark is saved before any deletion, so an
    // interruption from here on is resumed as a purge.
    if (purging && !epoch.PurgePending) {
      epoch.PurgePending = true;
      BASE_RETURN_IF_ERROR(saveAgentBindingEpoch(origin, id, epoch, host));
    }
  } else {
    // A retirement needs the live binding, unless the caller chose a binding
    // that is already disabled (`sync logout` of a retired agent): that one
    // only has to be still the same entry, as for a purge.
    BASE_RETURN_IF_ERROR(purge || !selection.Enabled ? agentBindingSelectionRetirable(host, selection)
                                                     : agentBindingSelectionCurrent(host, selection));
    epoch.RetirePending = true;
    epoch.PurgePending = purge;
    // The same reserve as on install. A selection at 4 leaves 6 here and is disabled at 5, so a
    // later install gets 6, also after a purge has removed the entry that held the 5.
    epoch.NextGeneration = std::max(epoch.NextGeneration, selection.ConfigGeneration + 2);
    BASE_RETURN_IF_ERROR(saveAgentBindingEpoch(origin, id, epoch, host));
  }
  // Runs for a resumed retirement too, where the selection was not checked above; its comparison
  // of credential and generation then stands in for that check.
  BASE_RETURN_IF_ERROR(ensureAgentBindingDisabled(host, selection));
  // The entry is disabled before the stop, so a runtime that checks its binding again during the
  // stop finds it no longer current.
  if (stop_runtime) BASE_RETURN_IF_ERROR(stop_runtime(ctx, purging, selection));
  BASE_RETURN_IF_ERROR(reconcilePendingAgentGenerationForLogout(host, selection));
  {
    BASE_ASSIGN_OR_RETURN(std::unique_ptr<syncState> st, openSyncStateWithRecoveryReconcile(ctx, true, agent));
    // The state is closed whatever the reconcile gave, and the reconcile's error is reported
    // first. The block ends before files are removed, so this handle is not open when the state
    // tree goes.
    base::Error err = reconcileRetiredAgentGenerations(ctx, *st, purging, host, selection, agent);
    base::Error closeErr = st->Close();
    BASE_RETURN_IF_ERROR(err);
    BASE_RETURN_IF_ERROR(closeErr);
  }

  LogoutResult result;
  if (!preserve_roots) {
    BASE_ASSIGN_OR_RETURN(purgeCounts counts, purgeLocalProjections(ctx, selection.Root, agent));
    const std::string sync = syncDir(agent);
    // These files may each be missing, for instance when an earlier attempt got this far, so a
    // missing one is skipped while other errors stop the logout.
    for (const char* name : {"config.json", "agent-manifest-etag", "last-sync-at"}) {
      if (base::Error err = RemoveFile(fp::Join(sync, name)); err && !base::Is(err, base::ErrNotExist)) {
        return std::unexpected(err);
      }
    }
    result.PurgedLocal = true;
    result.ProjectionsRemoved = counts.ProjectionsRemoved;
    result.RecoveriesPreserved = counts.RecoveriesPreserved;
  }

  if (purging) {
    // With the roots preserved just the parts around the documents go; otherwise the agent's whole
    // root directory is deleted, including what the local purge left there.
    if (preserve_roots) {
      BASE_RETURN_IF_ERROR(removeAgentBundleStatePreservingProjectionRoot(selection));
    } else {
      BASE_RETURN_IF_ERROR(removeAgentTreeDurably(agentRootDirOf(selection.Root)));
    }
    BASE_ASSIGN_OR_RETURN(std::string stateDir, bindingStateDirOf(origin, id, host));
    BASE_RETURN_IF_ERROR(removeAgentTreeDurably(stateDir));
    // The marks go only after both trees are deleted. An error before this point leaves
    // PurgePending set, and the next logout or install completes the purge.
    epoch.RetirePending = false;
    epoch.PurgePending = false;
    BASE_RETURN_IF_ERROR(saveAgentBindingEpoch(origin, id, epoch, host));
    // Comes after the epoch is saved. If this step fails, a disabled entry without marks remains,
    // which a new purge accepts through agentBindingSelectionRetirable.
    BASE_RETURN_IF_ERROR(removeDisabledAgentBinding(host, selection));
    // Overrides the count from the local purge, so a purge reports no recoveries as kept.
    result.RecoveriesPreserved = 0;
  } else {
    // A plain logout keeps the entry, disabled and with its raised generation, and NextGeneration
    // keeps the reserve for a later install.
    epoch.RetirePending = false;
    BASE_RETURN_IF_ERROR(saveAgentBindingEpoch(origin, id, epoch, host));
  }
  result.Removed = true;
  result.ServerRevoked = false;
  // The lease is closed explicitly so that a failure to release it reaches the caller, in place of
  // the result.
  BASE_RETURN_IF_ERROR(lease.Close());
  return result;
}

}  // namespace pellmorsync
