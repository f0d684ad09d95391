// Dispatch of ready-queue heads: the head of a bot's ready queue handed to
// its consumer (a native Codex binding, or a managed session launched or
// nudged). The selection and dispatch steps are MessageHandlers methods
// (handlers.h); this header holds what they share with their callers.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

// The internal request under which a dispatch step is traced.
SocketRequest ReadyQueueDispatchRequest(std::string_view profile, std::string_view message_id);

// A cloud agent-team task at the head of a ready queue whose task no longer
// names the bot's current target: whoever gets it quarantines the message
// and looks at the queue again.
struct staleFerlinsTaskTargetError {
  std::string Profile;
  std::string MessageID;
};
// "stale ferlins task target", carrying the payload above.
base::Error MakeStaleFerlinsTaskTargetError(std::string profile, std::string message_id);
// The payload of err (or of one of its causes), or null.
const staleFerlinsTaskTargetError* AsStaleFerlinsTaskTargetError(const base::Error& err);

}  // namespace pellmorbus
