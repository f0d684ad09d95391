// Pinned executable snapshots. A binding pins the Codex executable that runs
// as the app-server proxy and the program's own executable (the helper that
// the wake instruction names) by content: the bytes are copied once into an
// immutable snapshot named by its generation id ("gen_" and the first 24
// hexadecimal digits of the SHA-256) in a private generation directory, and
// every later use goes through that snapshot after hashing it again. Every
// check-then-use works on open directory descriptors, never on a second path
// walk; publication is a hard link that never replaces; pruning and creation
// of one kind are serialised by that kind's process-wide mutex (the two are
// never nested).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

inline constexpr std::string_view kCodexGenerationsInControlDir = ".pellmor-codex-generations";
inline constexpr std::string_view kHelperGenerationsDir = ".pellmor-helper-generations";
inline constexpr std::string_view kCodexStagingPrefix = ".codex-generation-";
inline constexpr std::string_view kHelperStagingPrefix = ".pellmor-generation-";
// What the child of a pinned Codex executes: the snapshot handle at its
// descriptor 3.
inline constexpr std::string_view kPinnedCodexExecPath = "/dev/fd/3";

struct ExecutableGeneration {
  std::string path;        // the resolved executable
  std::string generation;  // its content id
};

// A Codex executable ready to start: path is the real executable (nothing
// pinned, no handle) or "/dev/fd/3" with the validated snapshot open,
// rewound, in handle. The caller starts the child with path as the program,
// the real Codex path as argv[0] and handle as extra descriptor 3, then
// closes handle.
struct PinnedCodexExecutable {
  std::string path;
  base::Fd handle;
};

// The content id of some bytes' SHA-256 digest.
std::string generationIDOfDigest(std::string_view sha256);

// Resolves a trusted executable (under the label) and hashes it; the file
// must stay the same inode while it is read.
base::Result<ExecutableGeneration> trustedExecutableGeneration(std::string_view path, std::string_view label);

// An empty generation: the Codex path itself and no handle. Otherwise the
// snapshot of that generation (created from codex_path when missing) in the
// root, or, when root is blank, in ".pellmor-codex-generations" of the Codex
// home's app-server-control directory; codex_path must still hash to it.
base::Result<PinnedCodexExecutable> pinCodexExecutableForExec(std::string_view generation_root,
                                                              std::string_view codex_home,
                                                              std::string_view codex_path,
                                                              std::string_view generation);

// The helper snapshot of the generation in the bus directory's
// ".pellmor-helper-generations", created from executable when missing and
// validated; returns its path.
base::Result<std::string> ensurePellmorExecutableGenerationSnapshot(std::string_view executable,
                                                                    std::string_view generation,
                                                                    const Paths& paths);

// Removes every generation of the directory that is not kept. A missing
// directory needs nothing; an unsafe entry stops the pruning.
base::Error pruneCodexExecutableGenerationSnapshots(std::string_view dir, const std::set<std::string>& keep);
base::Error prunePellmorExecutableGenerationSnapshots(const std::set<std::string>& keep, const Paths& paths);

// The cleaned Codex homes of the store's codex_listen_homes, sorted, once
// each; none without a store.
base::Result<std::vector<std::string>> CodexExecutableGenerationSnapshotHomesForUninstall(const base::Context& ctx,
                                                                                          const Paths& paths);
// The same homes, after removing every generation in CodexGenerations of
// the home (snapshots under Codex homes stay).
base::Result<std::vector<std::string>> RemoveCodexExecutableGenerationSnapshotsForUninstall(const base::Context& ctx,
                                                                                            const Paths& paths);

namespace detail {

// ---- Building blocks, all relative to open directory handles ----

base::Result<base::Fd> openExecutableGenerationDirectory(std::string_view path, std::string_view label, bool create);
base::Error cleanupExecutableGenerationStaging(int dirfd);
base::Error validateOpenedGenerationDirectory(int dirfd, const std::string& path, std::string_view label,
                                              bool tighten);
base::Error validateGenerationDirectoryPathIdentity(int dirfd, const std::string& path, std::string_view label);
base::Result<base::Fd> openGenerationFileAt(int dirfd, const std::string& name);
struct StagingFile {
  base::Fd fd;
  std::string name;
};
base::Result<StagingFile> createGenerationTempFileAt(int dirfd, std::string_view prefix);
base::Error publishGenerationFileNoReplace(int dirfd, const std::string& staging, const std::string& name);
base::Error unlinkGenerationFileIfPresent(int dirfd, const std::string& name);
base::Result<bool> sameGenerationFileAt(int dirfd, const std::string& name, int fd);
base::Error createCodexExecutableSnapshot(const std::string& source, int dirfd, const std::string& generation);
base::Error createPellmorExecutableSnapshot(const std::string& source, int dirfd, const std::string& generation);
base::Error validateOpenedCodexSnapshot(int fd, int dirfd, const std::string& generation);
base::Error validatePellmorExecutableSnapshot(int dirfd, const std::string& generation);
base::Error pruneExecutableGenerationDirectory(std::string_view path, const std::set<std::string>& keep);

}  // namespace detail
}  // namespace pellmorbus
