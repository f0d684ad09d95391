// Fuzz target: the records of the daemon's and the sync engine's journals
// as read back from disk: a notification claim operation, a notification
// wait operation, and a snapshot push journal entry (plain, as a host home
// keeps it). The first byte picks the record. A decoded record survives its
// own encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_home.h"
#include "fuzz/fuzz_support.h"
#include "internal/pellmorbus/notify/journal_json.h"
#include "internal/pellmorsync/engine/push_journal.h"

using fuzzsupport::check;

extern "C" void PellmorFuzzCleanup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [which, body] = fuzzsupport::select(data, size, 3);
  namespace bd = pellmorbus::detail;
  namespace sd = pellmorsync::detail;
  switch (which) {
    case 0: {
      auto op = bd::decodeCloudNotificationClaimOperation(body);
      if (!op) break;
      fuzzsupport::checkSurvivesEncoding(*op, bd::decodeCloudNotificationClaimOperation,
                                         bd::encodeCloudNotificationClaimOperation, "claim operation");
      break;
    }
    case 1: {
      auto op = bd::decodeCloudNotificationWaitOperation(body);
      if (!op) break;
      std::optional<std::string> done;
      if (!op->completed_at.empty()) done = op->completed_at;
      const std::string encoded = bd::encodeCloudNotificationWaitOperation(op->op, done);
      auto again = bd::decodeCloudNotificationWaitOperation(encoded);
      check(again.has_value(), "an encoded wait operation decodes");
      std::optional<std::string> doneAgain;
      if (!again->completed_at.empty()) doneAgain = again->completed_at;
      check(bd::encodeCloudNotificationWaitOperation(again->op, doneAgain) == encoded,
            "a wait operation survives its encoding");
      break;
    }
    default: {
      const pellmorbus::Paths& paths = fuzzsupport::FuzzHomePaths();
      const std::string path = sd::snapshotPushJournalPath("doc_fuzz", paths);
      auto decoded = sd::decodeSnapshotPushJournalData(path, body, paths);
      if (!decoded) break;
      check(!decoded->legacyPlainAgentEntry, "a host home has no agent entries");
      fuzzsupport::checkSurvivesEncoding(decoded->entry, sd::decodeSnapshotPushJournalEntry,
                                         sd::encodeSnapshotPushJournalEntry, "push journal entry");
      (void)sd::validateSnapshotPushJournal(decoded->entry);
      break;
    }
  }
  return 0;
}
