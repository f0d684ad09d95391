/*
 * Gathers finished checks into one result with an overall verdict and writes that result as JSON
 * text.
 */
#include "internal/pellmorbus/health/doctor.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace pellmorbus {

doctorResult newDoctorResult(std::string home, std::vector<doctorCheck> checks) {
  doctorResult r;
  // The verdict is taken before checks is moved from below. With no checks at all the result is
  // OK, and a "fixed" check does not spoil it.
  r.OK = std::none_of(checks.begin(), checks.end(), [](const doctorCheck& c) { return c.Failing(); });
  r.Home = std::move(home);
  r.Checks = std::move(checks);
  return r;
}

base::Result<std::string> encodeDoctorResult(const doctorResult& result) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const doctorCheck& c : result.Checks) {
    nlohmann::ordered_json check = {{"name", c.Name}, {"status", c.Status}};
    if (!c.Message.empty()) check["message"] = c.Message;
    if (c.FixApplied) check["fix_applied"] = true;
    if (!c.FixError.empty()) check["fix_error"] = c.FixError;
    if (c.Detail) {
      // Detail is held as text, so it is parsed here to be nested as a value instead of a quoted
      // string. One detail that does not parse fails the whole encoding.
      auto detail = base::ParseOrderedJSON(*c.Detail);
      if (!detail) return std::unexpected(base::Errorf("doctor check %s detail: %w", c.Name, detail.error()));
      check["detail"] = *detail;
    }
    checks.push_back(std::move(check));
  }
  nlohmann::ordered_json out = {{"ok", result.OK}, {"home", result.Home}, {"checks", std::move(checks)}};
  return base::JSONIndent(out) + "\n";
}

}  // namespace pellmorbus
