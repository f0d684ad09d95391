// Checks made before a sync pass writes into a local sync folder (the sync
// root): the root is a real directory of the user that nobody else can
// write, its marker file belongs to this account, server and home, and every
// managed path lies below the root without symbolic links.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/files/safe_io.h"

namespace pellmorsync::detail {

// The marker file directly in a sync root, written by the sync engine.
inline constexpr std::string_view syncRootMarkerName = ".pellmor-sync-root.json";
// Its "managed_by" value.
inline constexpr std::string_view syncRootManagedBy = "pellmor sync";

// Creates a missing root (0755, with its parents, durably) or checks an
// existing one: no symbolic link on the way or at the root, a directory,
// owned by the effective user, no group or other write bit.
base::Error ensureSafeRoot(const std::string& root);

// The refusals of a root whose marker is another sign-in's: it names another
// account, server or home (errSyncRootOtherSignIn, with the key that
// differs), or it is not pellmor sync's at all (errSyncRootNotManaged).
extern const base::Error errSyncRootOtherSignIn;
extern const base::Error errSyncRootNotManaged;
// Whether err is one of those two refusals.
bool isSyncRootOfAnotherSignIn(const base::Error& err);

// The error of a marker that is there but cannot be read as one (a folder,
// pipe or link in its place, closed by its mode, not a JSON object): its
// path, why, and its mend (damagedSyncFile), which ends with retry (the
// command that tries again; none when empty). Such a root cannot be told to
// be this sign-in's: nothing writes into it until the marker is mended.
base::Error damagedRootMarkerError(const std::string& root, const std::string& cause, std::string_view retry);

// The marker of root as a JSON object (or null), read without blocking and without
// following a link. A missing one gives the not-exist error
// (base::ErrNotExist); anything else that is no marker gives
// damagedRootMarkerError. Changes nothing.
base::Error readRootMarkerFile(const std::string& root, nlohmann::json& marker, std::string_view retry);

// Accepts a root without marker; otherwise the marker must be managed by
// pellmor sync and match (validateRootMarker). A damaged marker is refused
// with its mend (readRootMarkerFile), ending with retry.
base::Error validateRootOwnership(const std::string& root, const Config& config, const pellmorbus::Paths& paths,
                                  std::string_view retry);

// Compares "base_url_hash", "human_id_hash" and "state_home_id" of the marker
// with the SHA-256 of config.BaseURL, config.HumanID and paths.Home; absent,
// non-text or empty values are accepted.
base::Error validateRootMarker(const nlohmann::json& marker, const Config& config,
                               const pellmorbus::Paths& paths);

// True when path lies strictly below root (the root itself is not within).
bool pathWithinRoot(std::string_view root, std::string_view path);

// Checks a path the engine is about to touch: below root, the root and every
// directory between as ancestors, the target as a single-link regular file
// of the user (when it exists).
base::Error validateManagedPath(const std::string& root, const std::string& target);
// The payload of its refusals (a link, a non-directory or writable ancestor,
// a target that is no plain file of the user's, a path outside the root):
// the path found unsafe. The refusal comes before anything is touched.
struct unsafeManagedPath {
  std::string path;
};
// The refused path of err (found through wrapping), or null.
const unsafeManagedPath* unsafeManagedPathOf(const base::Error& err);

// validateManagedPath of many targets below one root at one moment (the
// targets of a journal): the root and each directory between are examined
// once, and below one that does not exist there is nothing to examine.
// Not for keeping while the tree changes.
class managedPathChecker {
 public:
  explicit managedPathChecker(const std::string& root);
  base::Error check(const std::string& target);

 private:
  struct examined {
    base::Error err;
    bool missing = false;
  };
  const examined& ancestor(const std::string& dir);

  std::string root_;
  std::map<std::string, examined> ancestors_;
};

// validateManagedPath, then a bounded read of the file below root by
// directory descriptors (at most the managed read bound).
base::Result<fileRead> readManagedRegularFile(const base::Context& ctx, const std::string& root,
                                              const std::string& target);

}  // namespace pellmorsync::detail
