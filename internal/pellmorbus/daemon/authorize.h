// The agent-team home check of a session's profile reload.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

struct SessionRecord;

// A session may reload only its own agent-team home: the request's
// ferlins_home and the record's must resolve to the same path.
base::Error authorizeSessionProfileReload(const SocketRequest& req, const Paths& paths, const SessionRecord& record);

// The agent-team home a path names, as the profile loader resolves it.
base::Result<std::string> resolveFerlinsHomeForAuthorization(const std::string& path, const Paths& paths);

}  // namespace pellmorbus
