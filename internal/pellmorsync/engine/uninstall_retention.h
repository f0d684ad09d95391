// Before uninstall removes an account home (and with it the keys of the
// agents' encrypted recoveries), every pending recovery of the account is
// copied in plain form into an archive in the user's own home, one
// directory per principal, each file with a small manifest beside it:
//
//   ~/.pellmor-io-retained/recoveries/<24 hex of the home>/library/
//       sha256-<hex of the recovery id>.local.md   the bytes (0600)
//       sha256-<hex of the recovery id>.json       the manifest (0600)
//   ~/.pellmor-io-retained/recoveries/<24 hex of the home>/agent-<binding key>/...
//
// Every directory is private (0700, owned, no link). The archive is a copy:
// nothing in a principal's own store changes, and a second run rewrites
// the same files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/recovery_actions.h"

namespace pellmorsync {

// <user home>/.pellmor-io-retained/recoveries/<first 24 hex digits of the
// SHA-256 of the cleaned account home>.
base::Result<std::string> UninstallRecoveryArchiveRoot(std::string_view accountHome);

// The archive directories that received recoveries (sorted), and the error
// that stopped the run (the directories are then those done before it).
struct RetainedRecoveryStores {
  std::vector<std::string> Dirs;
  // The stores that could not be opened, each named with its error and
  // mend: its recoveries are out of reach, and its files were copied into
  // its archive directory (the files SQLite keeps beside it too) as they
  // stand, instead of stopping the run.
  std::vector<std::string> Damaged;
  base::Error Err;
};

// Archives the person's library store (when the home has a sync directory)
// and the store of every agent entry of bindings, enabled or not, in that
// order. Every source's Paths and directory are settled before anything is
// copied; each source is archived under its own sync lock. A store that
// cannot be opened is kept (copied as it stands) and named in Damaged. The caller must
// not hold the host admission lock.
RetainedRecoveryStores PreserveRecoveryStoresForUninstall(const base::Context& ctx,
                                                          const std::vector<PrincipalBinding>& bindings,
                                                          const pellmorbus::Paths& account);

// Copies the SQLite file at path that cannot be trusted, and the files
// SQLite keeps beside it, as they stand into the archive directory name
// below UninstallRecoveryArchiveRoot, so that they stay when the home goes;
// gives that directory. A file that is no regular file is left out; one
// that cannot be read fails the copy.
base::Result<std::string> KeepDamagedFileForUninstall(const std::string& path, std::string_view name,
                                                      const pellmorbus::Paths& account);

namespace detail {

// The private directory check (made 0700 when missing), then a flush of
// the directory's parent.
base::Error ensureTrustedUninstallRecoveryDir(const std::string& path, std::string_view label);

// Copies the pending recoveries of one principal into dir (which exists),
// after turning its pending push journals into recoveries. Gives the number
// archived.
base::Result<int64_t> preserveRecoverySourceForUninstall(const base::Context& ctx, std::string_view source,
                                                         const std::string& dir, const pellmorbus::Paths& paths);

// The manifest beside an archived file: version 1, the source's name, the
// public record (its artifactPath the archived file's full path) and the
// archived file's base name; two-space indented JSON and a newline
// (records_json.cpp).
std::string uninstallRecoveryManifest(std::string_view source, const RecoveryItem& recovery,
                                      std::string_view archivedFile);

}  // namespace detail
}  // namespace pellmorsync
