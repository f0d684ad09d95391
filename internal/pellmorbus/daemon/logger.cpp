#include "internal/pellmorbus/daemon/logger.h"

#include <fcntl.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/trusted_paths.h"

namespace pellmorbus {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kInfo:
      break;
  }
  return "info";
}

structuredLogger::~structuredLogger() { (void)close(); }

namespace {

// The object {component, data, level, msg, ts} written out in that (byte)
// order as its compact encoding would be; appendData writes the data.
template <typename AppendData>
std::string encodeLineWith(LogLevel level, std::string_view msg, AppendData&& appendData, base::TimePoint ts) {
  std::string out = "{\"component\":";
  out.reserve(256);
  base::AppendJSONString(out, kDaemonLogComponent);
  out += ",\"data\":";
  appendData(out);
  out += ",\"level\":";
  base::AppendJSONString(out, LogLevelName(level));
  out += ",\"msg\":";
  base::AppendJSONString(out, msg);
  out += ",\"ts\":";
  base::AppendJSONString(out, base::FormatRFC3339Nano(ts));
  out += "}\n";
  return out;
}

}  // namespace

std::string structuredLogger::encodeLine(LogLevel level, std::string_view msg,
                                         const nlohmann::json& data, base::TimePoint ts) {
  // Without copying data into the line's object.
  return encodeLineWith(
      level, msg,
      [&](std::string& out) {
        if (data.is_object()) {
          base::AppendJSONCompact(out, data);
        } else {
          out += "{}";
        }
      },
      ts);
}

void structuredLogger::write(LogLevel level, std::string_view msg) const {
  write(level, msg, nlohmann::json());
}

void structuredLogger::write(LogLevel level, std::string_view msg, const nlohmann::json& data) const {
  // Encode and stamp before taking the lock; only the write is serialised.
  LogWriter writer;
  Clock now;
  {
    std::lock_guard lock(mu_);
    if (!writer_) return;
    now = now_;
  }
  std::string line;
  try {
    line = encodeLine(level, msg, data, now ? now() : base::Now());
  } catch (...) {
    return;  // a value that cannot be encoded drops the line
  }
  std::lock_guard lock(mu_);
  if (writer_) writer_(line);
}

void structuredLogger::writeEncoded(LogLevel level, std::string_view msg, std::string_view dataObject) const {
  Clock now;
  {
    std::lock_guard lock(mu_);
    if (!writer_) return;
    now = now_;
  }
  std::string line = encodeLineWith(
      level, msg, [&](std::string& out) { out += dataObject; }, now ? now() : base::Now());
  std::lock_guard lock(mu_);
  if (writer_) writer_(line);
}

base::Error structuredLogger::close() {
  std::lock_guard lock(mu_);
  writer_ = nullptr;
  if (!closer_.valid()) return base::Error();
  return closer_.Close();
}

namespace {

// The logs directory and the log file as every private file of the home is
// opened: no link followed at either, owned by the current user, the file a
// regular one with a single link that nobody else may write, opened without
// blocking (a FIFO placed there is refused instead of hanging start-up).
base::Result<base::Fd> openDaemonLogFile(const Paths& paths) {
  constexpr std::string_view kLabel = "daemon log";
  BASE_RETURN_IF_ERROR(base::MkdirAll(paths.Logs, 0700));
  auto dir = base::OpenDirNoFollow(paths.Logs);
  if (!dir) {
    return std::unexpected(base::HasErrno(dir.error(), ELOOP) || base::HasErrno(dir.error(), ENOTDIR)
                               ? base::Errorf("daemon log directory %s must be a directory, not a symlink",
                                              paths.Logs)
                               : dir.error());
  }
  BASE_ASSIGN_OR_RETURN(base::Stat dirStat, base::Fstat(dir->get()));
  BASE_RETURN_IF_ERROR(detail::validateCurrentUserOwner(dirStat, "daemon log directory"));
  BASE_RETURN_IF_ERROR(base::Fchmod(dir->get(), 0700));

  const std::string path = base::filepath::Join(paths.Logs, kDaemonLogFileName);
  auto file = base::OpenAtNoFollow(dir->get(), std::string(kDaemonLogFileName),
                                   O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0600);
  if (!file) {
    if (base::HasErrno(file.error(), ELOOP)) {
      return std::unexpected(base::Errorf("%s %s must not be a symlink", kLabel, path));
    }
    // A FIFO without a reader (or a device) answers at once instead of
    // blocking: nothing but a regular file is written to.
    if (base::HasErrno(file.error(), ENXIO) || base::HasErrno(file.error(), ENODEV)) {
      return std::unexpected(base::Errorf("%s %s must be a regular file", kLabel, path));
    }
    return std::unexpected(file.error());
  }
  BASE_ASSIGN_OR_RETURN(base::Stat st, base::Fstat(file->get()));
  if (!st.IsRegular()) return std::unexpected(base::Errorf("%s %s must be a regular file", kLabel, path));
  BASE_RETURN_IF_ERROR(detail::validateCurrentUserOwner(st, kLabel));
  if (st.nlink != 1) return std::unexpected(base::Errorf("%s %s must not be hard-linked", kLabel, path));
  if ((st.mode & 022) != 0) {
    return std::unexpected(base::Errorf("%s %s must not be writable by group or others", kLabel, path));
  }
  return std::move(*file);
}

}  // namespace

base::Result<std::shared_ptr<structuredLogger>> newStructuredLogger(LogWriter writer, Clock now,
                                                                    const Paths& paths) {
  if (!now) now = [] { return base::Now(); };
  if (writer) return std::make_shared<structuredLogger>(std::move(writer), std::move(now));
  BASE_ASSIGN_OR_RETURN(base::Fd file, openDaemonLogFile(paths));
  auto logger = std::make_shared<structuredLogger>();
  int fd = file.get();
  logger->closer_ = std::move(file);
  logger->now_ = std::move(now);
  // One write call per line on an append-mode descriptor; errors are ignored.
  logger->writer_ = [fd](std::string_view line) { (void)base::WriteAll(fd, line); };
  return logger;
}

int64_t durationMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace pellmorbus
