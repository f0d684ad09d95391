/*
 * Builds one JSON line per engine event and appends it to the daemon log, creating the log
 * directory when needed. The appending function returns nothing and gives up quietly at the first
 * step that fails, so callers cannot learn whether a line landed.
 */
#include "internal/pellmorsync/engine/runtime_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

std::string localRFC3339Seconds(base::TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round toward zero: half a second before 1970 can become 0, which lies after t,
  // and is then lowered to -1.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;  // floor for times before 1970
  struct tm local = {};
  ::tzset();
  if (::localtime_r(&secs, &local) == nullptr) return base::FormatRFC3339(t);
  char buf[64];
  size_t n = ::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // Made positive before the split, so the sign appears once: -12600 seconds gives 3 and 30,
  // printed as "-03:30".
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

std::string syncRuntimeLogLine(std::string_view level, std::string_view event, const nlohmann::json& data,
                               base::TimePoint t) {
  nlohmann::json line = nlohmann::json::object();
  line["component"] = kSyncRuntimeLogComponent;
  line["data"] = data;
  line["level"] = level;
  line["msg"] = event;
  line["ts"] = localRFC3339Seconds(t);
  std::string out = base::JSONCompact(line);
  out += '\n';
  return out;
}

void writeSyncRuntimeLog(std::string_view level, std::string_view event, const nlohmann::json& data,
                         const pellmorbus::Paths& paths) {
  // Without a log directory the file name would be relative to the working directory.
  if (paths.Logs.empty()) return;
  if (mkdirAllDurableWith(paths.Logs, 0700, [](const std::string&) { return base::Error(); })) return;
  std::string line = syncRuntimeLogLine(level, event, data, Now());
  // Non-blocking, so that a FIFO without a reader (or a device) answers at
  // once instead of holding the sync operation; only a regular file is
  // written to.
  auto fd = base::Open(base::filepath::Join(paths.Logs, "pellmord.jsonl"),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return;
  auto st = base::Fstat(fd->get());
  // Checks the descriptor already open, so the file examined is the one written.
  if (!st || !st->IsRegular()) return;
  // One write call, so that the lines of concurrent writers stay whole.
  ssize_t written = ::write(fd->get(), line.data(), line.size());
  (void)written;
}

void writeSyncRuntimeLog(std::string_view level, std::string_view event, const pellmorbus::Paths& paths) {
  writeSyncRuntimeLog(level, event, nlohmann::json(nullptr), paths);
}

}  // namespace pellmorsync::detail
