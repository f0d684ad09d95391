#include "internal/pellmorsync/live/principal_runtime.h"

namespace pellmorsync {

const base::Error ErrPrincipalRuntimeUnavailable = base::Error::Sentinel("principal runtime controller is unavailable");

base::Seam<base::Error(const base::Context&, bool, bool, const pellmorbus::Paths&, const PrincipalBinding&)>
    stopPrincipalRuntimeWithOptions([](const base::Context&, bool, bool, const pellmorbus::Paths&,
                                       const PrincipalBinding&) { return ErrPrincipalRuntimeUnavailable; });

base::Seam<base::Error(const base::Context&, bool, const pellmorbus::Paths&, const PrincipalBinding&)>
    stopPrincipalRuntime([](const base::Context& ctx, bool purge, const pellmorbus::Paths& host,
                            const PrincipalBinding& binding) {
      return stopPrincipalRuntimeWithOptions(ctx, purge, false, host, binding);
    });

base::Seam<base::Error(const base::Context&, const pellmorbus::Paths&, const PrincipalBinding&)>
    requestPrincipalRuntimeRefresh([](const base::Context&, const pellmorbus::Paths&, const PrincipalBinding&) {
      return ErrPrincipalRuntimeUnavailable;
    });

}  // namespace pellmorsync
