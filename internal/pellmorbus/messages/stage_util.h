// Running a handler step as a named stage of the request it serves, through
// the daemon's stage tracing when the handlers have it (slow and failed
// stages of diagnostic operations are logged), else plainly.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "internal/pellmorbus/messages/handlers.h"

namespace pellmorbus::detail {

// fn's result, run as the named stage of req.
template <typename T, typename Fn>
base::Result<T> inStage(const MessageDaemonRefs& refs, const SocketRequest& req, const char* stage, Fn&& fn) {
  if (!refs.run_stage) return fn();
  std::optional<base::Result<T>> out;
  (void)refs.run_stage(req, stage, [&]() -> base::Error {
    out = fn();
    return *out ? base::Error() : out->error();
  });
  return std::move(*out);
}

inline base::Error inStage(const MessageDaemonRefs& refs, const SocketRequest& req, const char* stage,
                           const std::function<base::Error()>& fn) {
  return refs.run_stage ? refs.run_stage(req, stage, fn) : fn();
}

// The same for a step that answers a socket error; the stage fails with
// the error's message.
template <typename T, typename Fn>
SocketResult<T> inSocketStage(const MessageDaemonRefs& refs, const SocketRequest& req, const char* stage, Fn&& fn) {
  if (!refs.run_stage) return fn();
  std::optional<SocketResult<T>> out;
  (void)refs.run_stage(req, stage, [&]() -> base::Error {
    out = fn();
    return *out ? base::Error() : base::Error::New(out->error().Message);
  });
  return std::move(*out);
}

}  // namespace pellmorbus::detail
