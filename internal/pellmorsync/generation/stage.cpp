#include "internal/pellmorsync/generation/stage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/generation_copy.h"
#include "internal/pellmorsync/generation/publication.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

bool stageSkippedName(const std::string& rel) {
  const std::string name = fp::Base(rel);
  return name == "library.sqlite" || name == "library.sqlite-wal" || name == "library.sqlite-shm" || name == "lock";
}

}  // namespace

base::Result<pellmorbus::Paths> stageAgentBindingPaths(const std::string& stage, const pellmorbus::Paths& live) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths p, pellmorbus::ResolvePaths(fp::Join(stage, "state")));
  p.SyncControlHome = live.SyncControlHome;
  p.SyncHostHome = live.SyncHostHome;
  p.SyncPrincipalID = live.SyncPrincipalID;
  return p;
}

base::Error preflightAgentGenerationFileQuota(const std::string& stage, int64_t items) {
  if (items < 0) return errAgentGenerationQuotaExceeded;
  auto u = safeAgentTreeUsage(stage, 512LL * 1024 * 1024, kAgentGenerationMaxFiles);
  if (!u) return base::Errorf("%w: %v", errAgentGenerationQuotaExceeded, u.error().Message());
  int64_t projected = 0, six = 0;
  if (__builtin_mul_overflow(items, int64_t{6}, &six) || __builtin_add_overflow(u->Files, six, &projected) ||
      __builtin_add_overflow(projected, int64_t{4}, &projected) || projected > kAgentGenerationMaxFiles) {
    return base::Errorf("%w: projected sealed generation has more than %d files", errAgentGenerationQuotaExceeded,
                        kAgentGenerationMaxFiles);
  }
  return base::Error();
}

base::Error syncAgentGenerationBundle(const std::string& bundle) {
  std::vector<std::string> dirs;
  std::function<base::Error(const std::string&)> walk = [&](const std::string& dir) -> base::Error {
    dirs.push_back(dir);
    BASE_ASSIGN_OR_RETURN(std::vector<base::DirEntry> entries, base::ReadDir(dir));  // name order
    for (const auto& e : entries) {
      const std::string path = fp::Join(dir, e.name);
      BASE_ASSIGN_OR_RETURN(base::Stat st, base::Lstat(path));
      if (st.IsSymlink()) return base::Errorf("agent generation refuses symlink while syncing bundle: %s", path);
      if (st.IsDir()) {
        BASE_RETURN_IF_ERROR(walk(path));
        continue;
      }
      if (!st.IsRegular()) return base::Errorf("agent generation refuses unsafe file while syncing bundle: %s", path);
      BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
      base::Error synced = Fsync(fd.get());
      base::Error closed = fd.Close();
      if (synced || closed) return base::Join({synced, closed});
    }
    return base::Error();
  };
  auto top = base::Lstat(bundle);
  if (!top) return top.error();
  if (top->IsSymlink()) return base::Errorf("agent generation refuses symlink while syncing bundle: %s", bundle);
  BASE_RETURN_IF_ERROR(walk(bundle));
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) BASE_RETURN_IF_ERROR(SyncDir(*it));
  return base::Error();
}

base::Result<std::string> prepareAgentGenerationStage(const base::Context& ctx, syncState& live,
                                                      std::string_view snapshotID, std::string_view etag,
                                                      std::string_view proof, agentGenerationBudget& budget,
                                                      const pellmorbus::Paths& livePaths,
                                                      const PrincipalBinding& binding) {
  const agentGenerationBundles b = agentGenerationAttemptBundlePaths(snapshotID, etag, proof, binding);
  BASE_RETURN_IF_ERROR(base::RemoveAll(b.Stage));
  BASE_RETURN_IF_ERROR(base::RemoveAll(b.Retired));
  BASE_RETURN_IF_ERROR(base::MkdirAll(fp::Join(b.Stage, "docs"), 0700));
  BASE_RETURN_IF_ERROR(
      copyGenerationTree(ctx, fp::Join(b.Live, "docs"), fp::Join(b.Stage, "docs"), nullptr, true, budget));
  BASE_RETURN_IF_ERROR(
      copyGenerationTree(ctx, fp::Join(b.Live, "state"), fp::Join(b.Stage, "state"), stageSkippedName, false, budget));
  BASE_RETURN_IF_ERROR(budget.BindDestination(b.Stage));
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths stage, stageAgentBindingPaths(b.Stage, livePaths));
  BASE_RETURN_IF_ERROR(base::MkdirAll(fp::Join(stage.Home, "sync"), 0700));
  BASE_RETURN_IF_ERROR(budget.ValidateDestination());
  const std::string copy = fp::Join(stage.Home, "sync", "library.sqlite");
  BASE_RETURN_IF_ERROR(base::ErrorOf(live.db.Exec("VACUUM INTO ?", {copy})));
  BASE_RETURN_IF_ERROR(base::Chmod(copy, 0600));
  return b.Stage;
}

base::Error remapAgentGenerationState(const base::Context&, syncState& staged, const std::string& oldPrefix,
                                      const std::string& newPrefix) {
  const std::string o = fp::Clean(oldPrefix), n = fp::Clean(newPrefix);
  const int64_t k = static_cast<int64_t>(base::RuneCount(o)) + 1;
  const std::string like = o + "/%";
  BASE_RETURN_IF_ERROR(base::ErrorOf(staged.db.Exec(
      "UPDATE placements SET path = ? || substr(path, ?), canonical_path = ? || substr(canonical_path, ?) "
      "WHERE (path = ? OR path LIKE ?) AND (canonical_path = ? OR canonical_path LIKE ?)",
      {n, k, n, k, o, like, o, like})));
  BASE_RETURN_IF_ERROR(base::ErrorOf(staged.db.Exec(
      "UPDATE recoveries SET original_path = CASE WHEN original_path = ? OR original_path LIKE ? THEN ? || "
      "substr(original_path, ?) ELSE original_path END, artifact_path = CASE WHEN artifact_path = ? OR artifact_path "
      "LIKE ? THEN ? || substr(artifact_path, ?) ELSE artifact_path END WHERE original_path = ? OR original_path LIKE "
      "? OR artifact_path = ? OR artifact_path LIKE ?",
      {o, like, n, k, o, like, n, k, o, like, o, like})));
  BASE_RETURN_IF_ERROR(base::ErrorOf(staged.db.Exec(
      "UPDATE sync_ops SET path = CASE WHEN path = ? OR path LIKE ? THEN ? || substr(path, ?) ELSE path END, "
      "snapshot_id = replace(snapshot_id, ?, ?) WHERE path = ? OR path LIKE ? OR instr(snapshot_id, ?) > 0",
      {o, like, n, k, o, n, o, like, o})));
  return base::ErrorOf(staged.db.Exec("UPDATE retries SET path = ? || substr(path, ?) WHERE path = ? OR path LIKE ?",
                                      {n, k, o, like}));
}

}  // namespace pellmorsync::detail
