/*
 * Loads, conditionally replaces or deletes named files in the bus directory, and reads and writes
 * the bus configuration. Both conditional changes go through one helper, which checks the name,
 * prepares the directories, takes a per-file lock and reloads the file under it; the caller then
 * acts while still holding that lock. A lost race is reported as false, separate from an error.
 * The configuration does not use this lock or version check: it is decoded and checked on reading
 * and replaced whole on writing.
 */
#include "internal/pellmorbus/home/bus_config.h"

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/trusted_bus_files.h"
#include "internal/pellmorbus/home/ferlins_home.h"

namespace pellmorbus {

namespace fp = base::filepath;

namespace {

base::Error configError(std::string_view message) { return base::Error::New(std::string(message)); }

// The shared first steps of a conditional change: the name, the prepared
// directories, the lock, and whether the file is still as expected.
struct conditionalChange {
  // Travels with the result, so the lock stays held while the caller writes or unlinks. Released
  // earlier, another process could change the file after the comparison.
  AdvisoryFileLock lock;
  PrivateBusFile current;
  bool holds = false;
};

base::Result<conditionalChange> beginConditionalChange(std::string_view name, std::string_view expected_version,
                                                       bool expected_exists, const Paths& paths) {
  BASE_RETURN_IF_ERROR(detail::validatePrivateBusFileName(name));
  // Must precede the lock, because the lock file lives in the bus directory.
  BASE_RETURN_IF_ERROR(detail::prepareDaemonAuthWriteDirs(paths));
  conditionalChange out;
  auto lock = AcquireAdvisoryFileLock(fp::Join(paths.Bus, std::string(name) + ".lock"), /*non_blocking=*/false);
  if (!lock) return std::unexpected(configError("could not lock private bus file"));
  out.lock = std::move(*lock);
  // Loaded after the lock is taken; an earlier read could be stale by the time of the change.
  BASE_ASSIGN_OR_RETURN(out.current, LoadPrivateBusFile(name, paths));
  // Both must match: the right hash with expected_exists false does not hold.
  out.holds = out.current.Version == expected_version && out.current.Exists == expected_exists;
  return out;
}

}  // namespace

namespace detail {

base::Error validatePrivateBusFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || fp::Base(name) != name) {
    return configError("invalid private bus file name");
  }
  return {};
}

}  // namespace detail

base::Result<PrivateBusFile> LoadPrivateBusFile(std::string_view name, const Paths& paths) {
  BASE_RETURN_IF_ERROR(detail::validatePrivateBusFileName(name));
  BASE_ASSIGN_OR_RETURN(detail::trustedBusFile opened, detail::openTrustedPrivateBusFile(std::string(name), paths));
  PrivateBusFile out;
  // The defaults already describe an absent file: empty content, version "missing", Exists false.
  if (!opened.exists) return out;
  auto data = base::ReadAll(opened.file.get());
  if (!data) return std::unexpected(configError("could not read private bus file"));
  out.Content = std::move(*data);
  out.Version = base::SHA256Hex(out.Content);
  out.Exists = true;
  return out;
}

base::Result<bool> ReplacePrivateBusFileIfCurrent(std::string_view name, std::string_view expected_version,
                                                  bool expected_exists, std::string_view content,
                                                  const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(conditionalChange change,
                        beginConditionalChange(name, expected_version, expected_exists, paths));
  if (!change.holds) return false;
  // The write returns an error object, so a true condition means failure; its detail gives way to
  // a fixed message.
  if (detail::writePrivateBusFileAtomic(std::string(name), content, paths)) {
    return std::unexpected(configError("could not write private bus file"));
  }
  return true;
}

base::Result<bool> DeletePrivateBusFileIfCurrent(std::string_view name, std::string_view expected_version,
                                                 bool expected_exists, const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(conditionalChange change,
                        beginConditionalChange(name, expected_version, expected_exists, paths));
  if (!change.holds) return false;
  // An absent file that was expected absent needs no unlink and counts as done.
  if (change.current.Exists) {
    base::Error err = base::Unlink(fp::Join(paths.Bus, name));
    // A file already gone is the wanted result, so that error is ignored.
    if (err && !base::Is(err, base::ErrNotExist)) return std::unexpected(configError("could not delete private bus file"));
    // Flushes the directory entry, so that the deletion survives a crash.
    BASE_RETURN_IF_ERROR(detail::syncDir(paths.Bus));
  }
  return true;
}

base::Result<BusConfigRead> ReadBusConfig(const Paths& paths) {
  BusConfigRead out;
  auto data = base::ReadRegularFileNoFollow(fp::Join(paths.Bus, kBusConfigFileName), kHomeConfigReadLimit);
  if (!data) {
    // Exists stays false, which tells a missing file from one that holds defaults.
    if (base::Is(data.error(), base::ErrNotExist)) return out;
    return std::unexpected(data.error());
  }
  BASE_ASSIGN_OR_RETURN(nlohmann::json doc, base::ParseJSON(*data));
  if (!doc.is_object()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into bus config", base::JSONKind(doc)));
  }
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "version", out.Config.Version));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "ferlins_home", out.Config.FerlinsHome));
  // Also refuses a document without "version", whose field keeps its initial 0.
  if (out.Config.Version != kBusConfigVersion) return std::unexpected(configError("unsupported bus config version"));
  if (!out.Config.FerlinsHome.empty()) {
    // Resolved on reading as well, so a hand-written "~/t" reaches callers as an absolute path.
    BASE_ASSIGN_OR_RETURN(out.Config.FerlinsHome, ResolveFerlinsHomeForPaths(out.Config.FerlinsHome, paths));
  }
  out.Exists = true;
  return out;
}

base::Error WriteBusConfig(const BusConfig& config, const Paths& paths) {
  BusConfig out = config;
  if (out.Version == 0) out.Version = kBusConfigVersion;
  if (!out.FerlinsHome.empty()) {
    // Resolving before the write means an invalid home returns an error and leaves the existing
    // file alone.
    BASE_ASSIGN_OR_RETURN(out.FerlinsHome, ResolveFerlinsHomeForPaths(out.FerlinsHome, paths));
  }
  // Keeps insertion order, so "version" comes first; the plain json type would sort "ferlins_home"
  // ahead of it.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = out.Version;
  if (!out.FerlinsHome.empty()) doc["ferlins_home"] = out.FerlinsHome;
  return WritePrivateFileAtomic(fp::Join(paths.Bus, kBusConfigFileName), base::JSONFile(doc), 0600);
}

}  // namespace pellmorbus
