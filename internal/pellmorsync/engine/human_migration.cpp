/*
 * Turns the legacy sync config and credentials into one wanted human binding and brings the
 * binding registry into line with it. The run goes in a fixed order: lock, marker, legacy files,
 * prepared marker, registry, complete marker. The marker names the login whose binding the
 * migration may have written, so a later run can tell its own earlier binding, which it may
 * replace, from one it must refuse. A run stopped between two writes is picked up by the next one
 * from the marker and registry it finds.
 */
#include "internal/pellmorsync/engine/human_migration.h"

#include <algorithm>

#include "internal/base/path.h"
#include "internal/base/lstat_if_present.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsync/engine/login.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {

namespace fp = base::filepath;

namespace detail {

namespace {

std::string markerPath(const pellmorbus::Paths& paths) { return fp::Join(syncDir(paths), "binding-migration.json"); }

// The sync comes after the atomic replace and before the caller goes on, because the registry may
// change only once the prepared marker is durable.
base::Error writeMarker(const humanBindingMigrationMarker& m, const pellmorbus::Paths& paths) {
  const std::string path = markerPath(paths);
  BASE_RETURN_IF_ERROR(pellmorbus::WritePrivateFileAtomic(path, encodeHumanBindingMigrationMarker(m), 0600));
  return syncDurableFileAndParent(path);
}

std::string nowText() { return base::FormatRFC3339Nano(pellmorsync::Now()); }

}  // namespace

base::Result<readMarker> readHumanBindingMigration(const pellmorbus::Paths& paths) {
  const std::string path = markerPath(paths);
  BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> st, base::LstatIfPresent(path));
  // No marker is an ordinary state, not an error: Exists stays false and the caller starts a new
  // one. The lstat sees a link itself, so a marker that is a symbolic link is refused rather than
  // followed.
  if (!st) return readMarker{};
  if (st->IsSymlink()) return std::unexpected(base::Errorf("%s is a symbolic link", path));
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  BASE_ASSIGN_OR_RETURN(humanBindingMigrationMarker m, decodeHumanBindingMigrationMarker(data));
  return readMarker{.Marker = m, .Exists = true};
}

// Generations below 2 become 1 (0 gives 1, 1 gives 1, 3 stays 3). Root is cleaned here, so the
// caller compares it in clean form with the registry's.
PrincipalBinding humanPrincipalBinding(std::string_view principal_id, std::string_view credential_id,
                                       std::string_view canonical_origin, const Config& legacy) {
  return PrincipalBinding{.Version = 1,
                          .PrincipalID = std::string(principal_id),
                          .Kind = std::string(kPrincipalKindHuman),
                          .Origin = std::string(canonical_origin),
                          .Root = fp::Clean(legacy.Root),
                          .CredentialID = std::string(credential_id),
                          .CredentialKind = "library_sync_key",
                          .CredentialRef = "sync/credentials.json",
                          .ConfigGeneration = legacy.ConfigGeneration < 2 ? 1 : legacy.ConfigGeneration,
                          .Enabled = true};
}

}  // namespace detail

base::Error EnsureHumanBindingMigration(const base::Context& ctx, const pellmorbus::Paths& paths) {
  if (base::Error err = ctx.Err()) return err;
  // Taking the lock uses the background context, so cancelling ctx does not cut it short; ctx is
  // looked at before this and again after the prepared marker.
  auto lock = detail::acquireSyncLockContext(base::Background(), paths);
  if (!lock) return lock.error();
  auto marker = detail::readHumanBindingMigration(paths);
  if (!marker) return marker.error();

  auto cfg = detail::readConfig(paths);
  auto creds = detail::readCredentials(paths);
  // Just a "does not exist" error counts as missing. Both files missing means nothing to migrate,
  // and success without a marker; one missing, or any other read failure, is refused as
  // incomplete.
  const bool cfgMissing = !cfg && base::Is(cfg.error(), base::ErrNotExist);
  const bool credsMissing = !creds && base::Is(creds.error(), base::ErrNotExist);
  if (cfgMissing && credsMissing) return {};
  if (!cfg || !creds) return base::Error::New("legacy human sync state is incomplete; refusing binding migration");
  auto key = detail::parseScopedKey(creds->APIKey);
  if (!key) return key.error();

  // A blank id in the config falls back to the one inside the API key: HumanID " " with a key for
  // agent agt_key gives "agt_key".
  const std::string principalID =
      base::TrimSpace(cfg->HumanID).empty() ? key->AgentID : std::string(base::TrimSpace(cfg->HumanID));
  const std::string credentialID =
      base::TrimSpace(cfg->KeyID).empty() ? key->KeyID : std::string(base::TrimSpace(cfg->KeyID));
  // Must stay the same rule as in humanPrincipalBinding: the marker's generation is compared with
  // the binding's below, and two rules would make a binding written here look foreign after the
  // next login.
  const int64_t generation = cfg->ConfigGeneration < 2 ? 1 : cfg->ConfigGeneration;
  if (base::TrimSpace(principalID).empty() || base::TrimSpace(credentialID).empty() || cfg->Root.empty() ||
      cfg->BaseURL.empty()) {
    return base::Error::New("legacy human sync config is missing stable identity");
  }

  detail::humanBindingMigrationMarker m = marker->Marker;
  bool hasMarker = marker->Exists;
  // An existing marker is kept even if it describes an earlier login, since those older values are
  // what the registry's binding is matched against.
  if (!hasMarker) {
    m = detail::humanBindingMigrationMarker{.Version = 1, .Phase = "prepared", .PrincipalID = principalID,
                                            .CredentialID = credentialID, .Generation = generation,
                                            .PreparedAt = detail::nowText()};
    BASE_RETURN_IF_ERROR(detail::writeMarker(m, paths));
    hasMarker = true;
  }
  if (base::Error err = ctx.Err()) return err;
  auto origin = CanonicalAgentBindingOrigin(cfg->BaseURL);
  if (!origin) return origin.error();
  auto reg = LoadBindingRegistry(paths);
  if (!reg) return reg.error();

  const PrincipalBinding wanted = detail::humanPrincipalBinding(principalID, credentialID, *origin, *cfg);
  bool changed = false, foundHuman = false;
  for (PrincipalBinding& b : reg->Bindings) {
    if (b.Kind != kPrincipalKindHuman) continue;
    if (foundHuman) return base::Error::New("binding registry contains multiple human principals");
    foundHuman = true;
    // True when the binding is the one the marker describes. With marker and binding at generation
    // 3 and a login at 4, the binding differs from the wanted one but matches the marker, so it is
    // replaced.
    const bool markers = hasMarker && (m.Phase == "prepared" || m.Phase == "complete") &&
                         b.PrincipalID == m.PrincipalID && b.CredentialID == m.CredentialID &&
                         b.ConfigGeneration == m.Generation;
    const bool differs = b.PrincipalID != wanted.PrincipalID || b.Origin != wanted.Origin || b.Root != wanted.Root ||
                         b.CredentialID != wanted.CredentialID || b.ConfigGeneration != wanted.ConfigGeneration;
    if (!differs) continue;
    if (!markers) return base::Error::New("existing human binding does not match legacy state");
    b = wanted;
    changed = true;
  }
  if (!foundHuman) {
    reg->Bindings.push_back(wanted);
    changed = true;
  }
  if (changed) {
    std::stable_sort(reg->Bindings.begin(), reg->Bindings.end(), [](const PrincipalBinding& a, const PrincipalBinding& b) {
      return a.Origin != b.Origin ? a.Origin < b.Origin : a.PrincipalID < b.PrincipalID;
    });
    BASE_RETURN_IF_ERROR(SaveBindingRegistry(reg->Version, reg->Bindings, paths));
  }
  // Leaves a finished migration untouched, so repeated runs do not move CompletedAt. If the
  // registry was saved but the marker still names the earlier login, this test fails and the
  // marker is brought up to date.
  if (!changed && m.Phase == "complete" && m.PrincipalID == principalID && m.CredentialID == credentialID &&
      m.Generation == generation) {
    return {};
  }
  m.PrincipalID = principalID;
  m.CredentialID = credentialID;
  m.Generation = generation;
  m.Phase = "complete";
  m.CompletedAt = detail::nowText();
  return detail::writeMarker(m, paths);
}

}  // namespace pellmorsync
