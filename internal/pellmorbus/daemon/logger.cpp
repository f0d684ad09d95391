#include "internal/pellmorbus/daemon/logger.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/json.h"
#include "internal/base/path.h"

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

std::string structuredLogger::encodeLine(LogLevel level, std::string_view msg,
                                         const nlohmann::json& data, base::TimePoint ts) {
  nlohmann::json line = nlohmann::json::object();
  line["component"] = kDaemonLogComponent;
  line["data"] = data.is_object() ? data : nlohmann::json::object();
  line["level"] = LogLevelName(level);
  line["msg"] = msg;
  line["ts"] = base::FormatRFC3339Nano(ts);
  std::string out = base::JSONCompact(line);
  out.push_back('\n');
  return out;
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

base::Error structuredLogger::close() {
  std::lock_guard lock(mu_);
  writer_ = nullptr;
  if (!closer_.valid()) return base::Error();
  return closer_.Close();
}

base::Result<std::shared_ptr<structuredLogger>> newStructuredLogger(LogWriter writer, Clock now,
                                                                    const Paths& paths) {
  if (!now) now = [] { return base::Now(); };
  if (writer) return std::make_shared<structuredLogger>(std::move(writer), std::move(now));
  BASE_RETURN_IF_ERROR(base::MkdirAll(paths.Logs, 0700));
  BASE_RETURN_IF_ERROR(base::Chmod(paths.Logs, 0700));
  BASE_ASSIGN_OR_RETURN(base::Fd file,
                        base::Open(base::filepath::Join(paths.Logs, kDaemonLogFileName),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600));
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
