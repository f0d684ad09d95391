/*
 * Writes the caller's line as given, adding no line feed, and hands back one reply line.
 */
#include "internal/testing/line_exchange.h"

#include <chrono>

#include "internal/base/net.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {

base::Result<std::string> ExchangeLine(std::string_view network, std::string_view address, std::string_view line,
                                       size_t max) {
  BASE_ASSIGN_OR_RETURN(base::Conn conn, base::Dial(network, address, ScaledBound(std::chrono::seconds(10))));
  // A single deadline covers both the write and the read that follows.
  conn.SetDeadline(base::DeadlineAfter(ScaledBound(std::chrono::seconds(30))));
  if (base::Error err = conn.Write(line)) return std::unexpected(err);
  base::LineReader reader(conn);
  return reader.ReadLine(max);
}

}  // namespace pellmorbus::testing
