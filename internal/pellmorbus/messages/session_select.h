// The one session record a session operation (stop, nudge) acts on: a
// session caller's own record, or the one an owner's selectors name.
#pragma once

#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

// The caller holds the session lock. A session caller's selectors must name
// its own record; an owner's keep the records equal to each one given
// (bot, profile, session_id). Without a session id, ended ("dead") records
// give way to any other and "alive" ones are preferred; records that have
// all ended give the newest of them. More than one left is ambiguous, and
// the refusal lists their ids and states.
SocketResult<SessionRecord> selectSessionForMutation(const Paths& paths, const SocketRequest& req);

}  // namespace pellmorbus
