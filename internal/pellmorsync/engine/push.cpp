#include "internal/pellmorsync/engine/push.h"

namespace pellmorsync::detail {

base::Result<projectionWriteResult> pushLocalEdit(const base::Context& ctx, const std::string&, syncPass&,
                                                  const projectionWrite&, const placementMeta&) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  return projectionWriteResult{};
}

}  // namespace pellmorsync::detail
