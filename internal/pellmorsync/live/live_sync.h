// Live sync: one connection to the library's live events socket keeps the
// local projection close to the service between full passes. The loop
// answers keep-alives, gathers change events and, 2 s after the last one,
// refreshes the named documents one by one or runs one full pass; it
// remembers how far it has read in a cursor file (so the next connection
// resumes there) and publishes its state in sync/live-status.json.
//
//   auto [counts, cause] = RunLiveSync(ctx, SyncOptions{.Home = home});
//   log(counts);  // then reconnect after a back-off
//
// One call serves one connection and returns when it ends; the cause is
// never empty (the context's error when the caller ended it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/refresh.h"

namespace pellmorsync {

struct LiveSyncResult {
  // document_projection_changed events with a slug (replacing or not) and
  // full-pass events.
  int64_t EventsProcessed = 0;
  int64_t ProjectionRefreshes = 0;  // files the refreshes wrote
  int64_t SnapshotRefreshes = 0;    // full passes run
  int64_t NotModified = 0;          // placements the refreshes found current
  int64_t RecoveriesPreserved = 0;  // of the refreshes and the full passes

  bool operator==(const LiveSyncResult&) const = default;
};

struct LiveSyncEnd {
  LiveSyncResult Result;
  base::Error Err;  // what ended the connection; never empty
};

// Reads only Home and HTTPClient of the options and hands them on whole to
// every refresh and full pass.
LiveSyncEnd RunLiveSync(const base::Context& ctx, const SyncOptions& options);

namespace detail {

// The keep-alive interval, the pong time-out and the trailing debounce.
inline constexpr std::chrono::seconds kLiveKeepAliveInterval{30};
inline constexpr std::chrono::seconds kLivePongTimeout{90};
inline constexpr std::chrono::seconds kLiveDebounce{2};
// At most this many documents are refreshed one by one in a flush, and at
// most kLiveBudgetRefreshes in one budget window; beyond, one full pass.
inline constexpr size_t kLiveMaxTargeted = 60;
inline constexpr size_t kLiveBudgetRefreshes = 120;
inline constexpr std::chrono::seconds kLiveBudgetWindow{60};

// sync/live-cursor-<key>: key_id with every character outside A-Z, a-z,
// 0-9, "-" and "_" replaced by one "_", or "default" without a key id.
std::string liveCursorFile(const pellmorbus::Paths& paths, const Config& config);
// The cursor of the file; a missing file, empty content or content with CR,
// LF or NUL is no cursor (and no error).
base::Result<std::string> readLiveCursor(const pellmorbus::Paths& paths, const Config& config);
// cursor and a newline (0600, atomically); nothing for an empty cursor or
// one with CR, LF or NUL.
base::Error writeLiveCursor(std::string_view cursor, const pellmorbus::Paths& paths, const Config& config);

// sync/live-status.json (0600, atomically, the sync directory made 0700
// when missing): state ("connected" or "disconnected"), root, base_url,
// key_id (omitted when empty) and updated_at (UTC, whole seconds).
std::string liveStatusFile(const pellmorbus::Paths& paths);
base::Error writeLiveConnectionStatus(std::string_view state, const pellmorbus::Paths& paths, const Config& config);

// One text frame as an event; nullopt for text that is not a JSON object of
// that shape.
std::optional<LiveEvent> decodeLiveEvent(std::string_view text);

// The info line "sync.live.event_received" (type, cursor; slug and reason
// when set) in the sync runtime log.
void writeLiveEventReceivedLog(const LiveEvent& event, const pellmorbus::Paths& paths);

// Told of each step of the loop, for tests that wait for one: "event:<type>"
// after an event was handled, "flush" after a flush ended well, "keepalive" after
// a keep-alive was sent.
extern base::Seam<void(std::string_view step)> LiveLoopStep;

}  // namespace detail
}  // namespace pellmorsync
