// Local edit recoveries: local bytes the engine could not apply or was about
// to destroy, copied into the principal's recovery store (sync/recovery)
// and indexed in the `recoveries` table, each artifact with a JSON sidecar.
//
//   preserveRecovery(ctx, st, "vi_1", "plan", "/root/Plan.md",
//                    kReasonLocalDirtyBeforeOverwrite, bytes, st.paths);
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/state.h"

namespace pellmorsync::detail {

// The reasons the engine records.
inline constexpr std::string_view kReasonLocalDirtyBeforeOverwrite = "local_dirty_before_overwrite";
inline constexpr std::string_view kReasonLocalDirtyBeforeMove = "local_dirty_before_move";
inline constexpr std::string_view kReasonLocalDirtyBeforeAbsentRemoval = "local_dirty_before_absent_removal";
inline constexpr std::string_view kReasonLocalDirtyBeforePurge = "local_dirty_before_purge";
inline constexpr std::string_view kReasonExchangeRaceRecovery = "exchange_race_recovery";
inline constexpr std::string_view kReasonIncompleteWriteReplayed = "incomplete_write_replayed";
inline constexpr std::string_view kReasonIncompleteExchangeSwapReplayed = "incomplete_exchange_swap_replayed";
inline constexpr std::string_view kReasonIncompleteReadOnlyCreateReplayed = "incomplete_read_only_create_replayed";
inline constexpr std::string_view kReasonRetiredDescriptorCleanup = "retired_descriptor_cleanup";

// The endings of an agent's encrypted recovery artifact and of the journal
// of its pending publication.
inline constexpr std::string_view kRecoveryEnvelopeSuffix = ".recovery.enc";
inline constexpr std::string_view kRecoveryPublicationSuffix = ".pending.json";

// "sha256-<hex SHA-256 of the visible id>-<YYYYMMDDTHHMMSSZ>".
std::string recoveryIDPrefix(std::string_view visibleID, base::TimePoint now);

// The sidecar of an artifact: a final ".recovery.enc" or ".local.md"
// becomes ".json"; any other name gets ".json" appended.
std::string recoverySidecarPath(std::string_view artifactPath);

// The file form of a recovery item: two-space indented JSON, one newline
// (records_json.cpp).
std::string marshalJSONFile(const recoveryItem& item);

// Opens the file read-write, flushes and closes it, then flushes its
// directory.
base::Error syncDurableFileAndParent(const std::string& path);

// Stores content as a new pending recovery. A human principal gets a plain
// artifact "<prefix>-<digits>.local.md" made by exclusive create; any
// failure before the row exists removes it again, so a failed call leaves
// neither file nor row. After the row, a failed sidecar write is returned
// and the recovery stays. Agent principals take the encrypted path.
base::Error preserveRecovery(const base::Context& ctx, syncState& st, std::string_view visibleID,
                             std::string_view slug, std::string_view originalPath, std::string_view reason,
                             std::string_view content, const pellmorbus::Paths& paths);

// The preserved bytes of a recovery (an encrypted artifact is opened).
base::Result<std::string> readRecoveryArtifact(const pellmorbus::Paths& paths, const recoveryItem& item);

// `pellmor <words>` as a person types it for the sync principal of paths
// (its recoveries, its passes): its account's home, or, for a registered
// agent's sync home, the host account's with `--profile <handle>` after the
// words (the handle the host's binding registry gives the agent).
std::string syncPrincipalCommandFor(const pellmorbus::Paths& paths, std::string_view words);

// A quota refusal met while promoting a guard, reworded into what the user
// can do about it; other errors pass unchanged.
base::Error retiredGuardAdmissionError(const base::Context& ctx, syncState& st, const base::Error& err);

}  // namespace pellmorsync::detail
