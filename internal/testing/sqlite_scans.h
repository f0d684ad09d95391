// Counts the rows SQLite steps through in full scans of tables, statement by
// statement, on every connection the process opens while a recorder is
// alive: a query that a missing (or unusable) index turns into a walk over
// the whole history shows as scan steps that grow with the store. One
// recorder at a time: the hook it installs is the process's.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace pellmorbus::testing {

class SQLiteScanRecorder {
 public:
  SQLiteScanRecorder();
  ~SQLiteScanRecorder();
  SQLiteScanRecorder(const SQLiteScanRecorder&) = delete;
  SQLiteScanRecorder& operator=(const SQLiteScanRecorder&) = delete;

  // Forgets what was recorded so far.
  void Clear();
  // The full-scan steps of each statement text run since the last Clear
  // (only those with any).
  std::map<std::string, int64_t> ScanSteps() const;
};

}  // namespace pellmorbus::testing
