// How often the fake hosted service was asked for one path: what a test
// checks to see that a client called (or did not call) the service.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

// The requests received on path (faulted ones included); with a method, only
// those of that method.
inline size_t CountRequests(const FakeService& svc, std::string_view path, std::string_view method = {}) {
  size_t n = 0;
  for (const auto& r : svc.Requests()) n += r.Path == path && (method.empty() || r.Method == method);
  return n;
}

}  // namespace pellmorbus::testing
