// Files of the daemon's own that could not be read as what they should be
// (cut short, too large, not JSON, invalid, a FIFO or link, another owner's):
// moved beside themselves as "<name>.unreadable-<unix nanoseconds>", a name
// that no reader of the directory takes for a record, so one bad file never
// stops the start or the work it belonged to. The file is kept for the user
// to look at; doctor lists what lies aside.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// A file moved aside.
struct SetAsideFile {
  std::string Path;       // where it was
  std::string AsidePath;  // where it is now
  std::string Reason;     // why it was refused (a fixed text, never its content)
};

// Renames path to a set-aside name beside it, never replacing a file there,
// and keeps reason. None when path is gone already. The caller flushes the
// directory.
base::Result<std::optional<SetAsideFile>> SetFileAside(const std::string& path, std::string reason);

// Whether a private file at path that could not be opened as one fails in
// itself, so that setting it aside lets its readers go on: it is no regular
// file (a FIFO, a directory, a link), or a regular file of another owner
// or not private. Not when it is gone, when it is a regular file with a
// second name (a no-replace publication in progress), or when the fault
// lies in a directory above it (setting its files aside would empty it).
bool FileItselfUnreadable(const std::string& path);

// Whether name (a file name, no directory) is one that SetFileAside gives.
bool IsSetAsideName(std::string_view name);
// The path a set-aside file had: aside without what SetFileAside added.
std::string PathBeforeSetAside(std::string_view aside);

// The set-aside files of the home, sorted: in its sessions directory, its
// pending and done operations and their sub-directories.
base::Result<std::vector<std::string>> ListSetAsideFiles(const Paths& paths);

}  // namespace pellmorbus
