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

}  // namespace pellmor::cmd
