/*
 * Answers two questions about an agent binding from what is on disk. The readiness check walks a
 * chain, from the root directory through the live config and the generation record to the bundle's
 * proof and manifest ETag, and stops at the first link that does not hold. The projection listing
 * opens the agent's sync state, picks placements by role and checks the file behind each one it
 * returns.
 */
#include "internal/pellmorsync/generation/readiness.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/engine/sync_root.h"

namespace pellmorsync {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

constexpr std::string_view kReadinessProofPrefix = "agp_";

// A no-follow read: the bytes, none for a missing file, or the error.
base::Result<std::optional<std::string>> readinessRead(const std::string& path) {
  auto read = detail::readRegularFileNoFollow(path);
  if (!read) {
    if (base::Is(read.error(), base::ErrNotExist)) return std::optional<std::string>{};
    return std::unexpected(read.error());
  }
  return std::optional<std::string>(std::move(read->data));
}

// A proof is the 4-character prefix and 48 hex digits, 52 characters in all, and the digits decode
// to 24 bytes.
bool readinessValidProof(std::string_view proof) {
  if (proof.size() != 52 || !proof.starts_with(kReadinessProofPrefix)) return false;
  auto raw = base::HexDecode(proof.substr(kReadinessProofPrefix.size()));
  return raw && raw->size() == 24;
}

}  // namespace

base::Result<bool> AgentGenerationReadyForBinding(const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(bindingLayout layout, AgentBindingLayout(binding.Origin, binding.PrincipalID, host));
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths agent, AgentBindingPaths(binding.Origin, binding.PrincipalID, host));
  // Lstat does not follow links, so a root that is a symlink to a good directory still fails the
  // IsDir check below.
  auto root = base::Lstat(binding.Root);
  if (!root) {
    if (base::Is(root.error(), base::ErrNotExist)) return false;
    return std::unexpected(root.error());
  }
  if (!root->IsDir()) return false;

  const std::string sync = fp::Join(agent.Home, "sync");
  BASE_ASSIGN_OR_RETURN(std::optional<std::string> configText, readinessRead(fp::Join(sync, "config.json")));
  if (!configText) return false;
  BASE_ASSIGN_OR_RETURN(Config cfg, detail::decodeConfig(*configText));
  // Both roots are cleaned first, so "/a/docs/" matches "/a/docs". The other fields must match
  // exactly: a config left from an earlier credential or configuration generation means not ready,
  // however complete the bundle is.
  if (cfg.Version != 1 || cfg.PrincipalKind != kPrincipalKindAgent || cfg.BaseURL != binding.Origin ||
      fp::Clean(cfg.Root) != fp::Clean(binding.Root) || cfg.KeyID != binding.CredentialID ||
      cfg.ConfigGeneration != binding.ConfigGeneration || cfg.Scope != kScopeWrite) {
    return false;
  }

  BASE_ASSIGN_OR_RETURN(std::optional<std::string> recordText, readinessRead(layout.GenerationPath));
  if (!recordText) return false;
  BASE_ASSIGN_OR_RETURN(json record, base::ParseJSON(*recordText));
  // Zero and empty text fail the check below, so a field that stays unset gives false.
  int64_t version = 0;
  std::string snapshot, etag, proof;
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(record, "version", version));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(record, "snapshot_id", snapshot));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(record, "etag", etag));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(record, "publication_proof", proof));
  if (version != 1 || snapshot.empty() || etag.empty() || proof.empty()) return false;

  BASE_ASSIGN_OR_RETURN(std::optional<std::string> proofText, readinessRead(fp::Join(sync, ".publication-proof")));
  if (!proofText) return false;
  // The view points into proofText, which must outlive the comparison. The form is checked as well
  // as equality, so a record and a bundle that agree on a malformed proof are still not ready.
  std::string_view bundleProof = base::TrimSpace(*proofText);
  if (!readinessValidProof(bundleProof) || bundleProof != proof) return false;

  BASE_ASSIGN_OR_RETURN(detail::fileRead etagFile, detail::readRegularFileNoFollow(fp::Join(sync, "agent-manifest-etag")));
  // Trimming drops a final newline, but the quotes belong to the ETag and must be in the record's
  // value too.
  return base::TrimSpace(etagFile.data) == etag;
}

base::Result<std::vector<std::string>> AgentReadOnlyProjectionPaths(const base::Context& ctx,
                                                                    const pellmorbus::Paths& host,
                                                                    const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths agent, AgentBindingPaths(binding.Origin, binding.PrincipalID, host));
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<detail::syncState> st,
                        detail::openSyncStateWithRecoveryReconcile(ctx, true, agent));
  // A listing error is not returned here but inside collect, so that the state is closed first.
  auto placements = st->listPlacements(ctx);
  base::Error closeErr;
  auto collect = [&]() -> base::Result<std::vector<std::string>> {
    if (!placements) return std::unexpected(placements.error());
    std::set<std::string> paths;
    for (const auto& p : *placements) {
      // An owner is never listed, even with ReadOnly set. An editor is listed only with ReadOnly
      // set, and every other role, an empty one included, is listed whatever the flag says.
      const bool readOnly = p.AccessRole != "owner" && (p.ReadOnly || p.AccessRole != "editor");
      if (!readOnly) continue;
      if (p.Path.empty()) return std::unexpected(base::Error::New("read-only agent placement has no projection path"));
      if (base::Error err = detail::validateManagedPath(binding.Root, p.Path)) {
        return std::unexpected(base::Errorf("validate read-only agent placement: %w", err));
      }
      // A missing file or a symlink fails the whole call instead of being skipped, so callers
      // never get a partial list.
      BASE_ASSIGN_OR_RETURN(base::Stat stat, base::Lstat(p.Path));
      if (!stat.IsRegular()) return std::unexpected(base::Error::New("read-only agent placement must be a regular file"));
      // The set sorts the paths and merges placements that share one file.
      paths.insert(p.Path);
    }
    return std::vector<std::string>(paths.begin(), paths.end());
  };
  auto out = collect();
  closeErr = st->Close();
  // An error from collect wins over one from Close, and a failed Close discards a good list.
  if (!out) return out;
  if (closeErr) return std::unexpected(closeErr);
  return out;
}

}  // namespace pellmorsync
