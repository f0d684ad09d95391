// Counts the rows SQLite steps through in full scans of tables, statement by
// statement, on every connection the process opens while a recorder is
// alive: a query that a missing (or unusable) index turns into a walk over
// the whole history shows as scan steps that grow with the store. It also
// keeps the text of every statement run, whose plan QueryPlan shows (a walk
// over one profile's whole history through an index is no full scan, but
// its plan tells). One recorder at a time: the hook it installs is the
// process's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
  // The texts of the statements run since the last Clear, each once, in
  // the order they first ran.
  std::vector<std::string> Statements() const;
};

// The lines of EXPLAIN QUERY PLAN of sql (parameters left unbound) on the
// database file at path, in order, each indented by two blanks per level
// ("SEARCH m USING INDEX ...", "  SEARCH c USING ..."); one line "error: ..."
// when it cannot be explained.
std::vector<std::string> QueryPlan(const std::string& path, const std::string& sql);

}  // namespace pellmorbus::testing
