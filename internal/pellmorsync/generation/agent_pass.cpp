/*
 * Runs one sync pass for one agent binding: it finishes or drops what an interrupted pass left
 * behind, writes local changes back, fetches the agent's manifest, and commits a generation built
 * from it. Everything after the identity check happens under the sync lock, and the order of the
 * steps matters, since each relies on what the earlier ones settled. The journal on disk carries
 * an unfinished generation from one pass to the next, and its ETag lets a 304 confirm that it is
 * still wanted. Whenever the agent's authority is denied or cannot be established, the agent
 * runtime is blocked before the error goes back to the caller.
 */
#include "internal/pellmorsync/generation/agent_pass.h"

#include <cstdio>

#include "internal/base/visible_text.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/agent_settlement.h"
#include "internal/pellmorsync/engine/journal_replay.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/generation/agent_generation.h"
#include "internal/pellmorsync/generation/authority.h"
#include "internal/pellmorsync/generation/dirty_recovery.h"
#include "internal/pellmorsync/generation/publication.h"
#include "internal/pellmorsync/generation/readiness.h"
#include "internal/pellmorsync/generation/stage.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {

const base::Error ErrAgentGenerationSyncUnavailable = base::Error::Sentinel("agent generation sync is unavailable");
// Returned when local changes could not be written back yet and nothing forces a fresh manifest.
// The pass then stops before the fetch, and no new generation is planned over those changes.
const base::Error errAgentDirtyWritebackDeferred = base::Error::Sentinel("agent dirty writeback deferred");

namespace detail {

// Builds the config in memory from the binding, so origin, root and generation number cannot drift
// from the binding the pass was called with. KeyID holds the credential's id, not its secret.
// ConfiguredAt is the time of the call, so two configs for the same binding are not equal.
Config agentGenerationConfig(const PrincipalBinding& binding) {
  return Config{.Version = 1,
                .PrincipalKind = std::string(kPrincipalKindAgent),
                .BaseURL = binding.Origin,
                .Root = binding.Root,
                .Scope = "library-sync:write",
                .ScopeLabel = std::string(kAgentScopeLabel),
                .KeyID = binding.CredentialID,
                .ConfigGeneration = binding.ConfigGeneration,
                .ConfiguredAt = Now(),
                .BackgroundSync = true,
                .ManualOnly = false,
                .LiveSyncEnabled = false,
                .PushEnabled = true};
}

namespace {

namespace fp = base::filepath;

// Used only when the caller brings no client; one that is passed in keeps its own timeout.
constexpr std::chrono::seconds kAgentPassClientTimeout{60};

// Any failure to read gives "", which makes the next fetch unconditional, so a missing file costs
// one full manifest and never an error. Trimming keeps a trailing newline out of the request
// header.
std::string agentPassCachedETag(const pellmorbus::Paths& state) {
  auto read = readRegularFileNoFollow(fp::Join(state.Home, "sync", "agent-manifest-etag"));
  if (!read) return "";
  return std::string(base::TrimSpace(read->data));
}

base::Result<OnceResult> agentPassOnce(const base::Context& ctx, std::shared_ptr<base::HTTPClient> client,
                                       AgentRuntimeCallback stop, AgentRuntimeCallback refresh,
                                       const pellmorbus::Paths& host, const PrincipalBinding& binding,
                                       const pellmorbus::AgentProfile& profile) {
  // 1. Identity, before anything is touched.
  if (binding.Kind != kPrincipalKindAgent || binding.PrincipalID != profile.AgentID ||
      binding.CredentialID != profile.CredentialID || binding.DaemonID != profile.DaemonID) {
    return std::unexpected(base::Error::New("agent profile does not match principal binding"));
  }
  if (!AgentBindingOriginsEqual(profile.BaseURL, binding.Origin)) {
    return std::unexpected(base::Error::New("agent profile origin does not match principal binding"));
  }
  // 2-4. State paths, client, sync lock (released last: declared first).
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths state, AgentBindingPaths(binding.Origin, binding.PrincipalID, host));
  // The shared pointer keeps the client alive to the end of the pass; the inputs built further
  // down hold only its raw pointer.
  if (!client) client = std::make_shared<base::HTTPClient>(kAgentPassClientTimeout);
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireSyncLockContext(ctx, state));
  // 5. Currency.
  BASE_ASSIGN_OR_RETURN(bool current, AgentBindingCurrent(host, binding));
  // Asked only once the lock is held. Waiting for it can take a while, and the binding passed in
  // may have been disabled or rotated in the meantime.
  if (!current) return std::unexpected(base::Error::New("agent binding was disabled or rotated before sync"));
  // 6-8. The pending journal.
  std::optional<agentGenerationJournal> journal;
  // Leaves journal empty when there is no generation to resume; the steps below test for that.
  // Only the one error that marks a journal as unloadable is handled here, and any other ends the
  // pass, leaving the journal where it is.
  if (auto loaded = loadAgentGenerationJournal(host, binding)) {
    journal = std::move(*loaded);
  } else {
    // A journal that can never load would stop every pass: it goes aside
    // with its stage and a new generation starts from the live one.
    if (!base::Is(loaded.error(), errAgentGenerationJournalUnloadable)) return std::unexpected(loaded.error());
    BASE_ASSIGN_OR_RETURN(agentGenerationSetAside aside,
                          setAsideAgentGenerationJournal(host, binding, loaded.error()));
    std::string line = base::Sprintf("pellmor: agent %s: set aside the generation journal that does not load (%s): %s",
                                     binding.PrincipalID, aside.Reason, aside.Journal);
    if (!aside.Stage.empty()) line += ", its stage " + aside.Stage;
    line += "; a new generation starts\n";
    line = base::VisibleLines(line);  // the agent id is the service's
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // A stage that was never completed cannot be resumed. It is dropped, and the pass goes on as if
  // there had been no journal.
  if (journal && !journal->StageReady) {
    BASE_RETURN_IF_ERROR(discardAgentGenerationJournal(host, binding));
    journal.reset();
  }
  bool published = false;
  if (journal) {
    // Decides how the journal is treated. Once the bundle is in place the stage is no longer
    // validated; until then it must prove usable first.
    BASE_ASSIGN_OR_RETURN(published, agentGenerationBundlePublished(*journal, binding));
    if (!published) {
      std::vector<std::string> unfinished;
      // An invalid stage ends this pass with an error even if the discard succeeds; with the
      // journal gone, the next pass can start a new generation.
      if (base::Error invalid = validateAgentGenerationStageForResume(ctx, *journal, &unfinished)) {
        base::Error discard = discardAgentGenerationJournal(host, binding);
        return std::unexpected(
            base::Join({base::Errorf("discard invalid stage-ready agent generation: %w", invalid), discard}));
      }
      // The temporary files of the writes the kill cut short: their
      // targets were never replaced, and the resumed step writes them again.
      BASE_RETURN_IF_ERROR(settleAgentGenerationUnfinishedWrites(*journal, unfinished));
    }
    // A publish that had begun is carried through before the store is opened. One that had not
    // begun waits until the manifest confirms it. The flag keeps its earlier value here, so a
    // publish that is only completed now still goes through the manifest check below.
    if (!journal->PublishPhase.empty() || published) {
      BASE_RETURN_IF_ERROR(publishAgentGenerationBundle(*journal, host, binding));
    }
  }
  // 9. The store (closed before the lock is released).
  BASE_RETURN_IF_ERROR(ensurePrivateDirs(state));
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<syncState> store, openSyncStateWithRecoveryReconcile(ctx, true, state));
  // Locals are destroyed in reverse order: this closes the store, then the unique_ptr frees it,
  // then the lock is released. Declared any earlier, it would close a store already freed. An
  // error from Close is dropped, since a destructor cannot return it.
  struct storeCloser {
    syncState* st;
    ~storeCloser() { (void)st->Close(); }
  } closeStore{store.get()};
  // 10-11.
  BASE_RETURN_IF_ERROR(reconcileRetiredAgentGenerations(ctx, *store, false, host, binding, state));
  BASE_RETURN_IF_ERROR(ensureSafeRoot(binding.Root));
  // Lock and Client are plain pointers to things this function owns, so the inputs must not be
  // kept beyond the pass.
  agentGenerationInputs in{.Lock = &lock,
                           .Client = client.get(),
                           .Stop = stop,
                           .Refresh = refresh,
                           .Host = host,
                           .State = state,
                           .Binding = binding,
                           .Profile = profile,
                           .Cfg = agentGenerationConfig(binding)};
  BASE_RETURN_IF_ERROR(validateRootOwnership(
      binding.Root, in.Cfg, state,
      pellmorbus::PellmorCommandFor(host, "sync once --profile " + base::ShellQuoteWord(binding.Profile))));
  // 12. A published journal is only finished.
  if (journal && published) return commitAgentGeneration(ctx, in, store.get(), *journal);

  // 13. Crash replay and the write-back of dirty projections.
  replayCount replayed = replayIncompleteOpsCounted(ctx, *store, binding.Root);
  // The error travels inside the count, not in a Result, so it has to be checked explicitly before
  // the write-back starts.
  BASE_RETURN_IF_ERROR(replayed.Err);
  const Credentials creds{.Version = 1, .APIKey = profile.AgentSecret, .CreatedAt = Now()};
  dirtyAgentRecovery recovery =
      recoverDirtyAgentProjectionsLocked(ctx, lock, creds, *client, *store, state, in.Cfg);
  bool recoveryBlocked = false;
  if (recovery.Err) {
    const auto* denial = base::As<projectionFetchError>(recovery.Err);
    // Only a denial that calls for a runtime block is handled below; any other failure ends the
    // pass without touching the runtime.
    if (!denial || !projectionAuthorityRequiresRuntimeBlock(denial)) return std::unexpected(recovery.Err);
    base::Error blocked = blockAgentRuntimeForUntrustedAuthority(ctx, stop, host, binding);
    // A 401 means the credential itself is refused, so fetching the manifest with it would be
    // pointless. After other blocking denials the pass goes on, to learn from a fresh manifest
    // what the agent may still see.
    if (denial->Status == 401) {
      return std::unexpected(base::Join({agentCredentialRevokedError(), recovery.Err, blocked}));
    }
    if (blocked) return std::unexpected(base::Join({recovery.Err, blocked}));
    if (journal) {
      if (base::Error discard = discardAgentGenerationJournal(host, binding)) {
        return std::unexpected(base::Join({recovery.Err, discard}));
      }
      // With the journal gone, neither its ETag nor its stage can be used in the steps below.
      journal.reset();
    }
    recoveryBlocked = true;
  }
  // 14-15.
  BASE_ASSIGN_OR_RETURN(bool pending, AgentGenerationAuthorityPending(binding.Origin, binding.PrincipalID, host));
  // Forces a full manifest: with authority in doubt, a 304 would only confirm a state that is no
  // longer trusted. It also lets the pass continue past deferred write-backs.
  const bool fresh = pending || recoveryBlocked;
  if (recovery.Result.DirtyDeferred && !fresh) {
    if (journal) BASE_RETURN_IF_ERROR(discardAgentGenerationJournal(host, binding));
    return std::unexpected(errAgentDirtyWritebackDeferred);
  }
  // 16-17. The manifest.
  std::string etag;
  // The validator decides what a 304 will mean: with the journal's ETag, that the staged
  // generation is still right; with the cached one, that the published generation is.
  if (!fresh) etag = journal ? journal->ETag : agentPassCachedETag(state);
  // Each manifest fetch of the pass goes through here, so a denial blocks the runtime whichever
  // step ran into it.
  auto fetchManifest = [&](const std::string& validator) -> base::Result<AgentManifestFetch> {
    auto got = FetchAgentManifest(ctx, *client, profile.AgentSecret, validator, binding);
    if (got) return got;
    if (agentManifestDenialRequiresRuntimeBlock(got.error())) {
      base::Error blocked = blockAgentRuntimeForUntrustedAuthority(ctx, stop, host, binding);
      return std::unexpected(base::Join({got.error(), blocked}));
    }
    return got;
  };
  BASE_ASSIGN_OR_RETURN(AgentManifestFetch fetched, fetchManifest(etag));
  if (fetched.NotModified) {
    // 18-19.
    if (journal) return commitAgentGeneration(ctx, in, store.get(), *journal);
    if (!etag.empty()) {
      // A 304 says only that the service has nothing new, not that the local generation is intact.
      // If that is not ready, or the check itself fails, the manifest is fetched again without a
      // validator.
      auto ready = AgentGenerationReadyForBinding(host, binding);
      if (ready && *ready) {
        BASE_RETURN_IF_ERROR(completeAgentGenerationAuthority(ctx, stop, refresh, host, binding));
        return OnceResult{.Root = binding.Root, .ScopeLabel = std::string(kAgentScopeLabel)};
      }
    }
    BASE_ASSIGN_OR_RETURN(fetched, fetchManifest(""));
    // The standard fetch already turns this into an error, but it is a replaceable function, so
    // its answer is checked again.
    if (fetched.NotModified) {
      return std::unexpected(base::Error::New("unconditional agent manifest fetch returned not modified"));
    }
  }
  // 20.
  if (!fetched.Manifest) return std::unexpected(base::Error::New("agent manifest missing complete generation"));
  AgentManifest manifest = std::move(*fetched.Manifest);
  BASE_ASSIGN_OR_RETURN(std::vector<placementMeta> placements, store->listPlacements(ctx));

  // 21. The manifest's authority.
  for (int attempt = 0;; ++attempt) {
    // Set when the reconcile has already blocked the runtime through the callback, so the error
    // path below does not block it a second time. It starts anew with each attempt.
    bool blockedByDenial = false;
    std::function<base::Error()> denial = [&]() -> base::Error {
      blockedByDenial = true;
      return blockAgentRuntimeForUntrustedAuthority(ctx, stop, host, binding);
    };
    auto baseline = reconcileMigrationBaselineAuthority(ctx, *client, &manifest, placements, denial, binding, profile);
    if (!baseline) {
      base::Error blocked;
      if (!blockedByDenial) blocked = blockAgentRuntimeForUntrustedAuthority(ctx, stop, host, binding);
      return std::unexpected(base::Join({baseline.error(), blocked}));
    }
    // False means nothing had to be repaired and the manifest stands. True asks for a new manifest
    // and one more look: the first round may refetch, the second gives up, so there are at most
    // two reconciles and one refetch.
    if (!*baseline) break;
    if (attempt >= 1) {
      base::Error blocked = blockAgentRuntimeForUntrustedAuthority(ctx, stop, host, binding);
      return std::unexpected(base::Join({errAgentSyncManifestIncomplete,
                                         base::Error::New("direct-document mirror repair did not converge"), blocked}));
    }
    BASE_ASSIGN_OR_RETURN(AgentManifestFetch again, fetchManifest(""));
    if (again.NotModified || !again.Manifest) {
      return std::unexpected(base::Error::New("direct-document mirror repair returned no fresh manifest"));
    }
    manifest = std::move(*again.Manifest);
  }
  // The shared error is wrapped with %w, so callers can still recognise an incomplete manifest by
  // identity.
  if (agentManifestRequiresRuntimeRetirement(&manifest, placements)) {
    base::Error blocked = blockAgentRuntimeForUntrustedAuthority(ctx, stop, host, binding);
    return std::unexpected(base::Join(
        {base::Errorf("%w: retained placements require an authoritative generation", errAgentSyncManifestIncomplete),
         blocked}));
  }
  if (journal) {
    // Reached with a journal when the manifest came in full. An equal ETag means that the stage
    // was built from this same manifest and can be committed; otherwise it is outdated and is
    // dropped before planning.
    if (journal->ETag == manifest.ETag) return commitAgentGeneration(ctx, in, store.get(), *journal);
    BASE_RETURN_IF_ERROR(discardAgentGenerationJournal(host, binding));
    journal.reset();
  }
  // 22-23. A new generation.
  BASE_ASSIGN_OR_RETURN(agentGenerationPlan plan, planAgentGeneration(ctx, in, *store, manifest, placements));
  // The lease is closed between planning and commit, so the commit starts without it.
  plan.Budget->CloseLease();
  return commitAgentGeneration(ctx, in, store.get(), plan.Journal);
}

}  // namespace
}  // namespace detail

// The only way into the pass from other files, since the function itself has internal linkage.
// Tests and callers can put another function in its place.
base::Seam<base::Result<OnceResult>(const base::Context&, std::shared_ptr<base::HTTPClient>, AgentRuntimeCallback,
                                    AgentRuntimeCallback, const pellmorbus::Paths&, const PrincipalBinding&,
                                    const pellmorbus::AgentProfile&)>
    onceAgentBinding(detail::agentPassOnce);

}  // namespace pellmorsync
