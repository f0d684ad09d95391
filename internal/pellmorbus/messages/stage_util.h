// Running a handler step as a named stage of the request it serves, through
// the daemon's stage tracing when the refs carry it (slow and failed stages
// of diagnostic operations are logged), else plainly. Refs is any record
// with a run_stage function (MessageDaemonRefs, CloudSettlementRefs).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/pellmorbus/messages/authority.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus::detail {

// fn's result, run as the named stage of req.
template <typename T, typename Refs, typename Fn>
base::Result<T> inStage(const Refs& refs, const SocketRequest& req, const std::string& stage, Fn&& fn) {
  if (!refs.run_stage) return fn();
  std::optional<base::Result<T>> out;
  (void)refs.run_stage(req, stage, [&]() -> base::Error {
    out = fn();
    return *out ? base::Error() : out->error();
  });
  return std::move(*out);
}

template <typename Refs>
base::Error inStage(const Refs& refs, const SocketRequest& req, const std::string& stage,
                    const std::function<base::Error()>& fn) {
  return refs.run_stage ? refs.run_stage(req, stage, fn) : fn();
}

// The same for a step that answers a socket error; the stage fails with
// the error's message.
template <typename T, typename Refs, typename Fn>
SocketResult<T> inSocketStage(const Refs& refs, const SocketRequest& req, const std::string& stage, Fn&& fn) {
  if (!refs.run_stage) return fn();
  std::optional<SocketResult<T>> out;
  (void)refs.run_stage(req, stage, [&]() -> base::Error {
    out = fn();
    return *out ? base::Error() : base::Error::New(out->error().Message);
  });
  return std::move(*out);
}

}  // namespace pellmorbus::detail
