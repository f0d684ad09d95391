// One line sent by hand to a listener over a fresh connection, and the first
// line it answers: for tests that speak a socket's line protocol directly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pellmorbus::testing {

// Dials network ("unix" or "tcp") address, writes line and reads the first
// line of the answer (its line feed included), of at most max bytes. The
// dial and the exchange are bound generously (the bounds only fail a hang);
// an answer that never comes is the read's error (end of stream when the
// listener closes without one).
base::Result<std::string> ExchangeLine(std::string_view network, std::string_view address, std::string_view line,
                                       size_t max = size_t{1} << 20);

}  // namespace pellmorbus::testing
