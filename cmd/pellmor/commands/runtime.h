// `pellmor runtime status|list|stop|slot`: the account owner's view of a
// profile's transient runtimes through the daemon.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// `pellmor runtime slot ...` (cmd/pellmor/runtime_slot/commands.cpp): the
// arguments after "slot".
base::Error runRuntimeSlot(const Args& args);

// The --home and --profile of one sub-command (command names it, as in
// "pellmor runtime stop"), with the positional arguments left over. The
// profile loses one leading "@".
struct RuntimeControlArgs {
  std::string Home;
  std::string Profile;
  Args Positionals;
};
base::Result<RuntimeControlArgs> ParseRuntimeControlProfileArgs(const std::string& command, const Args& args);

// Sends one runtime operation with the owner authority of the profile; a
// missing daemon becomes the "not running" advice, a refusal a
// CliSocketError. The result value on success.
base::Result<nlohmann::json> CallRuntimeControlOperation(const base::Context& ctx, std::string_view home,
                                                         std::string_view profile, std::string_view op,
                                                         const nlohmann::json& params);

}  // namespace pellmor::cmd
