#include "cmd/pellmor/shell/run_options.h"

#include "internal/base/path.h"
#include "internal/base/text.h"

namespace pellmor::cmd {

std::string RequestedManagedRuntimeName(std::string_view runtime) {
  std::string base = base::filepath::Base(base::TrimSpace(runtime));
  return base == "claude" || base == "codex" ? base : "";
}

}  // namespace pellmor::cmd
