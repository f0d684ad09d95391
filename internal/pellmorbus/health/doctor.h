// The records of `doctor`: one check of its result, and the result it
// prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pellmorbus {

inline constexpr std::string_view kDoctorOK = "ok";
inline constexpr std::string_view kDoctorWarn = "warn";
inline constexpr std::string_view kDoctorError = "error";
inline constexpr std::string_view kDoctorFixed = "fixed";

// One check: "name", "status" ("ok", "warn", "error" or "fixed"),
// "message" (left out when empty), "fix_applied" (left out when false),
// "fix_error" (left out when empty), "detail" (left out when absent).
struct doctorCheck {
  std::string Name;
  std::string Status;
  std::string Message;
  bool FixApplied = false;
  std::string FixError;
  // Any JSON value, as compact JSON text; nullopt leaves it out.
  std::optional<std::string> Detail;

  // A status that makes the run fail ("warn" or "error").
  bool Failing() const { return Status == kDoctorWarn || Status == kDoctorError; }
};

// A check with its name, status and message (no repair, no detail).
inline doctorCheck doctorMake(std::string name, std::string_view status, std::string message) {
  return doctorCheck{.Name = std::move(name), .Status = std::string(status), .Message = std::move(message)};
}

// What `doctor` prints: "ok" (no failing check), "home", "checks".
struct doctorResult {
  bool OK = true;
  std::string Home;
  std::vector<doctorCheck> Checks;
};

// The result of the checks for the display home.
doctorResult newDoctorResult(std::string home, std::vector<doctorCheck> checks);

// The result as the program prints JSON (two-space indentation, every key
// in the order its record or check wrote it) with a final line feed; a
// detail that is not JSON text is an error.
base::Result<std::string> encodeDoctorResult(const doctorResult& result);

}  // namespace pellmorbus
