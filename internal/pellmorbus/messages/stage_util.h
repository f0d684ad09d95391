// Running a handler step as a named stage of the request it serves, through
// the daemon's stage tracing when the refs carry it (slow and failed stages
// of diagnostic operations are logged), else plainly. Refs is any record
// with a run_stage function (MessageDaemonRefs, CloudSettlementRefs).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/pellmorbus/daemon/authority.h"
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

// A stage that spans several steps of a function, opened through the refs'
// start_stage: done() marks it successful; one still open when the function
// returns early is recorded as failed with the error kind "incomplete".
class OpenStage {
 public:
  template <typename Refs>
  OpenStage(const Refs& refs, const SocketRequest& req, const std::string& stage) {
    if (refs.start_stage) end_ = refs.start_stage(req, stage);
  }
  OpenStage(const OpenStage&) = delete;
  OpenStage& operator=(const OpenStage&) = delete;
  ~OpenStage() { finish("incomplete"); }
  void done() { finish(""); }

 private:
  void finish(std::string_view error_kind) {
    if (!end_) return;
    auto end = std::move(end_);
    end_ = nullptr;
    end(error_kind);
  }
  std::function<void(std::string_view)> end_;
};

}  // namespace pellmorbus::detail
