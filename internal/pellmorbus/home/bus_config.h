// Small files directly in a home's bus directory.
//
// Private bus files are named private files that a command keeps between
// invocations (the pending device-code pairing, for one) and changes only by
// compare-and-swap on the SHA-256 of their content: load, decide, then
// replace or delete only if nobody changed the file meanwhile.
//
// The bus configuration bus/config.json records the agent-team home the
// home's daemon serves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// The version of a private bus file that does not exist.
inline constexpr std::string_view kMissingPrivateBusFileVersion = "missing";

inline constexpr std::string_view kBusConfigFileName = "config.json";
inline constexpr int64_t kBusConfigVersion = 2;

// A private bus file as loaded: its bytes, the lower-case hex SHA-256 of them
// (or "missing"), and whether it exists.
struct PrivateBusFile {
  std::string Content;
  std::string Version = std::string(kMissingPrivateBusFileVersion);
  bool Exists = false;
};

// Reads bus/<name> through the trusted bus-directory opening. A missing
// file (or home, or bus directory) is no error.
base::Result<PrivateBusFile> LoadPrivateBusFile(std::string_view name, const Paths& paths);

// Under the lock bus/<name>.lock: writes content only when the file's
// current version and existence are the expected ones. false (and no error)
// means it changed in between and nothing was written.
base::Result<bool> ReplacePrivateBusFileIfCurrent(std::string_view name, std::string_view expected_version,
                                                  bool expected_exists, std::string_view content,
                                                  const Paths& paths);
// The same condition, then removes the file. true also when the file was
// expected absent and is absent.
base::Result<bool> DeletePrivateBusFileIfCurrent(std::string_view name, std::string_view expected_version,
                                                 bool expected_exists, const Paths& paths);

struct BusConfig {
  int64_t Version = 0;      // written as 2 when 0; 2 is the only version read
  std::string FerlinsHome;  // absolute; left out when empty

  bool operator==(const BusConfig&) const = default;
};

struct BusConfigRead {
  BusConfig Config;
  bool Exists = false;
};

// Reads bus/config.json. A missing file is an empty configuration; a file
// that does not parse or has another version is an error.
base::Result<BusConfigRead> ReadBusConfig(const Paths& paths);
// Rewrites bus/config.json whole (the last writer wins).
base::Error WriteBusConfig(const BusConfig& config, const Paths& paths);

namespace detail {

// A plain file name: not empty, its own last path element, no slash or
// backslash, and not "." or "..".
base::Error validatePrivateBusFileName(std::string_view name);

}  // namespace detail
}  // namespace pellmorbus
