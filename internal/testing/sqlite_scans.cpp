/*
 * Hooks each SQLite connection opened while a recorder lives, through a process-wide
 * auto-extension that sets a profile trace on it. SQLite calls that trace as a statement finishes,
 * and the callback files the statement's text and scan steps in globals guarded by one mutex. The
 * recorder object holds nothing itself, so its methods read or empty those globals. QueryPlan
 * keeps no state: it opens a read-only connection of its own and formats the plan's rows.
 */
#include "internal/testing/sqlite_scans.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace pellmorbus::testing {
namespace {

std::mutex mu;
std::optional<std::map<std::string, int64_t>> recorded;  // while a recorder lives
std::vector<std::string> statements;                     // likewise

int onProfile(unsigned type, void*, void* p, void*) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  auto* st = static_cast<sqlite3_stmt*>(p);
  // Read and reset: a cached statement runs again and again.
  const int steps = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
  const char* text = sqlite3_sql(st);
  const std::string sql = text ? text : "";
  std::lock_guard lock(mu);
  // A connection opened under a recorder keeps its trace after the recorder is gone; what it runs
  // then is dropped here.
  if (!recorded) return 0;
  if (std::find(statements.begin(), statements.end(), sql) == statements.end()) statements.push_back(sql);
  // Runs of one text add up: two runs of 500 steps give 1000. A run without scan steps makes no
  // entry.
  if (steps != 0) (*recorded)[sql] += steps;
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
  statements.clear();
}

void SQLiteScanRecorder::Clear() {
  std::lock_guard lock(mu);
  if (recorded) recorded->clear();
  statements.clear();
}

std::map<std::string, int64_t> SQLiteScanRecorder::ScanSteps() const {
  std::lock_guard lock(mu);
  return recorded.value_or(std::map<std::string, int64_t>{});
}

std::vector<std::string> SQLiteScanRecorder::Statements() const {
  std::lock_guard lock(mu);
  return statements;
}

std::vector<std::string> QueryPlan(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out.push_back(std::string("error: ") + (db ? sqlite3_errmsg(db) : "open"));
    // A failed open usually still yields a handle, which must be closed; closing null does
    // nothing.
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  const std::string explain = "EXPLAIN QUERY PLAN " + sql;
  if (sqlite3_prepare_v2(db, explain.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.push_back(std::string("error: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return out;
  }
  // Rows are (id, parent, notused, detail); a row's level is its parent's
  // plus one.
  std::map<int, int> level;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const int id = sqlite3_column_int(st, 0);
    const int parent = sqlite3_column_int(st, 1);
    // Rows (2, 0) and (5, 2) get depths 0 and 1, so the second line starts with two blanks.
    const int depth = parent == 0 ? 0 : level[parent] + 1;
    level[id] = depth;
    const unsigned char* detail = sqlite3_column_text(st, 3);
    out.push_back(std::string(2 * depth, ' ') + (detail ? reinterpret_cast<const char*>(detail) : ""));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace pellmorbus::testing
