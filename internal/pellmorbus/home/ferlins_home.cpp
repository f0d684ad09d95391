#include "internal/pellmorbus/home/ferlins_home.h"

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/agent_text.h"
#include "internal/pellmorbus/home/selection.h"

namespace pellmorbus {

namespace fp = base::filepath;

std::string DefaultFerlinsHomeForPaths(const Paths& paths) {
  std::string env = base::Getenv("FERLINS_HOME");
  if (!env.empty()) return env;
  if (!paths.Home.empty()) return fp::Join(paths.Home, "ferlins");
  if (!paths.Principal.Home.empty()) return fp::Join(paths.Principal.Home, "ferlins");
  return "";
}

base::Result<std::string> ResolveFerlinsHomeForPaths(std::string_view text, const Paths& paths) {
  std::string value(text);
  if (value.empty()) value = DefaultFerlinsHomeForPaths(paths);
  if (!detail::isSafeHomeOrAbsolutePath(value)) return std::unexpected(base::Error::New("invalid ferlins home"));
  return detail::expandHome(value);
}

base::Result<std::string> ResolveFerlinsHome(std::string_view text) {
  if (!text.empty()) return ResolveFerlinsHomeForPaths(text, Paths{});
  BASE_ASSIGN_OR_RETURN(Principal principal, CurrentPrincipal());
  Paths paths;
  paths.Home = principal.Home;
  paths.Principal = principal;
  return ResolveFerlinsHomeForPaths("", paths);
}

}  // namespace pellmorbus
