/*
 * Installs new content under a target name while keeping hold of whatever file was there. The new
 * bytes are staged beside the target and the two names are exchanged; the file that comes out is
 * then compared with the bytes the caller expected, and swapped back if it differs. Where the file
 * system cannot exchange, the old file is moved aside and the new one linked in, both without
 * replacing anything. A later finalizing call looks at the retired file again, brings a late write
 * back to the target, and otherwise removes or keeps it. The steps go through an open
 * managedMutationDir, or through plain paths when that pointer is null.
 */
#include "internal/pellmorsync/files/exchange_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"
#include "internal/pellmorsync/files/deferred_sync.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

// Bounds the search for a free stage name; only a name that is already taken uses up another
// attempt.
constexpr int kStageNameAttempts = 10000;

atomicExchangeWriteResult outcome(std::string_view o, bool used_fallback = false,
                                  std::string retired = {}) {
  atomicExchangeWriteResult r;
  r.outcome = std::string(o);
  r.usedFallback = used_fallback;
  r.retiredPath = std::move(retired);
  return r;
}

// Removes the stage when the install ends, unless a step kept it.
class stageGuard {
 public:
  // The directory is borrowed and may be null; it must stay open until the guard is gone, as the
  // destructor works through it.
  stageGuard(const managedMutationDir* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  ~stageGuard() {
    if (armed_) (void)removeAtomicExchangeStageForDir(dir_, path_);
  }
  // To be called as soon as the stage path no longer names the guard's own file. After an exchange
  // it names the user's previous file, which the destructor would otherwise remove.
  void keep() { armed_ = false; }
  // Removes the stage now and reports the outcome.
  base::Error removeNow() {
    // Disarmed before the removal, so that the destructor does not try again when this attempt
    // fails. Unlike there, the error reaches the caller.
    armed_ = false;
    return removeAtomicExchangeStageForDir(dir_, path_);
  }

 private:
  const managedMutationDir* dir_;
  std::string path_;
  bool armed_ = true;
};

atomicExchangeFunc handleExchange(const managedMutationDir* dir) {
  // The lambda holds the bare pointer, so it must not be used after the directory is closed.
  if (dir) return [dir](const std::string& a, const std::string& b) { return dir->exchange(a, b); };
  return [](const std::string& a, const std::string& b) { return platformAtomicExchange(a, b); };
}

// Removes path only while it is still the file that was read as verified
// (identity and content): a write that lands after that read keeps the file.
base::Error removeVerified(const managedMutationDir* dir, const std::string& path,
                           const managedRead& verified) {
  managedContentInfo info = verified.info;
  // Fills in the hash when the read did not supply one, so that the removal can compare the
  // content too and not just the identity.
  if (!info.contentHash) info.contentHash = base::SHA256(verified.data);
  return dir ? dir->removeIfSame(path, info) : removeRegularFileIfSame(path, info);
}

// Carries the outcome of a check and, if the file was unchanged, the read that proved it. After a
// reingest verified stays empty and must not be used for a removal.
struct finalizeCheck {
  retiredExchangeFinalizeResult result;
  // The retired file as it was found equal to the expected bytes.
  managedRead verified;
};

base::Result<finalizeCheck> checkRetired(const managedMutationDir* dir, const std::string& target,
                                         const std::string& retired,
                                         std::string_view expected_retired) {
  auto current = readAtomicExchangeFileForDir(dir, retired);
  if (!current) {
    return std::unexpected(base::Errorf("recheck retired projection %s: %w", retired, current.error()));
  }
  // The bytes decide here, not the identity: a rewrite of the retired file with the same content
  // counts as unchanged.
  if (current->data == expected_retired) {
    finalizeCheck check;
    check.verified = std::move(*current);
    return check;
  }
  // A write reached the retired file after the swap: bring it back.
  if (base::Error err =
          exchangeRegularFileIfSameForDir(dir, retired, target, current->info, handleExchange(dir))) {
    return std::unexpected(base::Errorf("reingest delayed projection write %s: %w", target, err));
  }
  // The exchange must be durable before success is reported, or a power loss could leave the late
  // write under the retired name again.
  if (base::Error err = syncAtomicExchangeDirForDir(dir, target)) {
    return std::unexpected(
        base::Errorf("sync delayed projection reingest directory %s: %w", fp::Dir(target), err));
  }
  // The retired name now holds what was at the target. Say the target held "new" and the retired
  // file "late" where "old" was expected: the target now reads "late", and "new" is handed back as
  // the captured content, with any edits made to it meanwhile.
  auto captured = readAtomicExchangeFileForDir(dir, retired);
  if (!captured) {
    return std::unexpected(
        base::Errorf("read projection captured during delayed reingest %s: %w", retired, captured.error()));
  }
  finalizeCheck check;
  check.result = {true, std::move(captured->data)};
  return check;
}

}  // namespace

// ---- Steps ----

base::Result<std::string> stageAtomicExchangeFile(const std::string& target, std::string_view data,
                                                  mode_t perm, std::string_view tag) {
  // The stage lies in the target's own directory because an exchange or a hard link works only
  // within one file system.
  const std::string dir = fp::Dir(target);
  BASE_RETURN_IF_ERROR(mkdirAllDurableWith(dir, 0700, syncSnapshotPushJournalDir));
  const std::string prefix = atomicExchangeStagePrefix(target, tag);
  std::string stage;
  base::Fd file;
  for (int attempt = 0;; ++attempt) {
    BASE_ASSIGN_OR_RETURN(std::string random, base::RandomBytes(4));
    uint32_t n = 0;
    std::memcpy(&n, random.data(), sizeof(n));
    stage = fp::Join(dir, base::Sprintf("%s%d.swap", prefix, n));
    // O_EXCL makes an existing entry fail the open instead of being reused, a symbolic link
    // included. The file starts as 0600, so its content is not open to others while it is being
    // written.
    auto fd = base::Open(stage, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) {
      file = std::move(*fd);
      break;
    }
    // Only a taken name leads to another try. Any other error, or the last attempt, ends the
    // search with that error.
    if (!base::HasErrno(fd.error(), EEXIST) || attempt + 1 >= kStageNameAttempts) {
      return std::unexpected(fd.error());
    }
  }
  base::Error err = base::WriteAll(file.get(), data);
  // The mode is set on the open descriptor, so the umask does not cut it down and even a read-only
  // mode such as 0444 can follow the writing. It comes before the flush, which then covers it.
  if (!err) err = base::Fchmod(file.get(), perm);
  if (!err) err = flushFile(file.get());
  // The file is closed whatever happened before, but an earlier error is the one reported.
  base::Error close_err = file.Close();
  if (!err) err = close_err;
  // Flushing the file does not make its name durable; that takes a flush of the directory.
  if (!err) err = syncSnapshotPushJournalDir(dir);
  if (err) {
    (void)base::Unlink(stage);
    return std::unexpected(err);
  }
  return stage;
}

base::Error removeAtomicExchangeStage(const std::string& path) {
  // Reading first gives the identity that the removal is then tied to, so a file that takes the
  // name in between is not removed in its place.
  auto current = readRegularFileNoFollow(path);
  if (!current) {
    // A stage that is already gone counts as removed. The directory is flushed all the same, so
    // that the earlier removal is durable as well.
    if (base::HasErrno(current.error(), ENOENT)) return syncAtomicExchangeDir(path);
    return current.error();
  }
  return removeRegularFileIfSame(path, statusInfo(current->stat));
}

base::Result<stagedFile> stageAtomicExchangeFileForDir(const managedMutationDir* dir,
                                                       const std::string& target, std::string_view data,
                                                       mode_t perm, std::string_view tag) {
  if (dir) {
    BASE_ASSIGN_OR_RETURN(managedStage stage, dir->createStage(target, data, perm, tag));
    return stagedFile{std::move(stage.path), std::move(stage.info)};
  }
  BASE_ASSIGN_OR_RETURN(std::string stage, stageAtomicExchangeFile(target, data, perm, tag));
  // The plain variant gives only a path, so the file is read back for the identity that later
  // steps compare against.
  BASE_ASSIGN_OR_RETURN(fileRead read, readRegularFileNoFollow(stage));
  return stagedFile{std::move(stage), statusInfo(read.stat)};
}

base::Result<managedRead> readAtomicExchangeFileForDir(const managedMutationDir* dir,
                                                       const std::string& path) {
  // Both branches give the same kind of result, but the plain one sets no content hash here;
  // callers that need it fill it in.
  if (dir) return dir->read(path);
  BASE_ASSIGN_OR_RETURN(fileRead read, readRegularFileNoFollow(path));
  return managedRead{std::move(read.data), statusInfo(read.stat)};
}

base::Result<std::optional<managedRead>> readAtomicExchangeFileIfPresentForDir(const managedMutationDir* dir,
                                                                               const std::string& path) {
  auto read = readAtomicExchangeFileForDir(dir, path);
  if (!read) {
    // A missing file is an answer and not an error: the result then holds an empty optional. Other
    // failures are still passed on.
    if (base::Is(read.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(read.error());
  }
  // The hash is always present in what this gives, so a caller can tie a later step to the content
  // without hashing it again.
  if (!read->info.contentHash) read->info.contentHash = base::SHA256(read->data);
  return std::optional<managedRead>(std::move(*read));
}

base::Error syncAtomicExchangeDirForDir(const managedMutationDir* dir, const std::string& path) {
  return dir ? dir->sync() : syncAtomicExchangeDir(path);
}

base::Error moveAtomicExchangeNoReplaceForDir(const managedMutationDir* dir, const std::string& from,
                                              const std::string& to) {
  if (dir) return dir->moveNoReplace(from, to);
  // With kNoReplace the kernel refuses with EEXIST when the new name is taken, so the check and
  // the move cannot be split by another program.
  return RenameAt2(AT_FDCWD, from, AT_FDCWD, to, base::RenameMode::kNoReplace);
}

base::Result<bool> installAtomicExchangeStageNoReplaceForDir(const managedMutationDir* dir,
                                                             const std::string& stage,
                                                             const std::string& target,
                                                             const managedContentInfo& expected) {
  if (!dir) return installAtomicExchangeStageNoReplace(stage, target, expected);
  // Linking fails on a taken name where a plain rename would overwrite it. False means just that:
  // the target was taken, and the stage is still there for the caller to remove.
  BASE_ASSIGN_OR_RETURN(bool linked, dir->linkNoReplace(stage, target, expected));
  if (!linked) return false;
  // For a moment both names lead to the same file. The stage name goes only after the target name
  // exists, so the content has a name throughout.
  BASE_RETURN_IF_ERROR(dir->removeIfSame(stage, expected));
  BASE_RETURN_IF_ERROR(dir->sync());
  return true;
}

base::Error removeAtomicExchangeStageForDir(const managedMutationDir* dir, const std::string& path) {
  if (!dir) return removeAtomicExchangeStage(path);
  auto current = dir->read(path);
  if (!current) {
    // As in the plain variant, a stage that is not there is a success, and only the flush remains.
    if (base::HasErrno(current.error(), ENOENT)) return dir->sync();
    return current.error();
  }
  return dir->removeIfSame(path, current->info);
}

// ---- Exchange-if-same with the canonical restore ----

base::Error exchangeRegularFileIfSameForDir(const managedMutationDir* dir, const std::string& a,
                                            const std::string& b, const managedContentInfo& expected_a,
                                            const atomicExchangeFunc& exchange) {
  // A failed exchange has changed neither name, so there is nothing to undo.
  if (base::Error err = exchange(a, b)) return err;
  auto at_b = readAtomicExchangeFileForDir(dir, b);
  // What matters is that b now names the very file expected at a. Its bytes are not compared, so a
  // write into that file does not make the exchange a failure.
  if (at_b && at_b->info.stat.IsRegular() && sameFileIdentity(at_b->info, expected_a)) {
    return base::Error();
  }
  // Kept for the messages below, since later reads may succeed although this one failed.
  const base::Error inspect = at_b ? base::Error() : at_b.error();
  // b does not name the expected file. When it holds a regular file, that is
  // somebody's file: a program saved over b right after the exchange, or one
  // that follows its document saved over a just before it. Either way it may
  // be the newest version of the user's work, so it stays where it is, and
  // so does the file that a now holds; the caller re-reads both.
  auto entry = dir ? base::Fstatat(dir->dir.get(), fp::Base(b), true) : base::Lstat(b);
  if (entry && entry->IsRegular()) {
    if (inspect) return base::Errorf("stage changed before exchange: %w", inspect);
    return base::Error::New("stage changed before exchange");
  }
  // b holds something that is no regular file (a link, a directory, ...)
  // that came from a: a holds the file that was at b (the canonical file).
  // Put that one back.
  auto canonical = readAtomicExchangeFileForDir(dir, a);
  // The file at a is about to go back under b, so it has to be readable; otherwise both entries
  // stay where they are.
  if (!canonical) {
    return base::Errorf("stage changed before exchange and canonical restore source is unsafe: %w",
                        canonical.error());
  }
  // A second name for the canonical file, made unique by process ID and time. The exchange below
  // moves that name, while a goes on naming the file, so a failure half way does not cost it its
  // only name.
  const std::string restore = base::Sprintf("%s.restore-%d-%d", a, Getpid(), unixNanos());
  if (dir) {
    auto linked = dir->linkNoReplace(a, restore, canonical->info);
    if (!linked) {
      return base::Errorf("stage changed before exchange and canonical restore could not be bound: %w",
                          linked.error());
    }
    // A taken name comes back as false and not as an error, so it is turned into the EEXIST that
    // the plain link call would give.
    if (!*linked) {
      return base::Errorf("stage changed before exchange and canonical restore could not be bound: %w",
                          base::LinkError("link", a, restore, EEXIST));
    }
  } else if (base::Error err = LinkAt(AT_FDCWD, a, AT_FDCWD, restore, 0)) {
    return base::Errorf("stage changed before exchange and canonical restore could not be bound: %w", err);
  }
  auto bound = readAtomicExchangeFileForDir(dir, restore);
  // The entry at a may have been replaced between the read and the link. This makes sure that the
  // new name leads to the file that was read.
  if (!bound || !bound->info.stat.IsRegular() || !sameFileIdentity(bound->info, canonical->info)) {
    return base::Error::New("stage changed before exchange and canonical restore binding changed");
  }
  // An exchange and not a rename over b: whatever lies at b by now moves to the restore name
  // instead of being overwritten.
  if (base::Error err = exchange(restore, b)) {
    return base::Errorf("stage changed before exchange and restoration failed: inspect=%v restore=%w",
                        inspect ? inspect.Message() : std::string("<nil>"), err);
  }
  // Looks at b once more, as another program may have replaced it right after the exchange.
  auto restored = readAtomicExchangeFileForDir(dir, b);
  if (!restored || !restored->info.stat.IsRegular() ||
      !sameFileIdentity(restored->info, canonical->info)) {
    return base::Error::New("stage changed before exchange and canonical restoration was replaced");
  }
  // The rejected entry now lies at the restore name. A regular file there
  // was saved over b after the check above; it is kept, not removed.
  auto rejected = dir ? base::Fstatat(dir->dir.get(), fp::Base(restore), true) : base::Lstat(restore);
  if (rejected && rejected->IsRegular()) {
    return base::Errorf("stage changed before exchange; canonical restored and replacement kept at %s", restore);
  }
  if (base::Error err = removeAtomicExchangeStageForDir(dir, restore)) {
    return base::Errorf("stage changed before exchange; canonical restored but rejected entry cleanup failed: %w",
                        err);
  }
  if (base::Error err = syncAtomicExchangeDirForDir(dir, b)) {
    return base::Errorf("stage changed before exchange; restored path but directory sync failed: %w", err);
  }
  // Even a complete restoration is reported as an error: the exchange that the caller asked for is
  // not in effect.
  if (inspect) return base::Errorf("stage changed before exchange: %w", inspect);
  return base::Error::New("stage changed before exchange");
}

// ---- The install ----

base::Result<atomicExchangeWriteResult> atomicExchangeWriteFileWithOwnedStageDir(
    const std::string& target, std::string_view data, std::string_view expected, bool have_expected,
    mode_t perm, const atomicExchangeFunc& exchange, std::string_view tag,
    const managedMutationDir* dir) {
  BASE_ASSIGN_OR_RETURN(stagedFile stage, stageAtomicExchangeFileForDir(dir, target, data, perm, tag));
  stageGuard guard(dir, stage.path);
  const std::string target_dir = fp::Dir(target);

  // With "new" staged and "old" at the target, success leaves "new" at the target and "old" at the
  // stage path, in one step, so that a reader finds one or the other but no gap.
  base::Error xerr = exchange(stage.path, target);
  if (!xerr) {
    // The target holds the new file; the stage path holds the replaced one.
    guard.keep();
    if (base::Error err = syncAtomicExchangeDirForDir(dir, target)) {
      return std::unexpected(base::Errorf("sync exchanged projection directory %s: %w", target_dir, err));
    }
    // This only makes sure that the target can be read; its bytes are not compared at this point.
    auto installed = readAtomicExchangeFileForDir(dir, target);
    if (!installed) {
      return std::unexpected(base::Errorf("verify installed projection %s: %w", target, installed.error()));
    }
    auto replaced = readAtomicExchangeFileForDir(dir, stage.path);
    if (!replaced) {
      return std::unexpected(base::Errorf("read exchanged projection %s: %w", stage.path, replaced.error()));
    }
    // Without an expectation no existing file counts as the right one, so it is swapped back even
    // so. Such a call can only create a target that was missing.
    if (have_expected && replaced->data == expected) {
      atomicExchangeWriteResult r = outcome(atomicExchangeExchanged, false, stage.path);
      // Set when any write bit is on: 0644 & 0222 gives 0200, so true, while 0444 gives 0, so
      // false.
      r.retiredWritable = (replaced->info.stat.mode & 0222) != 0;
      return r;
    }
    // Not the caller's file: swap it back.
    if (base::Error err =
            exchangeRegularFileIfSameForDir(dir, stage.path, target, replaced->info, exchange)) {
      return std::unexpected(base::Errorf("restore raced projection by exchange from %s to %s: %w",
                                          stage.path, target, err));
    }
    if (base::Error err = syncAtomicExchangeDirForDir(dir, target)) {
      return std::unexpected(base::Errorf("sync restored raced projection directory %s: %w", target_dir, err));
    }
    // After the swap back the stage path should hold the bytes staged above. It was visible at the
    // target for a while, so it is read again before anything is removed.
    auto back = readAtomicExchangeFileForDir(dir, stage.path);
    if (!back) {
      return std::unexpected(
          base::Errorf("read projection captured while restoring race %s: %w", stage.path, back.error()));
    }
    if (back->data == data) {
      // The bytes are unchanged, but a program that opened this file at the target may still write
      // into it. A writable one is therefore kept and its path handed to the caller.
      if ((back->info.stat.mode & 0222) != 0) {
        atomicExchangeWriteResult r = outcome(atomicExchangeRaceReingest);
        r.keptRacedPath = stage.path;
        return r;
      }
      // The removal is tied to the read just made, so a change after it keeps the file and
      // surfaces as an error.
      BASE_RETURN_IF_ERROR(removeVerified(dir, stage.path, *back));
      return outcome(atomicExchangeRaceReingest);
    }
    // Another program wrote into the new file while it was at the target.
    atomicExchangeWriteResult r = outcome(atomicExchangeRaceReingest);
    // The foreign bytes go to the caller together with the path; the file itself is not removed
    // here.
    r.extraRacedContent = std::move(back->data);
    r.extraRacedPath = stage.path;
    return r;
  }

  // An exchange needs both names to exist, so ENOENT is taken to mean that the target is missing.
  if (base::HasErrno(xerr, ENOENT)) {
    // No target: link the new file in without replacing anything.
    auto installed = installAtomicExchangeStageNoReplaceForDir(dir, stage.path, target, stage.info);
    if (!installed) {
      return std::unexpected(base::Errorf("create projection %s: %w", target, installed.error()));
    }
    // The install has used up the stage name, so the guard has nothing left to remove.
    if (*installed) {
      guard.keep();
      return outcome(atomicExchangeCreated);
    }
    // Another program created the target between the failed exchange and the link. Its file stays,
    // and the stage is removed with its error reported.
    BASE_RETURN_IF_ERROR(guard.removeNow());
    return outcome(atomicExchangeRaceReingest);
  }

  // Other errors end the install. The guard is still armed, so the stage is removed on the way
  // out.
  if (!base::Is(xerr, errAtomicExchangeUnsupported)) {
    return std::unexpected(base::Errorf("exchange projection %s: %w", target, xerr));
  }

  // The file system cannot exchange: move aside without replacement, then
  // link the new file in without replacement.
  auto current = readAtomicExchangeFileForDir(dir, target);
  if (!current) {
    // The unsupported exchange says nothing about whether the target exists, so a missing one
    // shows up only here. It is then created as above, with usedFallback set.
    if (!base::HasErrno(current.error(), ENOENT)) {
      return std::unexpected(
          base::Errorf("recheck projection before exchange fallback %s: %w", target, current.error()));
    }
    auto installed = installAtomicExchangeStageNoReplaceForDir(dir, stage.path, target, stage.info);
    if (!installed) {
      return std::unexpected(
          base::Errorf("create projection with exchange fallback %s: %w", target, installed.error()));
    }
    if (*installed) {
      guard.keep();
      return outcome(atomicExchangeCreated, true);
    }
    BASE_RETURN_IF_ERROR(guard.removeNow());
    return outcome(atomicExchangeRaceReingest, true);
  }
  // Compared before anything moves, because this route has no single step that could undo a wrong
  // swap. On a mismatch the target has not been touched.
  if (!have_expected || current->data != expected) {
    BASE_RETURN_IF_ERROR(guard.removeNow());
    return outcome(atomicExchangeRaceReingest, true);
  }

  const std::string retired = fp::Join(
      target_dir, base::Sprintf("%sfallback-%d.swap", atomicExchangeStagePrefix(target, tag), unixNanos()));
  // From this move until the link below, the target name does not exist. If the move itself fails,
  // the old file has not been retired and the guard clears the stage.
  if (base::Error err = moveAtomicExchangeNoReplaceForDir(dir, target, retired)) {
    return std::unexpected(base::Errorf("retire projection for exchange fallback %s: %w", target, err));
  }
  // Puts whatever now lies at the retirement name back under the target's
  // name, so that a failed fallback never leaves the user's file hidden.
  // When another file has taken the name meanwhile both stay, and the error
  // names where the earlier one is.
  auto put_back = [&](const managedContentInfo* info, base::Error err) {
    // With the file's info, the way back is a link tied to that identity. Without it, or when that
    // link fails with an error, the plain move below is tried.
    if (info) {
      auto back = installAtomicExchangeStageNoReplaceForDir(dir, retired, target, *info);
      if (back && *back) return err;
      if (back) return base::Errorf("%w (the previous file stays at %s)", err, retired);
    }
    // An error object is true when it holds an error, so this branch is the failed move. A success
    // returns the original error without an addition.
    if (moveAtomicExchangeNoReplaceForDir(dir, retired, target)) {
      return base::Errorf("%w (the previous file stays at %s)", err, retired);
    }
    return err;
  };
  auto moved = readAtomicExchangeFileForDir(dir, retired);
  // The file that was moved must be the one whose bytes were compared. Another program may have
  // saved a new file over the target between that read and the move.
  if (!moved || !moved->info.stat.IsRegular() || !sameFileIdentity(moved->info, current->info)) {
    base::Error err = base::Error::New("projection changed while retiring exchange fallback");
    return std::unexpected(moved ? put_back(&moved->info, err) : err);
  }
  auto installed = installAtomicExchangeStageNoReplaceForDir(dir, stage.path, target, stage.info);
  if (!installed) {
    // No info is passed here, so the old file returns by a move that does not replace. The caller
    // gets the publishing error either way.
    return std::unexpected(put_back(
        nullptr, base::Errorf("publish projection with exchange fallback %s: %w", target, installed.error())));
  }
  if (*installed) {
    guard.keep();
    auto verify = readAtomicExchangeFileForDir(dir, target);
    if (!verify) {
      return std::unexpected(
          base::Errorf("verify projection after exchange fallback %s: %w", target, verify.error()));
    }
    // Different bytes mean that someone wrote to the target after the link. Both outcomes name the
    // retired path, as the old file still lies there.
    if (verify->data == data) return outcome(atomicExchangeFallback, true, retired);
    return outcome(atomicExchangeRaceReingest, true, retired);
  }
  // Another file took the target name after the old one had moved away. It stays, and the caller
  // learns through the retired path where the old one is.
  BASE_RETURN_IF_ERROR(guard.removeNow());
  return outcome(atomicExchangeRaceReingest, true, retired);
}

base::Result<atomicExchangeWriteResult> atomicExchangeWriteFileOwnedManaged(
    const std::string& root, const std::string& target, std::string_view data,
    std::string_view expected, bool have_expected, mode_t perm, std::string_view tag) {
  BASE_ASSIGN_OR_RETURN(managedMutationDir dir, openManagedMutationDir(root, target, true));
  // The same open directory serves the exchange and every other step. It is closed only after the
  // call returns, when the guard inside no longer needs it.
  auto result = atomicExchangeWriteFileWithOwnedStageDir(target, data, expected, have_expected, perm,
                                                         handleExchange(&dir), tag, &dir);
  (void)dir.Close();
  return result;
}

// ---- Finalizing the retired file ----

base::Result<retiredExchangeFinalizeResult> finalizeRetiredExchangeRetainingUnchangedForDir(
    const managedMutationDir* dir, const std::string& target, const std::string& retired,
    std::string_view expected_retired) {
  // Checks and, if need be, reingests, but removes nothing: an unchanged retired file stays under
  // its name.
  BASE_ASSIGN_OR_RETURN(finalizeCheck check, checkRetired(dir, target, retired, expected_retired));
  return check.result;
}

base::Result<retiredExchangeFinalizeResult> finalizeRetiredExchangeForDir(
    const managedMutationDir* dir, const std::string& target, const std::string& retired,
    std::string_view expected_retired, bool keep) {
  BASE_ASSIGN_OR_RETURN(finalizeCheck check, checkRetired(dir, target, retired, expected_retired));
  // After a reingest the retired name holds the file that was at the target, which is not the one
  // verified, so it is not removed here.
  if (keep || check.result.reingested) return check.result;
  // Remove only the file that was just found unchanged. A write that lands
  // between that check and the removal keeps the file under its name; look
  // at it once more so that the write is brought back like any late write.
  base::Error err = removeVerified(dir, retired, check.verified);
  if (!err) return check.result;
  // The removal found a change and put the file back. Suppose "old" was verified and "late"
  // written just after: the second check finds "late", swaps it to the target and reports a
  // reingest. If that check finds no change or fails, the removal's error is returned.
  if (base::Is(err, errManagedFileChangedRestored)) {
    auto again = checkRetired(dir, target, retired, expected_retired);
    if (again && again->result.reingested) return again->result;
  }
  return std::unexpected(err);
}

base::Result<retiredExchangeFinalizeResult> finalizeRetiredExchangeManaged(
    const std::string& root, const std::string& target, const std::string& retired,
    std::string_view expected_retired, bool keep) {
  BASE_ASSIGN_OR_RETURN(managedMutationDir dir, openManagedMutationDir(root, target, false));
  // The result is kept until the directory is closed, so the handle is released on failure as
  // well.
  auto result = finalizeRetiredExchangeForDir(&dir, target, retired, expected_retired, keep);
  (void)dir.Close();
  return result;
}

base::Error removeAtomicExchangeStageManaged(const std::string& root, const std::string& target,
                                             const std::string& stage) {
  // The target serves only to find the directory to open; the entry that is removed is the stage.
  auto dir = openManagedMutationDir(root, target, false);
  if (!dir) return dir.error();
  base::Error err = removeAtomicExchangeStageForDir(&*dir, stage);
  (void)dir->Close();
  return err;
}

}  // namespace pellmorsync::detail
