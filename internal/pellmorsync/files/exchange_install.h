// Installing new bytes at a path that the user may be editing, without ever
// losing a byte that the user wrote.
//
// The new bytes are staged in a private file beside the target; stage and
// target are swapped atomically (renameat2 with RENAME_EXCHANGE); then the
// swapped-out file is compared with what the caller expected. When it is not
// the expected file, it is swapped back and the outcome says "race_reingest":
// the caller must read the user's version in again instead of overwriting it.
// Where the file system cannot exchange, a no-replace move aside followed by
// a no-replace link stands in. After the caller has recorded an install, the
// retired file is looked at once more (finalize) and a write that landed in
// it late is swapped back into the target.
//
// Every operation runs through a managedMutationDir handle when the caller
// knows the sync root, or on plain paths without one (handle = nullptr).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorsync/files/managed_dir.h"

namespace pellmorsync::detail {

// The outcome of an install (a text value).
using atomicExchangeWriteOutcome = std::string;
// No file was at the target; the new file was linked in without replacing.
inline constexpr std::string_view atomicExchangeCreated = "created";
// The target held exactly the expected bytes and now holds the new ones; the
// old file lies at retiredPath.
inline constexpr std::string_view atomicExchangeExchanged = "exchanged";
// No exchange support: the expected file was moved aside to retiredPath and
// the new file linked in and read back unchanged.
inline constexpr std::string_view atomicExchangeFallback = "fallback";
// The target holds another program's version, which the caller must read in
// again; the new bytes are not (or no longer) installed.
inline constexpr std::string_view atomicExchangeRaceReingest = "race_reingest";

struct atomicExchangeWriteResult {
  atomicExchangeWriteOutcome outcome;
  // Every result of the branch taken because the file system cannot exchange.
  bool usedFallback = false;
  // Where the replaced file now lies (may be empty).
  std::string retiredPath;
  // "exchanged" only: the replaced file has a write bit, so a program may
  // still write into it.
  bool retiredWritable = false;
  // Set when a swap had to be undone and the new file had been written to
  // meanwhile: the bytes found, and the stage path where that file stays.
  std::string extraRacedContent;
  std::string extraRacedPath;
};

// Swaps two paths (a handle's exchange, platformAtomicExchange, or a
// caller's substitute).
using atomicExchangeFunc = std::function<base::Error(const std::string& a, const std::string& b)>;

// Installs data at target below root through a handle (parents created).
// expected are the bytes the caller believes the target holds; have_expected
// false means the caller believes there is no file. tag is the id of the
// caller's journalled operation (part of the stage names).
base::Result<atomicExchangeWriteResult> atomicExchangeWriteFileOwnedManaged(
    const std::string& root, const std::string& target, std::string_view data,
    std::string_view expected, bool have_expected, mode_t perm, std::string_view tag);

// The install decision tree, through dir or on plain paths (dir == nullptr).
base::Result<atomicExchangeWriteResult> atomicExchangeWriteFileWithOwnedStageDir(
    const std::string& target, std::string_view data, std::string_view expected, bool have_expected,
    mode_t perm, const atomicExchangeFunc& exchange, std::string_view tag,
    const managedMutationDir* dir);

// What finalizing a retired file found: whether a late write was swapped
// back into the target, and then the bytes of the file that the install had
// put there (now at the retired path).
struct retiredExchangeFinalizeResult {
  bool reingested = false;
  std::string captured;
};

base::Result<retiredExchangeFinalizeResult> finalizeRetiredExchangeManaged(
    const std::string& root, const std::string& target, const std::string& retired,
    std::string_view expected_retired, bool keep);

// Rechecks the retired file; an unchanged one is removed unless keep is set
// (it stays as a guard against later writes).
base::Result<retiredExchangeFinalizeResult> finalizeRetiredExchangeForDir(
    const managedMutationDir* dir, const std::string& target, const std::string& retired,
    std::string_view expected_retired, bool keep);

base::Result<retiredExchangeFinalizeResult> finalizeRetiredExchangeRetainingUnchangedForDir(
    const managedMutationDir* dir, const std::string& target, const std::string& retired,
    std::string_view expected_retired);

base::Error removeAtomicExchangeStageManaged(const std::string& root, const std::string& target,
                                             const std::string& stage);

// Swaps a into b and makes sure b now names the file expected_a. Otherwise
// the error says "stage changed before exchange": when b names another
// regular file (somebody saved over a or b meanwhile), both files stay where
// they are; when b holds something that is no regular file, the file that
// was at b is put back at b first (keeping its second name a).
base::Error exchangeRegularFileIfSameForDir(const managedMutationDir* dir, const std::string& a,
                                            const std::string& b, const managedContentInfo& expected_a,
                                            const atomicExchangeFunc& exchange);

// ---- The steps in their two forms ----

struct stagedFile {
  std::string path;
  managedContentInfo info;
};

base::Result<stagedFile> stageAtomicExchangeFileForDir(const managedMutationDir* dir,
                                                       const std::string& target, std::string_view data,
                                                       mode_t perm, std::string_view tag);
base::Result<managedRead> readAtomicExchangeFileForDir(const managedMutationDir* dir,
                                                       const std::string& path);
// The same with the content hash always set (so a later removeIfSame is a
// content check), and nullopt for a missing file.
base::Result<std::optional<managedRead>> readAtomicExchangeFileIfPresentForDir(const managedMutationDir* dir,
                                                                               const std::string& path);
base::Error syncAtomicExchangeDirForDir(const managedMutationDir* dir, const std::string& path);
base::Error moveAtomicExchangeNoReplaceForDir(const managedMutationDir* dir, const std::string& from,
                                              const std::string& to);
base::Result<bool> installAtomicExchangeStageNoReplaceForDir(const managedMutationDir* dir,
                                                             const std::string& stage,
                                                             const std::string& target,
                                                             const managedContentInfo& expected);
base::Error removeAtomicExchangeStageForDir(const managedMutationDir* dir, const std::string& path);

// The plain-path stage: a new 0600 file "<stage prefix><digits>.swap" beside
// target (directories made durably), written, set to perm and flushed.
base::Result<std::string> stageAtomicExchangeFile(const std::string& target, std::string_view data,
                                                  mode_t perm, std::string_view tag);
base::Error removeAtomicExchangeStage(const std::string& path);

}  // namespace pellmorsync::detail
