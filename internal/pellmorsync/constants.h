// Values of the sync engine that this program chooses itself. They are kept
// together so that a change is made in one place.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellmorsync {

// The first part of a scoped library sync key (scheme and its version 2):
// "<prefix>.<agentId>.<keyId>.<secret>".
inline constexpr std::string_view kScopedSyncKeyPrefix = "pmlsk2";
static_assert(kScopedSyncKeyPrefix.size() == 6);

// The label that begins the record id of every push journal entry: 13 ASCII
// bytes ending in ':'.
inline constexpr std::string_view kPushJournalRecordLabel = "pellmor-push:";
static_assert(kPushJournalRecordLabel.size() == 13 && kPushJournalRecordLabel.back() == ':');

// The capability version that `sync status` reports.
inline constexpr int kSyncCapabilityVersion = 10;

// The scopes of a library sync key.
inline constexpr std::string_view kScopeWrite = "library-sync:write";
inline constexpr std::string_view kScopeReadTeamWiki = "library-sync:read:team-wiki";
inline constexpr std::string_view kScopeWriteMyFiles = "library-sync:write:my-files";

// The largest config.json or credentials.json read; a longer file is none
// of ours.
inline constexpr size_t kSyncConfigFileLimit = 1 << 20;
// The largest sync root marker read; a longer file is no marker.
inline constexpr size_t kSyncRootMarkerFileLimit = 1 << 20;

// The sync runtime log's component.
inline constexpr std::string_view kSyncRuntimeLogComponent = "sync.library";

}  // namespace pellmorsync
