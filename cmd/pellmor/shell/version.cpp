#include "cmd/pellmor/shell/version.h"

#include "cmd/pellmor/shell/env.h"
#include "internal/base/text.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {

__attribute__((weak)) const char* PellmorBuildVersion() { return PELLMOR_VERSION; }

std::string VersionText() {
  std::string version(base::TrimSpace(PellmorBuildVersion()));
  if (version == "dev" && Getenv("PELLMOR_IO_FORCE_SUPERVISOR") == "1") return "0.0.0-dev";
  return PellmorBuildVersion();
}

std::optional<std::chrono::milliseconds> DevMillisecondsFromEnv(const char* name) {
  const std::string ms(base::TrimSpace(Getenv(name)));
  if (ms.empty() || ms.size() > 6 || ms.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::chrono::milliseconds(std::stoll(ms));
}

}  // namespace pellmor::cmd
