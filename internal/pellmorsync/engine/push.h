// The push of a local edit of a writable projection back to the service:
// the edit is journalled (so a crash or a lost answer replays the very same
// request), sent, and every answer is applied to the file, the journal and
// the recovery store. What the service does not take is kept as a recovery
// whose reason says why; nothing local is ever thrown away. The projection
// writer calls it, under the principal's sync lock, before it would write
// over an edited writable file or one whose push is still pending.
//
//   auto r = pushLocalEdit(ctx, target, pass, write, placement);
//   if (!r) { if (const auto* kept = pushResultOf(r.error())) ... kept->deniedStatus ... }
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorsync/engine/projection_writer.h"

namespace pellmorsync::detail {

base::Result<projectionWriteResult> pushLocalEdit(const base::Context& ctx, const std::string& target, syncPass& pass,
                                                  const projectionWrite& write, const placementMeta& placement);

// The result fields that an error of pushLocalEdit carries (an agent's
// denial, a deferral, a rewrite after a preserved recovery); null when it
// carries none. The error itself matches what caused it.
const projectionWriteResult* pushResultOf(const base::Error& err);

// The flavor render for rewriting the file from a projection after a push:
// the write's own for a plain root, else one built for the projection.
base::Result<flavorRender> flavorRenderAfterPush(const base::Context& ctx, syncPass& pass,
                                                 const projectionWrite& write, const projectionResponse& projection);

struct restoredProjection {
  projectionResponse projection;
  flavorRender render;
};
// The document as the service has it now (no ETag), with its render.
base::Result<restoredProjection> refetchProjectionForRestore(const base::Context& ctx, syncPass& pass,
                                                             const projectionWrite& write, const std::string& slug);
// The same; nothing (no error) when the service refuses to show it (401,
// 403, 404, 423).
base::Result<std::optional<restoredProjection>> refetchReadableProjection(const base::Context& ctx, syncPass& pass,
                                                                          const projectionWrite& write,
                                                                          const std::string& slug);

}  // namespace pellmorsync::detail
