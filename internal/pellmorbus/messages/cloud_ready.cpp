// Whether a profile already has a ready message, so that cloud ingest leases
// nothing new while one waits, and when the earliest automatic-nudge block
// of a ready cloud message ends, so that a poller wakes in time.
#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/ready_dispatch.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::inStage;
using detail::internalCloudReleaseSocketRequest;

namespace {

// Size of a page and also the end test of the scan: a page with fewer than 50 summaries is taken
// as the last. With nothing to stop it earlier, 120 messages are read as 50, 50 and 20, while 100
// need a third, empty page.
constexpr int64_t kReadyScanPage = 50;

}  // namespace

SocketResult<bool> MessageHandlers::hasReadyLocalMessageForCloudIngest(std::string_view profile,
                                                                       std::string_view bot_name) {
  // An answer from here is final, a "no" as much as a "yes"; without one the bus is read.
  if (auto native = codex().ReadyForCloudIngest(base::Background(), profile)) return *native;
  const SocketRequest req = internalCloudReleaseSocketRequest("messages.cloud_ingest_ready_check", profile, "");
  InboxFilter filter;
  filter.profile = std::string(profile);
  filter.bot_name = std::string(bot_name);
  while (true) {
    // Declared outside the block so that the result outlives the bus lock, which has to be gone
    // before the quarantine below.
    base::Result<std::optional<MessageWaitSummary>> current;
    {
      auto bus = lockBus(req, req.Op);
      current = waitCurrentReadyMessageSummaryLocked(req, base::Now(), filter);
    }
    if (current) return current->has_value();
    const auto* stale = AsStaleFerlinsTaskTargetError(current.error());
    if (!stale) return std::unexpected(classifyMessageStoreError(current.error()));
    // Outside the bus lock; the message is no longer ready afterwards.
    auto quarantined =
        quarantineCloudMessageForStaleFerlinsTaskTarget(req, stale->Profile, stale->MessageID, base::Now());
    // With the message left as it was, the next pass could meet the same stale target again, so a
    // failed quarantine ends the loop.
    if (!quarantined) return std::unexpected(classifyMessageStoreError(quarantined.error()));
  }
}

// Stricter than the check above: local messages do not count, nor do cloud messages whose
// automatic nudge is blocked. A profile whose ready cloud messages are all blocked gets false.
SocketResult<bool> MessageHandlers::hasReadyCloudNotificationMessage(std::string_view profile,
                                                                     std::string_view bot_name) {
  if (auto native = codex().ReadyForCloudIngest(base::Background(), profile)) return *native;
  const SocketRequest req = internalCloudReleaseSocketRequest("messages.cloud_ingest_cloud_ready_check", profile, "");
  InboxFilter filter;
  filter.profile = std::string(profile);
  filter.bot_name = std::string(bot_name);
  filter.source = std::string(kSourceCloud);
  auto scan = scanReadyCloudNotificationMessages(req, base::Now(), automaticNudgeBlockRecords(), filter);
  if (!scan) return std::unexpected(classifyMessageStoreError(scan.error()));
  return scan->found;
}

// The caller's now decides which blocks still run. The scan stops at the first unblocked message,
// so the deadline then covers just the blocked ones before it.
SocketResult<std::optional<Time>> MessageHandlers::nextReadyCloudAutomaticNudgeDeadline(std::string_view profile,
                                                                                         std::string_view bot_name,
                                                                                         Time now) {
  const SocketRequest req = internalCloudReleaseSocketRequest("messages.cloud_nudge_deadline", profile, "");
  InboxFilter filter;
  filter.profile = std::string(profile);
  filter.bot_name = std::string(bot_name);
  filter.source = std::string(kSourceCloud);
  auto scan = scanReadyCloudNotificationMessages(req, now, automaticNudgeBlockRecords(), filter);
  if (!scan) return std::unexpected(classifyMessageStoreError(scan.error()));
  return scan->earliest;
}

base::Result<MessageHandlers::ReadyCloudScan> MessageHandlers::scanReadyCloudNotificationMessages(
    const SocketRequest& req, Time now, const std::vector<SessionNudgeState>& records, const InboxFilter& filter) {
  ReadyCloudScan out;
  // A copy, because the cursor moves with each page while the caller's filter must stay as it is.
  InboxFilter page_filter = filter;
  while (true) {
    auto page = inStage<std::vector<MessageWaitSummary>>(refs_, req, "cloud_ingest.cloud_ready_message", [&] {
      return refs_.store->WaitMessageSummaries(base::Background(), kReadyScanPage, page_filter);
    });
    if (!page) return std::unexpected(page.error());
    for (const auto& s : *page) {
      if (s.source != kSourceCloud) continue;
      NudgeBlock block = cloudMessageAutoNudgeBlockDeadline(now, records, s);
      if (!block.blocked) {
        out.found = true;
        return out;
      }
      // Keeps the nearest end still ahead. With now at 10:00 and blocks until 10:20, 09:59 and
      // 10:05, the result is 10:05; a block without an end adds nothing.
      if (block.until && *block.until > now && (!out.earliest || *block.until < *out.earliest))
        out.earliest = *block.until;
    }
    if (static_cast<int64_t>(page->size()) < kReadyScanPage) return out;
    // The page is full here, so back() has an element. The last summary sets the cursor even if it
    // was blocked or skipped.
    page_filter.cursor = page->back().message_id;
  }
}

}  // namespace pellmorbus
