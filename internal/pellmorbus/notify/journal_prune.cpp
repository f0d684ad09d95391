// Retention of the journals' done records. Nothing in the journals' own
// rules removes a done record, yet every wait writes one and the lookups by
// message scan the done directory, so the daemon drops the old ones.
#include <chrono>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/journal_json.h"
#include "internal/pellmorbus/notify/journal_wait.h"

namespace pellmorbus {

namespace {

constexpr auto kPruneInterval = std::chrono::hours(24);

// Removes dir/<id>.json for every id whose record old() calls old; a file
// that does not read as a record stays. Answers the count; the first
// removal error is kept in err.
template <class Old>
int64_t pruneDir(const Paths& paths, const std::string& dir, std::string_view label, Old old, base::Error& err) {
  auto ids = detail::journalOpIDs(dir);
  if (!ids) {
    if (!err) err = ids.error();
    return 0;
  }
  int64_t removed = 0;
  for (const auto& id : *ids) {
    const std::string path = base::filepath::Join(dir, id + ".json");
    auto bytes = detail::readJournalFile(paths, path, label, false);
    if (!bytes || !*bytes || !old(id, **bytes)) continue;
    if (base::Error e = base::Unlink(path); e && !base::Is(e, base::ErrNotExist)) {
      if (!err) err = e;
      continue;
    }
    ++removed;
  }
  if (removed > 0) {
    if (base::Error e = detail::syncDir(dir); e && !err) err = e;
  }
  return removed;
}

}  // namespace

base::Result<PrunedCloudOperations> PruneDoneCloudOperations(const Paths& paths, base::TimePoint now,
                                                             base::Duration retention) {
  const base::TimePoint cutoff = detail::journalNow(now) - retention;
  base::Error err;
  PrunedCloudOperations out;
  out.claim = pruneDir(paths, paths.OpsDone, "done notification claim operation",
                       [&](const std::string& id, const std::string& bytes) {
                         auto op = detail::decodeCloudNotificationClaimOperation(bytes);
                         if (!op || !op->Done || op->UpdatedAt >= cutoff) return false;
                         // An interrupted completion keeps its done record
                         // while the pending twin is there.
                         auto twin = base::Lstat(pendingCloudNotificationClaimOperationPath(paths, id));
                         return !twin && base::Is(twin.error(), base::ErrNotExist);
                       },
                       err);
  out.wait = pruneDir(paths, base::filepath::Join(paths.OpsDone, kCloudNotificationWaitDir),
                      "done notification wait operation",
                      [&](const std::string&, const std::string& bytes) {
                        auto op = detail::decodeCloudNotificationWaitOperation(bytes);
                        if (!op) return false;
                        auto completed = base::ParseRFC3339(op->completed_at);
                        return completed && *completed < cutoff;
                      },
                      err);
  if (err) return std::unexpected(err);
  return out;
}

DoneCloudOperationPruner::DoneCloudOperationPruner(base::Context ctx, Paths paths, Report report)
    : thread_([ctx = std::move(ctx), paths = std::move(paths), report = std::move(report)] {
        do {
          auto pruned = PruneDoneCloudOperations(paths, base::TimePoint{});
          if (report) report(pruned);
        } while (!ctx.Wait(kPruneInterval));
      }) {}

DoneCloudOperationPruner::~DoneCloudOperationPruner() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace pellmorbus
