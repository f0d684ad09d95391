// Opening secret files below an account home. OpenPrivateFile walks from the
// home with directory descriptors, never follows a symbolic link, and refuses
// the file unless it and every directory from the home down to it are private
// to the current user.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sys.h"

namespace pellmorbus {

// Every refusal of OpenPrivateFile except a missing file wraps this error;
// the message is "capability file unsafe: <reason>".
extern const base::Error ErrCapabilityUnsafe;  // "capability file unsafe"

// Opens path (below home) read-only. A missing file or directory gives the
// plain open error (matching base::ErrNotExist); anything unsafe wraps
// ErrCapabilityUnsafe. The caller owns and closes the returned file.
base::Result<base::Fd> OpenPrivateFile(const std::string& home, const std::string& path,
                                       std::string_view label);

// What one request saw of a home and of one directory right below it (the
// bus directory), each looked up once and handed to every check of that
// request that validates them: the home by its clean path (never following a
// final link), the directory through a descriptor of the home (never
// following a link). A check takes the directory's state here only after it
// matched Home() against the state it remembered, so the descriptor it holds
// names the directory that Home() saw, as does the one of any other check
// that matched it. Each check still compares both against its own memory.
// Lives for one request on one thread.
class HomeDirsSeen {
 public:
  const base::Result<base::Stat>& Home(const std::string& cleanHome);
  // name below homeDir, a descriptor of the home whose Home(cleanHome) the
  // caller has just matched.
  const base::Result<base::Stat>& Below(const std::string& cleanHome, int homeDir, const std::string& name);

 private:
  std::string home_, name_;
  std::optional<base::Result<base::Stat>> homeSeen_, belowSeen_;
  base::Result<base::Stat> uncached_;  // an answer for another home or name
};

// Remembers one private file read through OpenPrivateFile and answers from
// memory while nothing on its way has changed: the home, every directory
// walked below it and the file are each checked by one fstatat (through
// descriptors of the walked directories kept open, never following a link)
// against the device, inode, type and mode, owner, link count, size, mtime
// and ctime seen when the file was read, under the same effective user.
// Anything changed, missing or refused is opened and parsed again through
// OpenPrivateFile, so a cached answer is one the walk would give. Errors are
// never remembered. Safe for concurrent use.
class PrivateFileCache {
 public:
  // Reads the open file's contents (called on every miss).
  using Parse = std::function<base::Result<std::string>(int fd)>;

  // dirs, when given, holds this request's look-ups of the home and the
  // first directory below it.
  base::Result<std::string> Read(const std::string& home, const std::string& path, std::string_view label,
                                 const Parse& parse, HomeDirsSeen* dirs = nullptr);

 private:
  struct Entry {
    std::string home, path;
    std::string cleanHome;             // home as the checks look it up
    uint32_t euid = 0;
    std::vector<base::Fd> dirs;        // the home, then each directory walked below it
    std::vector<std::string> names;    // names[i] is looked up in dirs[i]: dirs[i + 1], then the file
    std::vector<base::Stat> seen;      // the home, each directory and the file as validated
    std::string value;
  };
  bool unchanged(const Entry& e, HomeDirsSeen* dirs) const;

  // Taken only to hand the entry over: the checks of a cached entry run
  // outside it, so concurrent readers do not queue behind each other's
  // system calls.
  std::mutex mu_;
  std::shared_ptr<const Entry> entry_;
};

// Whether two stats show the same file in the same state: device, inode,
// type and mode, owner and group, link count, size, mtime and ctime.
bool SameFileState(const base::Stat& a, const base::Stat& b);

namespace detail {

// OpenPrivateFile, also handing back the walked directories (the home first)
// and the names looked up in each.
base::Result<base::Fd> openPrivateFileWalk(const std::string& home, const std::string& path, std::string_view label,
                                           std::vector<base::Fd>* dirs, std::vector<std::string>* names);

// Unsafe error "capability file unsafe: <text>".
base::Error capabilityUnsafeError(std::string_view text);
base::Error validatePrivatePath(const std::string& home, const std::string& path,
                                std::string_view label);
base::Error validatePrivateDirFD(int fd, std::string_view label);
// A regular file owned by the effective user with one link and no group or
// other permission bits.
base::Error validatePrivateFile(int fd, std::string_view label);
base::Error privateOpenError(const base::Error& err, const std::string& path,
                             std::string_view label);

}  // namespace detail
}  // namespace pellmorbus
