// The push of a local edit of a writable projection back to the service.
// This build pushes nothing yet: pushLocalEdit reports that it did nothing,
// so a writer preserves the edit as a recovery before it overwrites it.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorsync/engine/projection_writer.h"

namespace pellmorsync::detail {

base::Result<projectionWriteResult> pushLocalEdit(const base::Context& ctx, const std::string& target, syncPass& pass,
                                                  const projectionWrite& write, const placementMeta& placement);

}  // namespace pellmorsync::detail
