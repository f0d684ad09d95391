/*
 * Walks an open source directory recursively and, for each name, charges it as skipped, recreates
 * it as a directory and descends, or copies it into a newly created file. The path relative to the
 * source root grows with the recursion and feeds the skip predicate, the target path and the error
 * texts, while the source itself is reached through descriptors. One budget is shared by the whole
 * walk and is charged for an entry before anything is created for it. The first error ends the
 * walk; files finished earlier stay in the destination for the caller to deal with.
 */
#include "internal/pellmorsync/generation/generation_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal/base/path.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"
#include "internal/pellmorsync/files/deferred_sync.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

// The argument is the running total for the current file, not the size of the last chunk.
base::Seam<void(int64_t)> generationCopyAfterWrite([](int64_t) {});

namespace {

constexpr size_t kGenerationCopyBatch = 256;
constexpr size_t kGenerationCopyChunk = 64 * 1024;

// The names of an open directory in batches of at most 256, in its own
// order; fn's error ends the listing.
base::Error generationCopyEntries(const base::Context& ctx, int dirfd,
                                  const std::function<base::Error(const std::string& name)>& fn) {
  return eachOpenDirEntry(dirfd, kGenerationCopyBatch, &ctx,
                          [&](const char* name, unsigned char) { return fn(name); });
}

}  // namespace

base::Error copyGenerationTree(const base::Context& ctx, const std::string& source, const std::string& destination,
                               const generationCopySkip& skip, bool rejectHardLinks, agentGenerationBudget& budget) {
  BASE_RETURN_IF_ERROR(base::MkdirAll(destination, 0700));
  {
    // Held just for the budget's check; the copy below addresses the destination by path.
    BASE_ASSIGN_OR_RETURN(base::Fd dest, base::Open(destination, O_RDONLY | O_DIRECTORY));
    BASE_RETURN_IF_ERROR(budget.validateDestinationFile(dest.get()));
  }
  BASE_ASSIGN_OR_RETURN(base::Fd src, base::OpenDirNoFollow(source));
  return copyGenerationTreeAt(ctx, src.get(), destination, "", skip, rejectHardLinks, budget);
}

base::Error copyGenerationTreeAt(const base::Context& ctx, int sourceDir, const std::string& destination,
                                 const std::string& relDir, const generationCopySkip& skip, bool rejectHardLinks,
                                 agentGenerationBudget& budget) {
  return generationCopyEntries(ctx, sourceDir, [&](const std::string& name) -> base::Error {
    // At the root relDir is empty and the name stands alone; below it, "state" and "sync" give
    // "state/sync", so rel has no leading slash.
    const std::string rel = relDir.empty() ? name : relDir + "/" + name;
    // An empty skip copies everything. A skipped directory is charged as one entry and not opened,
    // so nothing beneath it is counted.
    if (skip && skip(rel)) {
      if (base::Error err = budget.accountCloneEntry()) {
        return base::Errorf("account skipped agent generation entry %s: %w", rel, err);
      }
      return base::Error();
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO, whose type is known only after the Fstat.
    // Checking the descriptor rather than the path ties the checks to the object that is then
    // copied.
    BASE_ASSIGN_OR_RETURN(base::Fd fd, base::OpenAtNoFollow(sourceDir, name, O_RDONLY | O_NONBLOCK));
    BASE_ASSIGN_OR_RETURN(base::Stat st, base::Fstat(fd.get()));
    const std::string target = fp::Join(destination, rel);
    if (st.IsDir()) {
      if (base::Error err = budget.accountCloneDirectory()) {
        return base::Errorf("account agent generation directory %s: %w", rel, err);
      }
      BASE_RETURN_IF_ERROR(base::MkdirAll(target, st.Perm() & 0777));
      BASE_RETURN_IF_ERROR(copyGenerationTreeAt(ctx, fd.get(), destination, rel, skip, rejectHardLinks, budget));
      return fd.Close();
    }
    if (!st.IsRegular()) return base::Errorf("agent generation refuses unsafe bundle entry: %s", rel);
    if (rejectHardLinks && st.nlink != 1) return base::Errorf("agent generation refuses hardlinked document: %s", rel);
    // A file of exactly 512 MiB passes. The check precedes the charge, so a refused file costs no
    // budget.
    if (st.size > kGenerationCopyFileMaxBytes) return base::Errorf("agent generation file exceeds clone bound: %s", rel);
    if (base::Error err = budget.accountCloneFile(st.size)) {
      return base::Errorf("account agent generation clone %s: %w", rel, err);
    }
    BASE_RETURN_IF_ERROR(copyOpenedGenerationFile(fd.get(), target, st, budget));
    return fd.Close();
  });
}

// info must come from this same descriptor before the first read: it sets how many bytes are
// copied and is what the final size and mtime are compared with.
base::Error copyOpenedGenerationFile(int source, const std::string& target, const base::Stat& info,
                                     agentGenerationBudget& budget) {
  // O_EXCL fails on an existing target, and that return comes before the cleanup below, so a file
  // that was already there is not unlinked.
  BASE_ASSIGN_OR_RETURN(base::Fd out, base::Open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, info.Perm() & 0777));
  auto copy = [&]() -> base::Error {
    BASE_RETURN_IF_ERROR(budget.validateDestinationFile(out.get()));
    const base::Error changed = base::Error::New("agent generation source changed while cloning");
    std::string buf(kGenerationCopyChunk, '\0');
    int64_t done = 0;
    while (done < info.size) {
      // A file of 150000 bytes asks for 65536, 65536 and then 18928; a short read just leads to
      // another round.
      size_t want = static_cast<size_t>(std::min<int64_t>(info.size - done, kGenerationCopyChunk));
      auto n = ReadChunk(source, buf.data(), want);
      if (!n) return n.error();
      if (*n == 0) return changed;
      BASE_RETURN_IF_ERROR(base::WriteAll(out.get(), std::string_view(buf.data(), *n)));
      done += static_cast<int64_t>(*n);
      BASE_RETURN_IF_ERROR(budget.heartbeatCloneReservation());
      generationCopyAfterWrite(done);
    }
    char extra = 0;
    // After info.size bytes nothing may be left, so one further byte proves growth.
    auto more = ReadChunk(source, &extra, 1);
    if (!more || *more != 0) return base::Error::New("agent generation source grew while cloning");
    auto now = base::Fstat(source);
    // A rewrite in place can keep the size, which is why the mtime is compared too.
    if (!now || now->size != info.size || now->mtime != info.mtime) return changed;
    return flushFile(out.get());
  };
  base::Error err = copy();
  // The close runs after a failed copy as well; its own error counts when the copy had none, and
  // either one removes the target.
  base::Error closed = out.Close();
  if (!err) err = closed;
  if (err) (void)base::Unlink(target);
  return err;
}

}  // namespace pellmorsync::detail
