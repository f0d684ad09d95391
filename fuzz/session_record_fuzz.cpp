// Fuzz target: a session record file as the daemon reads it: decoded,
// normalised and validated against a home. A decoded record survives its
// own encoding (encoding what was decoded again gives the same bytes), and
// the nudge record inside it too.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_home.h"
#include "fuzz/fuzz_support.h"
#include "internal/pellmorbus/session/records.h"

using fuzzsupport::check;

extern "C" void PellmorFuzzCleanup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pellmorbus::Paths& paths = fuzzsupport::FuzzHomePaths();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto record = pellmorbus::DecodeSessionRecord(input);
  if (!record) return 0;
  fuzzsupport::checkSurvivesEncoding(*record, pellmorbus::DecodeSessionRecord, pellmorbus::EncodeSessionRecord,
                                     "record");
  (void)pellmorbus::EncodeLastNudgeRecord(record->LastNudge);
  if (base::Error err = pellmorbus::detail::validateSessionRecord(paths, *record); !err) {
    auto capability = pellmorbus::detail::sessionCapabilityPathForRecord(paths, *record);
    check(capability.has_value(), "a valid record has a capability path");
  }
  if (record->DailyReset) (void)pellmorbus::detail::validateDailyResetRecord(*record->DailyReset);
  return 0;
}
