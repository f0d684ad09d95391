// pellmor-sync-probe: runs one sync engine operation on a home, the way the
// engine's writers run it, so that a test can kill it at an exact durable
// step and check what the next replay makes of the files left behind.
//
//   pellmor-sync-probe --home H --root R --op write --visible vi_1 --slug plan
//                      --target R/Plan.md --data-file new.md [--crash-at 3]
//
// With --crash-at k the process ends with _exit(75) at the k-th call of the
// file steps of the engine (Fsync, RenameAt2, LinkAt, SyncDir, and a flush
// left to the flush of a whole tree), before that
// call runs. Without it (or when the operation makes fewer calls) it prints
// "ok <calls>" and exits 0. Any error is printed and exits 1. With
// --no-flush an Fsync step is counted (and killed at) but its fsync is not
// run (a directory flush still opens the directory): a process that dies
// keeps what it wrote, so a kill loop proves the same without waiting on
// the disk. With --crash-at-temp k it ends the same way at the rename of the
// k-th temporary file of an atomic write inside a generation stage's state
// tree (".<name>.<digits>.tmp" below ".generation-*/state/"): the write has
// its temporary file and has not renamed it.
//
// Operations:
//   write             rewrite of a writable projection (exchange, guard of
//                     the retired file)
//   read-only-create  first install of a read-only projection
//   read-only-rewrite rewrite of a read-only projection
//   move              install at --target, then retirement of --old-path
//   promote           promotion of the open guards of --visible
//   project           the projection writer: revision --revision of a
//                     document allocated at --target, writable unless
//                     --read-only
//   absent            removal of the placement of --visible as absent from
//                     a snapshot that covers its section
//   purge             purge of the projections of --root under the sync lock
//   claim             claims --root for the home; prints "marker <root_uuid>
//                     created" or "... adopted"
//   once              a full library sync pass of --home (prints its JSON)
//   scan              the local scan of --home (prints its JSON)
//   refresh           the refresh of document --slug of --home
//   push              the push of document --slug's local edit of --home, as
//                     the scan starts it (prints "refreshed <n> pending <0|1>")
//   agent-preserve    --repeat (default 1) recoveries of --data-file for
//                     --visible in the store of agent --slug (an ag_ id) of
//                     host home --home, under the agent's sync lock, with no
//                     OS keyring
// The last four print "start" on standard output first, once the process
// is about to run the operation (and so to wait for the sync lock).
//   upsert            installs the binding of agent profile --profile of
//                     --home (a re-install retires the old one first; the
//                     runtime stop is a no-op); prints "generation <n>"
//   logout            retires the binding --profile held before the call
//   purge-binding     purges it
// For the last two the binding is the registry entry of --profile when the
// probe starts, or the one the test wrote to --data-file (JSON).
//   agent-once        one agent sync pass of agent profile --profile of host
//                     home --home, agent roots below --root, no OS keyring,
//                     no runtime callbacks (prints its JSON)
//   journal-save      saves the generation journal of --data-file (its JSON)
//                     for the binding of agent profile --profile of host
//                     home --home, agent roots below --root (free space
//                     taken as 64 GiB)
//   authority         prints "pending true" or "pending false": the durable
//                     generation authority of --origin and --principal, as
//                     a process that never set it reads it
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorsync/engine/absent_removal.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/guard_promotion.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/logout.h"
#include "internal/pellmorsync/engine/projection_writer.h"
#include "internal/pellmorsync/engine/refresh.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/engine/root_files.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/deferred_sync.h"
#include "internal/pellmorsync/files/exchange_install.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/generation/agent_journal.h"
#include "internal/pellmorsync/generation/agent_pass.h"
#include "internal/pellmorsync/seams.h"

namespace {

namespace fp = base::filepath;
using namespace pellmorsync::detail;

constexpr int kCrashExit = 75;

std::atomic<long> calls{0};
long crashAt = 0;
long crashAtTemp = 0;
long stageTemps = 0;
bool noFlush = false;

bool stagedStateTemp(const std::string& path) {
  const std::string name = fp::Base(path);
  return path.find("/.generation-") != std::string::npos && path.find("/state/") != std::string::npos &&
         name.starts_with(".") && name.ends_with(".tmp");
}

void step() {
  long n = ++calls;
  if (crashAt > 0 && n == crashAt) ::_exit(kCrashExit);
}

// Counts the file steps of the engine (and ends the process at --crash-at)
// for the rest of the process.
void countSteps() {
  pellmorsync::Fsync.Swap([](int fd) {
    step();
    return noFlush ? base::Error() : base::Fsync(fd);
  });
  pellmorsync::SyncDir.Swap([](const std::string& dir) {
    step();
    return syncSnapshotPushJournalDir(dir);  // opens dir, then the Fsync step
  });
  deferredFlushSkipped.Swap([] { step(); });
  pellmorsync::RenameAt2.Swap([](int fromdir, const std::string& from, int todir, const std::string& to,
                                 base::RenameMode mode) {
    if (crashAtTemp > 0 && stagedStateTemp(from) && ++stageTemps == crashAtTemp) ::_exit(kCrashExit);
    step();
    return base::RenameAt2(fromdir, from, todir, to, mode);
  });
  pellmorsync::LinkAt.Swap([](int fromdir, const std::string& from, int todir, const std::string& to, int flags) {
    step();
    return base::LinkAt(fromdir, from, todir, to, flags);
  });
}

int fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "pellmor-sync-probe: %s: %s\n", what.c_str(), err.Message().c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: pellmor-sync-probe --home DIR --root DIR --op OP --visible ID [--slug S] [--target PATH]\n"
               "                          [--old-path PATH] [--data-file FILE] [--revision N] [--read-only]\n"
               "                          [--crash-at K]\n"
               "       pellmor-sync-probe --home DIR --op upsert|logout|purge-binding --profile HANDLE\n"
               "                          [--data-file SELECTION.json] [--crash-at K]\n"
               "       pellmor-sync-probe --home DIR --root AGENT-ROOTS --op agent-once --profile HANDLE [--crash-at K]\n"
               "                          [--crash-at-temp K]\n"
               "                          [--no-flush]\n"
               "       pellmor-sync-probe --home DIR --root AGENT-ROOTS --op journal-save --profile HANDLE\n"
               "                          --data-file JOURNAL.json [--crash-at K]\n");
  return 2;
}

struct probeArgs {
  std::string home, root, op, visible, slug, target, oldPath, data, revision, repeat, profile, origin, principal;
  bool readOnly = false;
};

placementMeta placementFor(const probeArgs& a, std::string_view data, bool readOnly) {
  std::string hash = base::SHA256Hex(data);
  return placementMeta{.VisibleInstanceID = a.visible,
                       .Slug = a.slug,
                       .Section = "my_files",
                       .AccessRole = readOnly ? "viewer" : "owner",
                       .ReadOnly = readOnly,
                       .Path = a.target,
                       .CanonicalPath = a.target,
                       .ContentHash = hash,
                       .BodyContentHash = hash,
                       .RenderedProjectionHash = hash,
                       .ProjectionFormatVersion = 1,
                       .LastSeenSnapshot = "snap_probe",
                       .UpdatedAt = pellmorsync::Now()};
}

// The placement metadata file, then the row.
base::Error recordPlacement(const base::Context& ctx, syncState& st, const placementMeta& p) {
  BASE_RETURN_IF_ERROR(writePlacementMetadata(p, st.paths));
  return st.upsertPlacement(ctx, p);
}

// The current bytes at the target when the placement wrote them.
base::Result<std::optional<std::string>> currentBytes(const probeArgs& a) {
  auto read = readRegularFileNoFollow(a.target);
  if (!read) {
    if (base::Is(read.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(read.error());
  }
  return std::optional<std::string>(std::move(read->data));
}

// A projection install as the writer runs it: promote, begin, install,
// record, keep the retired file under a guard, finish.
base::Error install(const base::Context& ctx, syncState& st, const probeArgs& a, bool writable) {
  BASE_ASSIGN_OR_RETURN(std::optional<std::string> current, currentBytes(a));
  BASE_RETURN_IF_ERROR(ErrorOf(promoteRetiredProjectionGuardsForVisibleID(ctx, st, a.root, a.visible, false)));
  BASE_ASSIGN_OR_RETURN(syncOp op, beginOp(ctx, st, writable ? kOpWriteProjection : kOpWriteProjectionReadOnly,
                                           a.visible, a.slug, a.target, "snap_probe"));
  auto run = [&]() -> base::Error {
    BASE_ASSIGN_OR_RETURN(atomicExchangeWriteResult res,
                          atomicExchangeWriteFileOwnedManaged(a.root, a.target, a.data, current.value_or(""),
                                                              current.has_value(), writable ? 0644 : 0444, op.ID));
    if (res.outcome != atomicExchangeCreated && res.outcome != atomicExchangeExchanged) {
      return base::Errorf("unexpected install outcome %s", res.outcome);
    }
    BASE_RETURN_IF_ERROR(recordPlacement(ctx, st, placementFor(a, a.data, !writable)));
    if (res.outcome == atomicExchangeExchanged && !res.retiredPath.empty()) {
      bool keep = writable || res.retiredWritable;
      BASE_ASSIGN_OR_RETURN(retiredExchangeFinalizeResult fin,
                            finalizeRetiredExchangeManaged(a.root, a.target, res.retiredPath, *current, keep));
      if (fin.reingested) return base::Error::New("unexpected delayed write");
      if (keep) {
        std::string payload = encodeRetiredProjectionGuardPayload(
            {.StagePath = res.retiredPath, .ExpectedHash = base::SHA256Hex(*current)});
        BASE_RETURN_IF_ERROR(
            ErrorOf(beginOp(ctx, st, kOpRetiredProjectionGuard, a.visible, a.slug, a.target, payload)));
      }
    }
    return base::Error();
  };
  if (base::Error err = run()) {
    (void)finishOp(ctx, st, kOpStarted, err, op);
    return err;
  }
  return ErrorOf(finishOp(ctx, st, kOpComplete, base::Error(), op));
}

// A moved document: the new file first, then the old one retired under a
// guard, then the placement.
base::Error move(const base::Context& ctx, syncState& st, const probeArgs& a) {
  BASE_RETURN_IF_ERROR(ErrorOf(promoteRetiredProjectionGuardsForVisibleID(ctx, st, a.root, a.visible, false)));
  BASE_ASSIGN_OR_RETURN(syncOp op, beginOp(ctx, st, kOpWriteProjection, a.visible, a.slug, a.target, "snap_probe"));
  auto run = [&]() -> base::Error {
    BASE_ASSIGN_OR_RETURN(atomicExchangeWriteResult res,
                          atomicExchangeWriteFileOwnedManaged(a.root, a.target, a.data, "", false, 0644, op.ID));
    if (res.outcome != atomicExchangeCreated) return base::Errorf("unexpected install outcome %s", res.outcome);
    return base::Error();
  };
  if (base::Error err = run()) {
    (void)finishOp(ctx, st, kOpStarted, err, op);
    return err;
  }
  // Retirement errors leave the write started, as the writer does.
  BASE_ASSIGN_OR_RETURN(managedMutationDir dir, openManagedMutationDir(a.root, a.oldPath, false));
  auto retire = [&]() -> base::Error {
    BASE_ASSIGN_OR_RETURN(managedRead old, dir.read(a.oldPath));
    return ErrorOf(retireManagedFile(ctx, st, dir, a.oldPath, old, op.ID, a.visible, a.slug, moveRetirement()));
  };
  base::Error err = retire();
  base::Error closeErr = dir.Close();
  BASE_RETURN_IF_ERROR(base::Join({err, closeErr}));
  BASE_RETURN_IF_ERROR(recordPlacement(ctx, st, placementFor(a, a.data, false)));
  return ErrorOf(finishOp(ctx, st, kOpComplete, base::Error(), op));
}

// One document through the projection writer, under the sync lock.
base::Error project(const base::Context& ctx, syncState& st, const probeArgs& a) {
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireSyncLockContext(ctx, st.paths));
  int64_t revision = a.revision.empty() ? 1 : std::atoll(a.revision.c_str());
  syncPass pass{.lock = &lock,
                .paths = st.paths,
                .state = &st,
                .cfg = pellmorsync::Config{.Version = 1,
                              .BaseURL = "https://docs.example",
                              .Root = a.root,
                              .Scope = std::string(pellmorsync::kScopeWriteMyFiles),
                              .PushEnabled = true}};
  projectionWrite w;
  w.allocatedPath = a.target;
  w.row = snapshotRow{.VisibleInstanceID = a.visible,
                      .Section = a.readOnly ? "shared-with-me" : "my-files",
                      .Kind = "document",
                      .Name = a.slug,
                      .DocSlug = a.slug,
                      .AccessRole = a.readOnly ? "viewer" : "owner",
                      .ReadOnly = a.readOnly};
  w.projection = projectionResponse{.Slug = a.slug,
                                    .Markdown = a.data,
                                    .Revision = revision,
                                    .AccessRole = w.row.AccessRole,
                                    .ReadOnly = a.readOnly,
                                    .ContentHash = base::SHA256Hex(a.data),
                                    .CacheLineage = "lineage-1",
                                    .ETag = "\"e" + a.revision + "\""};
  w.snapshotID = "snap_" + a.revision;
  return ErrorOf(writeProjection(ctx, pass, w));
}

// The end of a pass whose snapshot no longer lists --visible.
base::Error absent(const base::Context& ctx, syncState& st, const probeArgs& a) {
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireSyncLockContext(ctx, st.paths));
  BASE_ASSIGN_OR_RETURN(syncState::placementLookup p, st.getPlacement(ctx, a.visible));
  if (!p.Found) return base::Error::New("no placement");
  absentRemoval r = removeAbsentPlacements(ctx, st, a.root, "snap_probe", {}, {}, {{p.Placement.Section, true}},
                                           st.paths);
  return r.Err;
}

// A claim of the root as a login makes it.
base::Error claim(const base::Context& ctx, syncState& st, const probeArgs& a) {
  pellmorsync::Config cfg{.Version = 1, .BaseURL = "https://docs.example", .Root = a.root, .HumanID = "hum_1"};
  nlohmann::json marker;
  rootMarkerClaim c = claimRootMarker(ctx, a.root, cfg, st.paths, marker);
  if (c.err) return c.err;
  std::printf("marker %s %s\n", marker.value("root_uuid", "").c_str(), c.created ? "created" : "adopted");
  return base::Error();
}

// The OS keyring is never reached: the recovery keys fall back to their
// private file.
void refuseKeyring() {
  pellmorsync::KeyringStore.Swap([](const std::string&, const std::string&, const std::string&) {
    return base::Error::New("no keyring");
  });
  pellmorsync::KeyringRead.Swap([](const std::string&, const std::string&) -> base::Result<std::string> {
    return std::unexpected(base::Error::New("no keyring"));
  });
}

// Recoveries of an agent principal, as its writer preserves them.
int agentPreserve(const base::Context& ctx, const probeArgs& a) {
  refuseKeyring();
  auto host = pellmorbus::ResolvePaths(a.home);
  if (!host) return fail("resolve home", host.error());
  auto paths = pellmorsync::AgentBindingPaths("https://docs.example", a.slug, *host);
  if (!paths) return fail("agent paths", paths.error());
  auto lock = acquireSyncLockContext(ctx, *paths);
  if (!lock) return fail("sync lock", lock.error());
  auto st = openSyncState(ctx, *paths);
  if (!st) return fail("open sync state", st.error());
  countSteps();
  const long n = a.repeat.empty() ? 1 : std::atol(a.repeat.c_str());
  for (long i = 0; i < n; ++i) {
    if (base::Error err = preserveRecovery(ctx, **st, a.visible, "probe", a.target, kReasonLocalDirtyBeforeOverwrite,
                                           a.data, *paths)) {
      return fail(a.op, err);
    }
  }
  if (base::Error err = (*st)->Close()) return fail("close sync state", err);
  std::printf("ok %ld\n", calls.load());
  return 0;
}

// The binding lifecycle operations of --profile.
int bindingOp(const probeArgs& a, const std::string& selectionFile) {
  auto ctx = base::Background();
  refuseKeyring();
  auto paths = pellmorbus::ResolvePaths(a.home);
  if (!paths) return fail("resolve home", paths.error());
  pellmorsync::AgentRuntimeStopFunc stop = [](const base::Context&, bool, const pellmorsync::PrincipalBinding&) {
    return base::Error();
  };
  if (a.op == "upsert") {
    pellmorbus::AgentProfilesLoad load = pellmorbus::LoadAgentProfiles("", *paths);
    auto it = load.Profiles.find(a.profile);
    if (it == load.Profiles.end()) return fail(a.op, base::Errorf("no profile %s", a.profile));
    countSteps();
    auto b = pellmorsync::UpsertAgentBindingWithLifecycle(ctx, stop, *paths, it->second);
    if (!b) return fail(a.op, b.error());
    std::printf("generation %lld\nok %ld\n", static_cast<long long>(b->ConfigGeneration), calls.load());
    return 0;
  }
  pellmorsync::PrincipalBinding selection;
  if (!selectionFile.empty()) {
    auto data = base::ReadFile(selectionFile);
    if (!data) return fail("read --data-file", data.error());
    auto decoded = pellmorsync::detail::decodeBindingRegistry(*data);
    if (!decoded || decoded->Bindings.size() != 1) return fail("decode --data-file", base::Error::New("bad selection"));
    selection = decoded->Bindings.front();
  } else {
    auto reg = pellmorsync::LoadBindingRegistry(*paths);
    if (!reg) return fail("load registry", reg.error());
    bool found = false;
    for (const auto& b : reg->Bindings) {
      if (b.Profile == a.profile) {
        selection = b;
        found = true;
      }
    }
    if (!found) return fail(a.op, base::Errorf("no binding of %s", a.profile));
  }
  countSteps();
  auto r = pellmorsync::logoutAgentBindingWithLifecycle(ctx, false, a.op == "purge-binding", false, stop, *paths,
                                                        selection);
  if (!r) return fail(a.op, r.error());
  std::printf("%s\nok %ld\n", pellmorsync::LogoutResultJSON(*r).c_str(), calls.load());
  return 0;
}

// The agent roots below --root, and free space as 64 GiB rather than what
// the machine has.
void agentSeams(const probeArgs& a) {
  refuseKeyring();
  const std::string parent = a.root;
  pellmorsync::AgentRootsParent.Swap(
      [parent](const pellmorbus::Paths&) -> base::Result<std::string> { return parent; });
  pellmorsync::GenerationAvailableDiskBytes.Swap(
      [](const std::string&) -> base::Result<int64_t> { return int64_t{64} << 30; });
}

// The enabled binding of --profile, and its profile.
struct agentTarget {
  pellmorbus::AgentProfile profile;
  pellmorsync::PrincipalBinding binding;
};
base::Result<agentTarget> findAgent(const probeArgs& a, const pellmorbus::Paths& paths) {
  pellmorbus::AgentProfilesLoad load = pellmorbus::LoadAgentProfiles("", paths);
  auto it = load.Profiles.find(a.profile);
  if (it == load.Profiles.end()) return std::unexpected(base::Errorf("no profile %s", a.profile));
  BASE_ASSIGN_OR_RETURN(pellmorsync::BindingRegistry reg, pellmorsync::LoadBindingRegistry(paths));
  for (const auto& b : reg.Bindings) {
    if (b.PrincipalID == it->second.AgentID && b.Enabled) return agentTarget{it->second, b};
  }
  return std::unexpected(base::Errorf("no binding of %s", a.profile));
}

// One agent sync pass of --profile, as the daemon's job runs it.
int agentOnce(const probeArgs& a) {
  auto ctx = base::Background();
  agentSeams(a);
  auto paths = pellmorbus::ResolvePaths(a.home);
  if (!paths) return fail("resolve home", paths.error());
  auto agent = findAgent(a, *paths);
  if (!agent) return fail(a.op, agent.error());
  countSteps();
  auto r = pellmorsync::onceAgentBinding(ctx, nullptr, nullptr, nullptr, *paths, agent->binding, agent->profile);
  if (!r) return fail(a.op, r.error());
  std::printf("%s\nok %ld\n", pellmorsync::OnceResultJSON(*r).c_str(), calls.load());
  return 0;
}

// One save of the generation journal in --data-file for --profile.
int journalSave(const probeArgs& a, const std::string& journalFile) {
  agentSeams(a);
  auto paths = pellmorbus::ResolvePaths(a.home);
  if (!paths) return fail("resolve home", paths.error());
  auto agent = findAgent(a, *paths);
  if (!agent) return fail(a.op, agent.error());
  auto data = base::ReadFile(journalFile);
  if (!data) return fail("read --data-file", data.error());
  auto j = decodeAgentGenerationJournal(*data);
  if (!j) return fail("decode --data-file", j.error());
  countSteps();
  if (base::Error err = saveAgentGenerationJournal(*paths, agent->binding, *j)) return fail(a.op, err);
  std::printf("ok %ld\n", calls.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  probeArgs a;
  std::string dataFile;
  std::map<std::string, std::string*> flags = {{"--home", &a.home},       {"--root", &a.root},
                                               {"--op", &a.op},           {"--visible", &a.visible},
                                               {"--slug", &a.slug},       {"--target", &a.target},
                                               {"--old-path", &a.oldPath}, {"--data-file", &dataFile},
                                               {"--revision", &a.revision}, {"--repeat", &a.repeat},
                                               {"--profile", &a.profile},
                                               {"--origin", &a.origin},
                                               {"--principal", &a.principal}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--crash-at" && i + 1 < argc) {
      crashAt = std::atol(argv[++i]);
    } else if (arg == "--crash-at-temp" && i + 1 < argc) {
      crashAtTemp = std::atol(argv[++i]);
    } else if (arg == "--no-flush") {
      noFlush = true;
    } else if (arg == "--read-only") {
      a.readOnly = true;
    } else if (auto it = flags.find(arg); it != flags.end() && i + 1 < argc) {
      *it->second = argv[++i];
    } else {
      return usage();
    }
  }
  if (a.op == "authority") {
    auto paths = pellmorbus::ResolvePaths(a.home);
    if (!paths) return fail("resolve home", paths.error());
    auto pending = pellmorsync::AgentGenerationAuthorityDurablyPending(a.origin, a.principal, *paths);
    if (!pending) return fail(a.op, pending.error());
    std::printf("pending %s\n", *pending ? "true" : "false");
    return 0;
  }
  if (a.op == "agent-once") {
    if (a.home.empty() || a.profile.empty() || a.root.empty()) return usage();
    return agentOnce(a);
  }
  if (a.op == "journal-save") {
    if (a.home.empty() || a.profile.empty() || a.root.empty() || dataFile.empty()) return usage();
    return journalSave(a, dataFile);
  }
  if (a.op == "upsert" || a.op == "logout" || a.op == "purge-binding") {
    if (a.home.empty() || a.profile.empty()) return usage();
    return bindingOp(a, dataFile);
  }
  const bool library = a.op == "once" || a.op == "scan" || a.op == "refresh" || a.op == "push";
  if (a.home.empty() || a.op.empty() || (!library && (a.root.empty() || a.visible.empty()))) return usage();
  if (!dataFile.empty()) {
    auto data = base::ReadFile(dataFile);
    if (!data) return fail("read --data-file", data.error());
    a.data = std::move(*data);
  }

  auto ctx = base::Background();
  if (library) {
    countSteps();
    std::printf("start\n");
    std::fflush(stdout);
    pellmorsync::SyncOptions options{.Home = a.home};
    std::string out;
    if (a.op == "once") {
      auto res = pellmorsync::Once(ctx, options);
      if (!res) return fail(a.op, res.error());
      out = pellmorsync::OnceResultJSON(*res);
    } else if (a.op == "scan") {
      auto res = pellmorsync::RecoverDirtyProjections(ctx, options);
      if (!res) return fail(a.op, res.error());
      out = pellmorsync::RecoveryScanResultJSON(*res);
    } else if (a.op == "push") {
      auto res = pellmorsync::RefreshProjection(
          ctx, options, pellmorsync::LiveEvent{.Type = "local_projection_changed", .Slug = a.slug});
      if (!res) return fail(a.op, res.error());
      out = "refreshed " + std::to_string(res->Refreshed) + " pending " + (res->LocalChangePending ? "1" : "0");
    } else {
      auto res = pellmorsync::RefreshProjection(ctx, options, pellmorsync::LiveEvent{.Type = "refresh", .Slug = a.slug});
      if (!res) return fail(a.op, res.error());
      out = "refreshed " + std::to_string(res->Refreshed);
    }
    std::printf("%s\nok %ld\n", out.c_str(), calls.load());
    return 0;
  }
  if (a.op == "agent-preserve") return agentPreserve(ctx, a);
  auto paths = pellmorbus::ResolvePaths(a.home);
  if (!paths) return fail("resolve home", paths.error());
  auto st = openSyncState(ctx, *paths);
  if (!st) return fail("open sync state", st.error());

  countSteps();
  base::Error err;
  if (a.op == "write") {
    err = install(ctx, **st, a, true);
  } else if (a.op == "read-only-create" || a.op == "read-only-rewrite") {
    err = install(ctx, **st, a, false);
  } else if (a.op == "move") {
    err = move(ctx, **st, a);
  } else if (a.op == "project") {
    err = project(ctx, **st, a);
  } else if (a.op == "absent") {
    err = absent(ctx, **st, a);
  } else if (a.op == "purge") {
    err = ErrorOf([&]() -> base::Result<purgeCounts> {
      BASE_ASSIGN_OR_RETURN(syncLock lock, acquireSyncLockContext(ctx, (*st)->paths));
      return purgeLocalProjections(ctx, a.root, (*st)->paths);
    }());
  } else if (a.op == "claim") {
    err = claim(ctx, **st, a);
  } else if (a.op == "promote") {
    err = ErrorOf(promoteRetiredProjectionGuardsForVisibleID(ctx, **st, a.root, a.visible, false));
  } else {
    return usage();
  }
  if (err) return fail(a.op, err);
  base::Error closeErr = (*st)->Close();
  if (closeErr) return fail("close sync state", closeErr);
  std::printf("ok %ld\n", calls.load());
  return 0;
}
