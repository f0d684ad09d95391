/*
 * Wraps Start for tests: a failed start is recorded as a test failure and returns null, which
 * callers must check.
 */
#include <gtest/gtest.h>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

std::unique_ptr<FakeService> FakeService::StartForTest() {
  auto svc = Start();
  if (!svc) {
    ADD_FAILURE() << "the fake service did not start: " << svc.error().Message();
    return nullptr;
  }
  return std::move(*svc);
}

}  // namespace pellmorbus::testing
