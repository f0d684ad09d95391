/*
 * Begins, takes over and hands on a native Codex listen drain, choosing from the store's schema
 * version whether to migrate first. The offline, live, inherited and controlled paths refuse a
 * version above the newest supported one. A running daemon's drain arrives as its socket answer:
 * with a generation it is matched against the store or migrated, without one it goes the legacy
 * way, and both migrating ways end in takeOverRetained. The two adopt functions check, migrate and
 * adopt inside one callback under the daemon process lock. Nothing is kept in memory between
 * calls; the drain lives in the store.
 */
#include "internal/pellmorbus/codex/lifecycle_drain.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/store/migrate.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

// Read afresh at each use, so every retry of an offer passes its own time to the store.
DrainTime now() { return std::chrono::system_clock::now(); }

// The fields of a drain answer that the command reads: a generation that is
// missing or not a string counts as empty; draining counts only as the
// boolean true.
struct DrainAnswer {
  std::string generation;
  bool draining = false;
};

// Never fails: text that does not parse, or is not an object, gives the default answer. For
// example {"generation": 7, "draining": "true"} reads as an empty generation and false, which
// sends the caller down the legacy way and is refused there.
DrainAnswer readDrainAnswer(std::string_view result) {
  DrainAnswer out;
  auto doc = base::ParseJSON(result);
  if (!doc || !doc->is_object()) return out;
  auto gen = doc->find("generation");
  if (gen != doc->end() && gen->is_string()) out.generation = gen->get<std::string>();
  auto draining = doc->find("draining");
  out.draining = draining != doc->end() && draining->is_boolean() && draining->get<bool>();
  return out;
}

// A lease this process takes over from a drain that the store marked
// retained and offered.
base::Result<CodexListenDrainLease> takeOverRetained(const base::Context& ctx, pid_t owner_pid, const Paths& paths,
                                                     std::string_view failure, std::string_view notRetained) {
  // Beginning a drain doubles as the takeover. The lease that comes back carries the generation to
  // use from here on, which callers must take instead of the one in the daemon's answer.
  auto lease = BeginCodexListenDrainAtPathWithOwnerState(ctx, owner_pid, now(), paths);
  if (!lease) return std::unexpected(base::Errorf("%s: %w", failure, lease.error()));
  // A lease that is not marked retained did not come from the drain the caller migrated, so it is
  // reported with the caller's own message and not returned as a takeover.
  if (!lease->RetainedForRepair) return std::unexpected(base::Error::New(std::string(notRetained)));
  return *lease;
}

// Callers return this before they begin, migrate or adopt anything, so a store with a newer schema
// is left as it was. The first word tells which path met it: offline, live, inherited or
// controlled.
base::Error newerSchema(std::string_view what, int64_t version) {
  return base::Errorf("%s native Codex drain schema %d is newer than supported schema %d", what, version,
                      kCodexLifecycleDrainNewestSchema);
}

}  // namespace

base::Result<CodexListenDrainLease> offlineBeginCodexListenDrain(const base::Context& ctx, pid_t owner_pid,
                                                                 const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(int64_t version, StoreSchemaVersionAtPath(ctx, paths));
  if (version > kCodexLifecycleDrainNewestSchema) return std::unexpected(newerSchema("offline", version));
  // Version 0 needs no migration, just like the newest version. Those between go through the
  // migration below, which begins the drain itself and answers its generation, so no second begin
  // follows.
  if (version == 0 || version == kCodexLifecycleDrainNewestSchema) {
    return BeginCodexListenDrainAtPathWithOwnerState(ctx, owner_pid, now(), paths);
  }
  BASE_ASSIGN_OR_RETURN(OfflineCodexDrain migrated,
                        MigrateStoreForOfflineCodexDrainAtPath(ctx, owner_pid, now(), paths));
  return CodexListenDrainLease{migrated.generation, migrated.retained_for_repair};
}

// Turns a daemon's answer to a drain request into a lease. At the newest schema the daemon's own
// generation is kept and only checked; at a lower one the store is migrated and the lease comes
// from the takeover.
base::Result<CodexListenDrainLease> codexListenSocketDrainLease(const base::Context& ctx, std::string_view result,
                                                                pid_t owner_pid, const Paths& paths) {
  const DrainAnswer answer = readDrainAnswer(result);
  if (answer.generation.empty()) return promoteLegacyCodexListenDrain(ctx, result, owner_pid, paths);
  // ValidateLocalID answers an error when the id is bad, so a true condition means invalid. The
  // text comes from another process and is checked before it reaches any store call.
  if (ValidateLocalID("gen", answer.generation)) {
    return std::unexpected(base::Error::New("native Codex drain returned an invalid generation"));
  }
  auto version = StoreSchemaVersionAtPath(ctx, paths);
  if (!version) return std::unexpected(base::Errorf("inspect live native Codex drain schema: %w", version.error()));
  if (*version > kCodexLifecycleDrainNewestSchema) return std::unexpected(newerSchema("live", *version));
  if (*version == kCodexLifecycleDrainNewestSchema) {
    auto matches = CodexListenDrainGenerationMatchesAtPath(ctx, answer.generation, paths);
    if (!matches) {
      return std::unexpected(base::Errorf("verify live native Codex drain generation: %w", matches.error()));
    }
    // The daemon answered before the store was read here, so another drain may have replaced its
    // own in between. Without this check the caller would get a lease on a generation that is no
    // longer current.
    if (!*matches) return std::unexpected(base::Error::New("native Codex drain changed during schema preparation"));
    auto retained = CodexListenDrainRetainedAtPath(ctx, answer.generation, paths);
    if (!retained) {
      return std::unexpected(base::Errorf("inspect live native Codex drain retention: %w", retained.error()));
    }
    return CodexListenDrainLease{answer.generation, *retained};
  }
  // A daemon of an older version holds a drain on an older store: migrate
  // it (the drain becomes retained and offered) and take it over.
  if (base::Error err = MigrateStoreForLiveCodexDrainAtPath(ctx, answer.generation, paths)) {
    return std::unexpected(base::Errorf("migrate live native Codex drain: %w", err));
  }
  return takeOverRetained(ctx, owner_pid, paths, "adopt migrated live native Codex drain",
                          "migrated live native Codex drain was not retained for roll-forward repair");
}

base::Result<CodexListenDrainLease> promoteLegacyCodexListenDrain(const base::Context& ctx, std::string_view result,
                                                                  pid_t owner_pid, const Paths& paths) {
  // With no generation to match, the boolean draining is the sole proof that the daemon stopped
  // admitting work. It is required before the store is touched, so a refusal leaves the schema
  // unchanged.
  if (!readDrainAnswer(result).draining) {
    return std::unexpected(base::Error::New("legacy native Codex drain returned no durable admission evidence"));
  }
  if (base::Error err = prepareCodexListenLifecycleStore(ctx, paths)) {
    return std::unexpected(base::Errorf("migrate legacy native Codex drain: %w", err));
  }
  return takeOverRetained(ctx, owner_pid, paths, "promote legacy native Codex drain",
                          "legacy native Codex drain was not retained across migration");
}

// Tells a daemon that does not know the drain operation from one that refused it. Both the exact
// error and a schema from 1 to 5 are needed: the same error at version 6, or at 0, answers false.
base::Result<bool> legacyDaemonDoesNotSupportCodexListenDrain(const base::Context& ctx, const SocketError& err,
                                                              const Paths& paths) {
  if (err.Code != "VALIDATION_ERROR" || err.Message != "invalid operation") return false;
  BASE_ASSIGN_OR_RETURN(int64_t version, StoreSchemaVersionAtPath(ctx, paths));
  return version >= 1 && version <= 5;
}

// Opening the store is what brings its schema up to date, so it is closed again at once. A failure
// to close counts as a failure of the preparation.
base::Error prepareCodexListenLifecycleStore(const base::Context& ctx, const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(Store store, OpenStore(ctx, paths));
  return store.Close();
}

base::Error retainCodexListenLifecycleDrainForRepair(const base::Context& ctx, std::string_view generation,
                                                     const Paths& paths) {
  // An empty generation means there is no drain to keep, which is success. Otherwise an unchanged
  // store is an error, because the drain named by the generation was no longer there to be marked.
  if (generation.empty()) return {};
  BASE_ASSIGN_OR_RETURN(bool changed, RetainCodexListenDrainForRepairAtPath(ctx, generation, now(), paths));
  if (!changed) return base::Error::New("native Codex lifecycle drain changed before repair fencing");
  return {};
}

// Retries only when the store call itself fails. An answer of "not changed" is final, since
// waiting would not bring the generation back.
base::Error offerCodexListenLifecycleDrainForRepair(const base::Context& ctx, std::string_view generation,
                                                    const Paths& paths, CodexDrainOfferRetry retry) {
  if (generation.empty()) return {};
  base::Error last;
  for (int attempt = 0; attempt < std::max(retry.tries, 1); ++attempt) {
    // The pause comes before every attempt but the first: tries of 3 gives at most three attempts
    // and two pauses, and 0 or less still gives one attempt. If the context ends during a pause,
    // its error is returned in place of the last store error.
    if (attempt > 0 && !base::SleepWithContext(ctx, retry.pause)) return ctx.Err();
    auto changed = OfferCodexListenDrainForRepairAtPath(ctx, generation, now(), paths);
    if (changed && *changed) return {};
    if (changed) return base::Error::New("native Codex lifecycle drain changed before repair takeover was offered");
    last = changed.error();
  }
  return last;
}

// Answers whether the adopted drain is retained for repair. An empty generation answers false
// without taking the lock.
base::Result<bool> adoptCodexListenLifecycleDrain(const base::Context& ctx, std::string_view generation,
                                                  pid_t parent_pid, pid_t own_pid, std::string_view expected_version,
                                                  const Paths& paths) {
  if (generation.empty()) return false;
  bool retained = false;
  DaemonLockRun run = WithDaemonProcessLockIfFree(
      [&]() -> base::Error {
        BASE_ASSIGN_OR_RETURN(int64_t version, StoreSchemaVersionAtPath(ctx, paths));
        if (version > kCodexLifecycleDrainNewestSchema) return newerSchema("inherited", version);
        // A version that is not blank selects the controlled adoption. There a drain that could
        // not be adopted is an error, and success always answers true; the plain adoption further
        // down passes on the retained flag it gets.
        if (!base::TrimSpace(expected_version).empty()) {
          base::Result<bool> adopted =
              version == kCodexLifecycleDrainNewestSchema || version == 0
                  ? AdoptControlledCodexListenDrainAtPath(ctx, generation, parent_pid, own_pid, expected_version,
                                                          now(), paths)
                  : MigrateAndAdoptControlledCodexListenDrainAtPath(ctx, generation, parent_pid, own_pid,
                                                                    expected_version, now(), paths);
          if (!adopted) return adopted.error();
          if (!*adopted) return ErrCodexAdmissionDrained;
          retained = true;
          return {};
        }
        // Schema 0 is a store that only the drain itself created (its tables
        // and row, no version stamp): nothing to migrate.
        if (version >= 1 && version < kCodexLifecycleDrainNewestSchema) {
          BASE_RETURN_IF_ERROR(MigrateStoreForLiveCodexDrainAtPath(ctx, generation, paths));
        }
        BASE_ASSIGN_OR_RETURN(retained,
                              adoptCodexListenDrainAtPath(ctx, generation, parent_pid, own_pid, "", now(), paths));
        return {};
      },
      paths);
  // The callback did not run and nothing failed: the lock was held by another process. This needs
  // its own error, or false would be returned as if the drain had been adopted unretained.
  if (!run.ran && !run.err) return std::unexpected(base::Error::New(std::string(kDrainAdoptLockHeld)));
  if (run.err) return std::unexpected(run.err);
  return retained;
}

base::Result<CodexListenDrainAdoption> adoptOrphanedControlledCodexListenDrainWithProcessLock(
    const base::Context& ctx, std::string_view expected_version, pid_t own_pid, const Paths& paths) {
  CodexListenDrainAdoption out;
  DaemonLockRun run = WithDaemonProcessLockIfFree(
      [&]() -> base::Error {
        BASE_ASSIGN_OR_RETURN(int64_t version, StoreSchemaVersionAtPath(ctx, paths));
        if (version > kCodexLifecycleDrainNewestSchema) return newerSchema("controlled", version);
        // Adoption without a known generation migrates only from schemas 7 and 8. The newest
        // schema and 0 are adopted in place, and a version that is none of these is refused with
        // the store unchanged.
        if (version == 7 || version == 8) {
          BASE_ASSIGN_OR_RETURN(AdoptedCodexDrain adopted, MigrateAndAdoptOrphanedControlledCodexListenDrainAtPath(
                                                               ctx, expected_version, own_pid, now(), paths));
          out = {{adopted.generation, adopted.retained_for_repair}, adopted.adopted};
        } else if (version == kCodexLifecycleDrainNewestSchema || version == 0) {
          BASE_ASSIGN_OR_RETURN(out,
                                AdoptOrphanedControlledCodexListenDrainAtPath(ctx, expected_version, own_pid, now(),
                                                                              paths));
        } else {
          return base::Errorf("controlled native Codex drain schema %d cannot be adopted", version);
        }
        // Both branches fill out, so one check covers them: a drain that was not adopted becomes
        // an error, and a returned value always has Adopted set.
        if (!out.Adopted) return ErrCodexAdmissionDrained;
        return {};
      },
      paths);
  if (!run.ran && !run.err) return std::unexpected(base::Error::New(std::string(kDrainDaemonStartingAdoptOrphan)));
  if (run.err) return std::unexpected(run.err);
  return out;
}

}  // namespace pellmorbus
