// The daemon's structured log: one compact JSON object per line in
// logs/pellmord.jsonl, keys in byte order (component, data, level, msg, ts),
// each line handed to the file in one write call. Secrets, capabilities and
// message bodies never reach it: the data builders below take only the
// fields that are safe to show.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

inline constexpr std::string_view kDaemonLogFileName = "pellmord.jsonl";
inline constexpr std::string_view kDaemonLogComponent = "pellmorbus";

enum class LogLevel { kInfo, kWarn };
std::string_view LogLevelName(LogLevel level);

// Receives whole log lines (line feed included), one call per line. Calls
// are serialised by the logger.
using LogWriter = std::function<void(std::string_view line)>;
using Clock = std::function<base::TimePoint()>;

class structuredLogger {
 public:
  // A logger that drops everything.
  structuredLogger() = default;
  structuredLogger(LogWriter writer, Clock now) : writer_(std::move(writer)), now_(std::move(now)) {}
  ~structuredLogger();
  structuredLogger(const structuredLogger&) = delete;
  structuredLogger& operator=(const structuredLogger&) = delete;

  // Writes one line. data must be an object or null (null writes {}).
  // Never fails: an encoding or write failure drops the line.
  void write(LogLevel level, std::string_view msg, const nlohmann::json& data) const;
  void write(LogLevel level, std::string_view msg) const;
  // The same with the data given as the compact text of a JSON object whose
  // keys are in byte order, as write's own encoding has them.
  void writeEncoded(LogLevel level, std::string_view msg, std::string_view dataObject) const;

  // Closes the file when the logger opened it; later writes are dropped.
  base::Error close();

  // The one line write() would hand to the writer, for a given time.
  static std::string encodeLine(LogLevel level, std::string_view msg, const nlohmann::json& data,
                                base::TimePoint ts);

 private:
  friend base::Result<std::shared_ptr<structuredLogger>> newStructuredLogger(LogWriter, Clock,
                                                                             const Paths&);
  mutable std::mutex mu_;
  LogWriter writer_;
  Clock now_;
  base::Fd closer_;  // the file this logger opened, if any
};

// With a writer the logger uses it unchanged; without one it creates
// Paths.Logs (0700, set to 0700 also when it existed) and opens
// logs/pellmord.jsonl for appending (created 0600). A null clock is the
// wall clock.
base::Result<std::shared_ptr<structuredLogger>> newStructuredLogger(LogWriter writer, Clock now,
                                                                    const Paths& paths);

// Whole milliseconds of a duration, truncated (the `duration_ms` of every
// log line).
int64_t durationMillis(std::chrono::nanoseconds d);

}  // namespace pellmorbus
