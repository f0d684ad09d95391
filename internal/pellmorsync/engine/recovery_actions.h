// What a person sees of the recoveries of one principal and how they settle
// them: the listing behind `sync conflicts` (pending recoveries, and the
// retired projection guards that wait for an explicit discard) and the four
// actions of `sync recover` on one recovery named by id or path.
//
//   auto items = ListRecoveries(ctx, SyncOptions{.Home = home});
//   auto diff = Recover(ctx, SyncOptions{.Home = home}, "/docs/Plan.md", kRecoverDiff);
//
// The home forms resolve the home as an ordinary account home. An agent
// principal's state home resolved that way carries no binding, so its
// encrypted store is neither reconciled nor readable; the ForPaths forms
// take the principal's full Paths (an agent profile's AgentBindingPaths)
// and reach it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/state.h"

namespace pellmorsync {

// The public form of a recovery: the stored record with the creation time
// as UTC RFC 3339 with whole seconds. JSON keys: id, visibleInstanceId,
// slug (omitted when empty), originalPath, artifactPath, reason, status,
// createdAt.
struct RecoveryItem {
  std::string ID;
  std::string VisibleID;
  std::string Slug;
  std::string OriginalPath;
  std::string ArtifactPath;
  std::string Reason;
  std::string Status;
  std::string CreatedAt;

  bool operator==(const RecoveryItem&) const = default;
};

// The outcome of one action. JSON keys: id, artifactPath, outputPath,
// diff (each omitted when empty) and discarded (omitted when false).
struct RecoverResult {
  std::string ID;
  std::string ArtifactPath;
  std::string OutputPath;
  std::string Diff;
  bool Discarded = false;

  bool operator==(const RecoverResult&) const = default;
};

// One of the four actions.
using RecoverAction = std::string_view;
inline constexpr RecoverAction kRecoverShow = "show";
inline constexpr RecoverAction kRecoverDiff = "diff";
inline constexpr RecoverAction kRecoverCopyNextToOriginal = "copy-next-to-original";
inline constexpr RecoverAction kRecoverDiscard = "discard";

// The listed reason of a guard waiting for an explicit discard.
inline constexpr std::string_view kReasonRetiredGuardPendingDisposition =
    "retired_descriptor_guard_pending_disposition";

// The pending recoveries of options.Home (guard rows hidden), then the open
// guards that wait for a discard. Takes no lock.
base::Result<std::vector<RecoveryItem>> ListRecoveries(const base::Context& ctx, const SyncOptions& options);
base::Result<std::vector<RecoveryItem>> ListRecoveriesForPaths(const base::Context& ctx,
                                                               const pellmorbus::Paths& paths);

// One action on the recovery whose id, artifact path or original path is
// idOrPath (the newest such row, whatever its status), or on the pending
// guard with that id (discard only). Holds the sync lock throughout. A
// lookup without a match fails with "no recovery with id or path ..."
// (which matches the state store's errNoRows).
base::Result<RecoverResult> Recover(const base::Context& ctx, const SyncOptions& options, std::string_view idOrPath,
                                    std::string_view action);
base::Result<RecoverResult> RecoverForPaths(const base::Context& ctx, const pellmorbus::Paths& paths,
                                            std::string_view idOrPath, std::string_view action);

// The same lookup, without the lock and without acting: the error Recover
// gives for an idOrPath that names no recovery and no pending guard, so a
// command can refuse it before it asks or announces anything.
base::Error CheckRecoveryKnown(const base::Context& ctx, const SyncOptions& options, std::string_view idOrPath);

// Two-space indented JSON without a final newline, as the commands print
// them (records_json.cpp).
std::string RecoveryItemsJSON(const std::vector<RecoveryItem>& items);
std::string RecoverResultJSON(const RecoverResult& result);

namespace detail {

// A row of a promoted guard ("retired_descriptor_guard:" and its 64-digit
// hash): kept in the store, never listed.
inline bool isRetiredGuardRowReason(std::string_view reason) {
  return reason.starts_with(kRetiredDescriptorGuardReason) &&
         reason.size() == kRetiredDescriptorGuardReason.size() + 64;
}

RecoveryItem publicRecoveryItem(const recoveryItem& item);

// What the recovery listing shows: the pending recoveries but the promoted
// guards' rows, then the guards that wait for an explicit discard.
base::Result<std::vector<RecoveryItem>> listPendingRecoveryItems(const base::Context& ctx, syncState& st);

// "--- <original>", "+++ <artifact>", "@@", the current side, "@@ recovered"
// and the recovered side, joined by single newlines. Each side is reduced
// to its projection body when it parses as a projection file; when that
// hides the only difference, both whole files are shown.
std::string simpleRecoveryDiff(std::string_view originalPath, std::string_view artifactPath,
                               std::string_view current, std::string_view recovered);

// "<original without its extension>.recovered-<8 hex of the id's SHA-256>"
// followed by the extension, or ".md" when there is none.
std::string recoveryCopyPath(std::string_view originalPath, std::string_view id);

// Creates the file exclusively (its parents with 0755), writes, flushes
// and sets perm. An existing file is never touched (ErrExist); a file this
// call created is removed again when a later step fails.
base::Error writeFileNoReplace(const std::string& path, std::string_view data, mode_t perm);

}  // namespace detail
}  // namespace pellmorsync
