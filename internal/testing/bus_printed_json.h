// What a command run in process printed, parsed as JSON.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/testing/stdout_capture.h"

namespace pellmorbus::testing {

// Runs fn with standard output captured in capturePath and returns the
// output parsed (a discarded value when it is not JSON). fn's error goes to
// *errOut when given; otherwise an error fails the test.
inline nlohmann::json PrintedJson(const std::string& capturePath, const std::function<base::Error()>& fn,
                                  base::Error* errOut = nullptr) {
  StdoutCapture cap(capturePath);
  base::Error err = fn();
  std::string out = cap.Finish();
  if (errOut) {
    *errOut = err;
  } else {
    EXPECT_FALSE(err) << err.Message();
  }
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace pellmorbus::testing
