/*
 * Saves local bytes as a recovery and reads them back. For a human principal, preserveRecovery
 * writes and flushes the artifact, then inserts its row, then writes the sidecar, so a row is
 * added only once its bytes are flushed. An agent principal is handed to preserveEncryptedRecovery
 * before any plain file is made. Reading picks between the two forms by the artifact's ending. The
 * remaining functions turn quota refusals into messages with a command that the right account can
 * run.
 */
#include "internal/pellmorsync/engine/recoveries.h"

#include <fcntl.h>

#include <array>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"
#include "internal/pellmorsync/files/deferred_sync.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

// Creation appends this ending and preserveRecovery cuts the same length off to get the ID, so
// both must use this one constant.
constexpr std::string_view kPlainSuffix = ".local.md";

// Creates "<prefix>-<digits>.local.md" in dir exclusively (0600), as a
// temporary-file creator does: random digits, a fresh try on a collision.
base::Result<std::pair<base::Fd, std::string>> createPlainArtifact(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::array<uint8_t, 4> raw{};
    BASE_RETURN_IF_ERROR(base::RandomBytes(raw));
    // Joins the four bytes with the first as the highest: 0, 0, 1, 2 give 258. The result is not
    // zero-padded, so the name ends in one to ten digits, at most 4294967295. The casts keep the
    // shifts unsigned when a byte is 128 or more.
    uint32_t n = (uint32_t{raw[0]} << 24) | (uint32_t{raw[1]} << 16) | (uint32_t{raw[2]} << 8) | raw[3];
    std::string path = fp::Join(dir, std::string(prefix) + "-" + std::to_string(n) + std::string(kPlainSuffix));
    // O_EXCL makes the open fail if the name exists, even as a symbolic link, so an earlier
    // recovery is not overwritten.
    auto fd = base::Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd) return std::pair{std::move(*fd), path};
    // Another number helps only against a taken name; any other error ends the loop at once.
    if (!base::Is(fd.error(), base::ErrExist)) return std::unexpected(fd.error());
  }
  return std::unexpected(base::Errorf("create recovery artifact in %s: too many collisions", dir));
}

// Writes, sets 0600, flushes and closes the new artifact, then flushes the
// store directory.
base::Error fillArtifact(base::Fd fd, const std::string& dir, std::string_view content) {
  BASE_RETURN_IF_ERROR(base::WriteAll(fd.get(), content));
  // The mode given to open is narrowed by the umask; this sets exactly 0600.
  BASE_RETURN_IF_ERROR(base::Fchmod(fd.get(), 0600));
  BASE_RETURN_IF_ERROR(flushFile(fd.get()));
  BASE_RETURN_IF_ERROR(fd.Close());
  // Flushing a file does not by itself make its directory entry durable; without this a crash
  // could lose the new name.
  return pellmorsync::SyncDir(dir);
}

}  // namespace

std::string recoveryIDPrefix(std::string_view visibleID, base::TimePoint now) {
  std::string t = base::FormatRFC3339(now);  // "2026-12-14T04:28:00Z"
  std::string compact;
  for (char c : t) {
    if (c != '-' && c != ':') compact.push_back(c);
  }
  // Hashing gives 64 hex digits whatever the visible ID holds, so a slash in it can't change the
  // artifact's path. The time goes down to the second, so two calls within one second share a
  // prefix and differ in the digits added later.
  return "sha256-" + base::SHA256Hex(visibleID) + "-" + compact;
}

std::string recoverySidecarPath(std::string_view artifactPath) {
  std::string p(artifactPath);
  for (std::string_view suffix : {kRecoveryEnvelopeSuffix, kPlainSuffix}) {
    if (p.ends_with(suffix)) return p.substr(0, p.size() - suffix.size()) + ".json";
  }
  return p + ".json";
}

base::Error syncDurableFileAndParent(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDWR | O_CLOEXEC));
  base::Error err = flushFile(fd.get());
  // Closes before either error is looked at, so a failed flush still releases the descriptor; the
  // flush error is then reported first.
  base::Error closeErr = fd.Close();
  BASE_RETURN_IF_ERROR(err);
  BASE_RETURN_IF_ERROR(closeErr);
  return pellmorsync::SyncDir(fp::Dir(path));
}

base::Error preserveRecovery(const base::Context& ctx, syncState& st, std::string_view visibleID,
                             std::string_view slug, std::string_view originalPath, std::string_view reason,
                             std::string_view content, const pellmorbus::Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  // One clock reading serves both the ID prefix and CreatedAt, so the two agree.
  base::TimePoint now = pellmorsync::Now();
  std::string prefix = recoveryIDPrefix(visibleID, now);
  if (agentRecoveryHost(paths).IsAgent) {
    return preserveEncryptedRecovery(ctx, st, visibleID, slug, originalPath, reason, content, prefix, paths, now);
  }
  std::string dir = recoveryDir(paths);
  BASE_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  BASE_ASSIGN_OR_RETURN(auto created, createPlainArtifact(dir, prefix));
  auto& [fd, artifact] = created;
  // The ID is the file name without its ending: "sha256-...-20261214T042800Z-258.local.md" gives
  // "sha256-...-20261214T042800Z-258". The cut can't underflow, as createPlainArtifact put the
  // ending there.
  recoveryItem item{.ID = fp::Base(artifact).substr(0, fp::Base(artifact).size() - kPlainSuffix.size()),
                    .VisibleID = std::string(visibleID),
                    .Slug = std::string(slug),
                    .OriginalPath = std::string(originalPath),
                    .ArtifactPath = artifact,
                    .Reason = std::string(reason),
                    .Status = std::string(kRecoveryPending),
                    .CreatedAt = now};
  base::Error err = fillArtifact(std::move(fd), dir, content);
  if (!err) err = st.insertRecovery(ctx, item);
  if (err) {
    // No row points at it: it must not stay behind.
    base::Error rm = base::Unlink(artifact);
    // A file already gone is what the cleanup wants; any other removal error is joined to the
    // first, so the caller learns that the artifact may remain.
    return rm && !base::Is(rm, base::ErrNotExist) ? base::Join({err, rm}) : err;
  }
  std::string sidecar = recoverySidecarPath(artifact);
  // An error from here on does not undo the row or the artifact. A caller that retries stores the
  // same bytes again under a new ID.
  BASE_RETURN_IF_ERROR(atomicWriteFile(sidecar, marshalJSONFile(item), 0600));
  return syncDurableFileAndParent(sidecar);
}

base::Result<std::string> readRecoveryArtifact(const pellmorbus::Paths& paths, const recoveryItem& item) {
  BASE_ASSIGN_OR_RETURN(fileRead read, readRegularFileNoFollow(item.ArtifactPath));
  // The stored path's ending decides, not the kind of host now reading; the envelope is opened
  // with the item's ID, so the two must belong together.
  if (item.ArtifactPath.ends_with(kRecoveryEnvelopeSuffix)) return decryptRecoveryEnvelope(item.ID, read.data, paths);
  return std::move(read.data);
}

std::string syncPrincipalCommandFor(const pellmorbus::Paths& paths, std::string_view words) {
  const agentRecoveryHostInfo agent = agentRecoveryHost(paths);
  if (!agent.IsAgent) return pellmorbus::PellmorCommandFor(paths, words);
  auto host = pellmorbus::ResolvePaths(agent.HostHome);
  // If the host's home can't be resolved, the command is built from the agent's own paths, without
  // a profile.
  if (!host) return pellmorbus::PellmorCommandFor(paths, words);
  std::string profile;
  if (auto registry = LoadBindingRegistry(*host)) {
    for (const PrincipalBinding& b : registry->Bindings) {
      auto key = AgentBindingStableKey(b.Origin, b.PrincipalID);
      // The agent's key may be either the raw principal ID or the stable key made from origin and
      // ID. The loop does not stop at a match, so the last matching binding gives the profile.
      if (b.PrincipalID == agent.PrincipalKey || (key && *key == agent.PrincipalKey)) profile = b.Profile;
    }
  }
  // Reached when the registry did not load, no binding matched or the match had an empty profile;
  // the command still targets the host.
  if (profile.empty()) return pellmorbus::PellmorCommandFor(*host, words);
  return pellmorbus::PellmorCommandFor(*host, std::string(words) + " --profile " + base::ShellQuoteWord(profile));
}

base::Error retiredGuardAdmissionError(const base::Context& ctx, syncState& st, const base::Error& err) {
  if (!err) return err;
  const std::string& text = err.Message();
  // The refusals are recognized by these phrases in the message, so a change to their wording must
  // be made here too.
  if (text.find("quota exceeded") == std::string::npos && text.find("free-space reserve") == std::string::npos) {
    return err;
  }
  // A failed listing is not reported; the caller then gets the general advice below, with the
  // original refusal.
  auto pending = st.listRecoveries(ctx, false);
  if (pending) {
    for (const recoveryItem& r : *pending) {
      // A guard's reason is the fixed prefix plus exactly 64 more characters;
      // "retired_descriptor_guard:abc" has three and is passed over.
      if (r.Reason.starts_with(kRetiredDescriptorGuardReason) &&
          r.Reason.size() == kRetiredDescriptorGuardReason.size() + 64) {
        // %w keeps the refusal in the chain, so callers can still test for it with base::Is.
        return base::Errorf(
            "%w; guarded descriptors remain recoverable: run %s and retry (repeat with the next reported guard as "
            "needed)",
            err, syncPrincipalCommandFor(st.paths, base::Sprintf("sync recover --discard %q", r.ID)));
      }
    }
  }
  return base::Errorf(
      "%w; recovery capacity must be explicitly released: run %s to list recovery IDs, then run %s and retry", err,
      syncPrincipalCommandFor(st.paths, "sync conflicts"),
      syncPrincipalCommandFor(st.paths, "sync recover --discard <recovery-id>"));
}

}  // namespace pellmorsync::detail
