#include "internal/testing/sqlite_scans.h"

#include <sqlite3.h>

#include <mutex>
#include <optional>

namespace pellmorbus::testing {
namespace {

std::mutex mu;
std::optional<std::map<std::string, int64_t>> recorded;  // while a recorder lives

int onProfile(unsigned type, void*, void* p, void*) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  auto* st = static_cast<sqlite3_stmt*>(p);
  // Read and reset: a cached statement runs again and again.
  const int steps = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
  if (steps == 0) return 0;
  const char* sql = sqlite3_sql(st);
  std::lock_guard lock(mu);
  if (recorded) (*recorded)[sql ? sql : ""] += steps;
  return 0;
}

int hook(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, onProfile, nullptr);
  return SQLITE_OK;
}

using entryPoint = void (*)();

}  // namespace

SQLiteScanRecorder::SQLiteScanRecorder() {
  {
    std::lock_guard lock(mu);
    recorded.emplace();
  }
  sqlite3_auto_extension(reinterpret_cast<entryPoint>(hook));
}

SQLiteScanRecorder::~SQLiteScanRecorder() {
  sqlite3_cancel_auto_extension(reinterpret_cast<entryPoint>(hook));
  std::lock_guard lock(mu);
  recorded.reset();
}

void SQLiteScanRecorder::Clear() {
  std::lock_guard lock(mu);
  if (recorded) recorded->clear();
}

std::map<std::string, int64_t> SQLiteScanRecorder::ScanSteps() const {
  std::lock_guard lock(mu);
  return recorded.value_or(std::map<std::string, int64_t>{});
}

}  // namespace pellmorbus::testing
