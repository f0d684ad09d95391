// Reading the rows a statement yields into a list.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sqlite.h"

namespace base::sqlite {

namespace detail {
// What a row scan gives: the row itself, or a Result of it.
template <class T>
struct scannedRow {
  using type = T;
};
template <class T>
struct scannedRow<Result<T>> {
  using type = T;
};
template <class Scan>
using scannedRowOf = typename scannedRow<std::decay_t<std::invoke_result_t<Scan&, const Statement&>>>::type;
}  // namespace detail

// Steps st to its end and returns scan(st) of each row, in order. scan gives
// the row or a Result of it; a failed step or a failed scan fails the read.
template <class Scan>
Result<std::vector<detail::scannedRowOf<Scan>>> ReadRows(Statement& st, Scan scan) {
  using Row = detail::scannedRowOf<Scan>;
  std::vector<Row> rows;
  for (;;) {
    BASE_ASSIGN_OR_RETURN(bool more, st.Step());
    if (!more) return rows;
    if constexpr (std::is_same_v<std::decay_t<std::invoke_result_t<Scan&, const Statement&>>, Row>) {
      rows.push_back(scan(std::as_const(st)));
    } else {
      BASE_ASSIGN_OR_RETURN(Row row, scan(std::as_const(st)));
      rows.push_back(std::move(row));
    }
  }
}

}  // namespace base::sqlite
