/*
 * Sends one setup event to the service's log endpoint as a JSON array holding a single record, and
 * drops the result of the request, so a caller cannot tell whether it arrived.
 */
#include <chrono>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/shell/version.h"
#include "internal/base/base_seams.h"
#include "internal/base/time.h"

namespace pellmor::cmd {

void EmitFerlinsSetupTelemetry(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                               std::string_view event,
                               const std::vector<std::pair<std::string, std::string>>& data) {
  // Trailing slashes go first so that the joined URL has exactly one before "api"; a base that is
  // empty or made only of slashes ends here, with nothing sent.
  std::string base(baseURL);
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) return;
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [k, v] : data) {
    // A repeated key keeps its last non-empty value.
    if (!v.empty()) fields[k] = v;
  }
  nlohmann::json record = {{"v", 1},        {"ts", base::FormatRFC3339(base::Now())},
                           {"side", "client"}, {"level", "info"},
                           {"component", "page"}, {"msg", std::string(event)},
                           {"data", fields}};
  base::HTTPRequest req;
  req.Method = "POST";
  req.URL = base + "/api/logs";
  req.Headers = {{"Content-Type", "application/json"}, {"X-Pellmor-CLI-Version", VersionText()}};
  req.Body = nlohmann::json::array({record}).dump();
  req.Timeout = std::chrono::seconds(3);
  req.MaxBodyBytes = 4096;
  (void)client.Do(ctx, req);
}

}  // namespace pellmor::cmd
