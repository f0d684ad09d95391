// Literal values the command package chooses for itself, kept together so
// code and tests read one source.
#pragma once

#include <string_view>

namespace pellmor::cmd {

// Prefixes of the credentials whose shapes the command package recognises.
inline constexpr std::string_view kDaemonTokenPrefix = "pdt_";    // daemon tokens of paired computers
inline constexpr std::string_view kDeviceCodePrefix = "pdc_";     // device codes of a pending pairing
inline constexpr std::string_view kLibrarySyncKeyPrefix = "plk_";  // library-sync API keys

}  // namespace pellmor::cmd
