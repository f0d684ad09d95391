// Checks of a base::Result that fail the one test, never the binary: a
// success where a failure was expected is reported with its value instead of
// crashing on .error().
//
//   EXPECT_FAILS_WITH(ReadSessionRecord(paths, "sess_short"), "invalid session id");
//
// ErrorText gives the message of a failure and "<no error>" for a success,
// for tables whose cases name the expected message or none.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/error.h"

namespace pellmorbus::testing {

template <class T>
::testing::AssertionResult FailsWith(const base::Result<T>& r, std::string_view message) {
  if (r.has_value()) {
    ::testing::AssertionResult out = ::testing::AssertionFailure();
    out << "succeeded where it should fail with \"" << message << "\"";
    if constexpr (!std::is_void_v<T>) out << "; the value: " << ::testing::PrintToString(*r);
    return out;
  }
  if (r.error().Message() != message) {
    return ::testing::AssertionFailure() << "failed with \"" << r.error().Message() << "\", not \"" << message
                                         << "\"";
  }
  return ::testing::AssertionSuccess();
}

inline std::string ErrorText(const base::Error& e) { return e ? e.Message() : "<no error>"; }
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? "<no error>" : r.error().Message();
}

}  // namespace pellmorbus::testing

#define EXPECT_FAILS_WITH(expr, message) EXPECT_TRUE(::pellmorbus::testing::FailsWith((expr), (message)))
#define ASSERT_FAILS_WITH(expr, message) ASSERT_TRUE(::pellmorbus::testing::FailsWith((expr), (message)))
