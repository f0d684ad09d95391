// Pinning the Codex executable and the helper to their snapshots, pruning
// generations that nothing needs, and the uninstall operations.
#include <fcntl.h>

#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

// Neither is ever held while the other is taken.
std::mutex codexSnapshotMu;
std::mutex helperSnapshotMu;

constexpr std::string_view kCodexGenerationLabel = "Codex executable generation directory";

bool isGeneration(std::string_view generation) {
  return generation.starts_with("gen_") && BusPatterns().generationIDPattern.FullMatch(generation);
}

// Opens the entry, creating the snapshot from source when there is none.
base::Error ensureSnapshotEntry(int dirfd, const std::string& generation, const std::string& source, bool codex) {
  auto existing = detail::openGenerationFileAt(dirfd, generation);
  if (existing) return existing->Close();
  if (!base::Is(existing.error(), base::ErrNotExist)) return existing.error();
  return codex ? detail::createCodexExecutableSnapshot(source, dirfd, generation)
               : detail::createPellmorExecutableSnapshot(source, dirfd, generation);
}

}  // namespace

base::Result<ExecutableGeneration> trustedExecutableGeneration(std::string_view path, std::string_view label) {
  BASE_ASSIGN_OR_RETURN(std::string resolved, ResolveTrustedExecutable(path, label));
  const std::string unavailable = std::string(label) + " identity is unavailable";
  auto fd = base::Open(resolved, O_RDONLY);
  if (!fd) return std::unexpected(base::Error::New(unavailable));
  auto st = base::Fstat(fd->get());
  if (!st || !st->IsRegular()) return std::unexpected(base::Error::New(unavailable));
  base::Hash hash(base::HashAlgorithm::kSHA256);
  std::string buf(1 << 20, '\0');
  for (;;) {
    BASE_ASSIGN_OR_RETURN(size_t n, base::Read(fd->get(), buf.data(), buf.size()));
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), n));
  }
  auto again = base::StatPath(resolved);
  if (!again || !again->SameFile(*st)) {
    return std::unexpected(base::Error::New(std::string(label) + " changed during validation"));
  }
  return ExecutableGeneration{resolved, generationIDOfDigest(hash.Sum())};
}

base::Result<PinnedCodexExecutable> pinCodexExecutableForExec(std::string_view generation_root,
                                                              std::string_view codex_home,
                                                              std::string_view codex_path,
                                                              std::string_view generation_view) {
  if (generation_view.empty()) return PinnedCodexExecutable{std::string(codex_path), base::Fd()};
  if (!isGeneration(generation_view)) return std::unexpected(base::Error::New("invalid bound Codex generation"));
  const std::string generation(generation_view);
  auto live = trustedExecutableGeneration(codex_path, "bound Codex binary at exec");
  if (!live || live->path != codex_path || live->generation != generation) {
    return std::unexpected(base::Error::New("bound Codex binary changed before exec"));
  }

  std::lock_guard lock(codexSnapshotMu);
  std::string dir;
  if (std::string_view root = base::TrimSpace(generation_root); !root.empty()) {
    dir = base::filepath::Clean(root);
  } else {
    std::string control = base::filepath::Join(base::filepath::Clean(codex_home), "app-server-control");
    BASE_ASSIGN_OR_RETURN(base::Fd control_fd,
                          detail::openExecutableGenerationDirectory(control, "Codex app-server control directory", true));
    BASE_RETURN_IF_ERROR(control_fd.Close());
    dir = base::filepath::Join(control, kCodexGenerationsInControlDir);
  }
  BASE_ASSIGN_OR_RETURN(base::Fd dirfd, detail::openExecutableGenerationDirectory(dir, kCodexGenerationLabel, true));
  BASE_RETURN_IF_ERROR(ensureSnapshotEntry(dirfd.get(), generation, live->path, true));
  BASE_ASSIGN_OR_RETURN(base::Fd snapshot, detail::openGenerationFileAt(dirfd.get(), generation));
  BASE_RETURN_IF_ERROR(detail::validateOpenedCodexSnapshot(snapshot.get(), dirfd.get(), generation));
  BASE_RETURN_IF_ERROR(detail::validateGenerationDirectoryPathIdentity(dirfd.get(), dir, kCodexGenerationLabel));
  return PinnedCodexExecutable{std::string(kPinnedCodexExecPath), std::move(snapshot)};
}

base::Result<std::string> ensurePellmorExecutableGenerationSnapshot(std::string_view executable,
                                                                    std::string_view generation_view,
                                                                    const Paths& paths) {
  if (!BusPatterns().generationIDPattern.FullMatch(generation_view)) {
    return std::unexpected(base::Error::New("invalid Pellmor helper generation"));
  }
  const std::string generation(generation_view);
  constexpr std::string_view kLabel = "Pellmor helper generation directory";
  std::lock_guard lock(helperSnapshotMu);
  const std::string dir = base::filepath::Join(paths.Bus, kHelperGenerationsDir);
  BASE_ASSIGN_OR_RETURN(base::Fd dirfd, detail::openExecutableGenerationDirectory(dir, kLabel, true));
  BASE_RETURN_IF_ERROR(ensureSnapshotEntry(dirfd.get(), generation, std::string(executable), false));
  BASE_RETURN_IF_ERROR(detail::validatePellmorExecutableSnapshot(dirfd.get(), generation));
  BASE_RETURN_IF_ERROR(detail::validateGenerationDirectoryPathIdentity(dirfd.get(), dir, kLabel));
  return base::filepath::Join(dir, generation);
}

base::Error pruneCodexExecutableGenerationSnapshots(std::string_view dir, const std::set<std::string>& keep) {
  std::lock_guard lock(codexSnapshotMu);
  return detail::pruneExecutableGenerationDirectory(dir, keep);
}

base::Error prunePellmorExecutableGenerationSnapshots(const std::set<std::string>& keep, const Paths& paths) {
  std::lock_guard lock(helperSnapshotMu);
  return detail::pruneExecutableGenerationDirectory(base::filepath::Join(paths.Bus, kHelperGenerationsDir), keep);
}

base::Result<std::vector<std::string>> CodexExecutableGenerationSnapshotHomesForUninstall(const base::Context& ctx,
                                                                                          const Paths& paths) {
  auto store = OpenExistingStoreReadOnly(ctx, paths);
  if (!store) {
    if (base::Is(store.error(), ErrStoreNotInitialized)) return std::vector<std::string>{};
    return std::unexpected(store.error());
  }
  auto homes = store->ListCodexListenHomes(ctx);
  base::Error close_err = store->Close();
  if (!homes) return std::unexpected(homes.error());
  if (close_err) return std::unexpected(close_err);
  std::vector<std::string> out;
  for (const std::string& h : *homes) out.push_back(base::filepath::Clean(h));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<std::vector<std::string>> RemoveCodexExecutableGenerationSnapshotsForUninstall(const base::Context& ctx,
                                                                                            const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> homes, CodexExecutableGenerationSnapshotHomesForUninstall(ctx, paths));
  BASE_RETURN_IF_ERROR(pruneCodexExecutableGenerationSnapshots(paths.CodexGenerations, {}));
  return homes;
}

}  // namespace pellmorbus
