// Trusted files of an account home's bus directory. They are read only
// through one opening that follows no symbolic link below the home, checks
// the owner and mode of every directory on the way and of the file, and copes
// with a file that another process atomically replaces at the same moment.
// Writes go to the bus directory atomically with mode 0600.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// The descriptor walk's answer to a file that was unlinked before its checks
// finished; openTrustedPrivateBusFile retries on it.
extern const base::Error ErrPrivateBusFileReplaced;  // "private bus file was concurrently replaced"

namespace detail {

// The result of a trusted opening. A missing file, home or bus directory is
// exists == false with no error and no file.
struct trustedBusFile {
  base::Fd file;
  bool exists = false;
};

base::Result<trustedBusFile> openTrustedPrivateBusFile(const std::string& name,
                                                       const Paths& paths);
base::Result<trustedBusFile> openTrustedDaemonAuthFileWithoutMigration(const Paths& paths);
// Whether daemon-auth.json exists and passes the trusted opening.
base::Result<bool> daemonAuthFileExistsTrusted(const Paths& paths);

// Whether the directory exists (no error when it does not) and, if it does,
// that it is a real directory of the effective user, not group- or
// world-writable.
base::Result<bool> validateExistingDaemonAuthPrivateDir(const std::string& path,
                                                        std::string_view label);
// The descriptor walk from home to path.
base::Result<base::Fd> openDaemonAuthPrivateFileUnix(const std::string& home,
                                                     const std::string& path,
                                                     std::string_view label);
base::Error validateDaemonAuthUnixDirFD(int fd, std::string_view label);
base::Error daemonAuthUnixOpenError(const base::Error& err, std::string_view label);

// Makes home and its bus directory trusted private directories (created 0700
// when missing).
base::Error prepareDaemonAuthPrivateDirs(const std::string& home, const std::string& bus);
// Writes bus/<name> atomically with mode 0600; the bus directory must exist.
base::Error writePrivateBusFileAtomic(const std::string& name, std::string_view data,
                                      const Paths& paths);

}  // namespace detail
}  // namespace pellmorbus
