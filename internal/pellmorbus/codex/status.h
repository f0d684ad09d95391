// What the Codex thread sees of its native binding: "listen.codex.status"
// (a derived status that re-validates an active binding and fences one that
// no longer holds), "listen.codex.stop" and "listen.codex.abandon". Stop and
// abandon act only on the generation (and attempt) a fresh status named.
//
// Locks: status takes the binding's dispatch lock for its probe (an unbound
// thread is read under the Codex-listen mutex instead); stop and abandon take
// the Codex-listen mutex and then the dispatch lock, as bind does.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/store/codex_records.h"

namespace pellmorbus {

class CodexListenDelivery;
class Daemon;

// The public view of a binding (compact JSON, keys in lexical order, times
// in RFC 3339 with nanoseconds); credential, executables, endpoint identity,
// cutoff and attempt counters are left out.
std::string publicCodexListenBinding(const CodexListenBinding& binding);

// The request's thread id, lower-cased (every comparison uses that form).
std::string codexListenThreadParam(const SocketRequest& req);

OperationResult statusCodexListen(Daemon& d, CodexListenDelivery& delivery, const base::Context& ctx,
                                  const SocketRequest& req);
OperationResult stopCodexListen(Daemon& d, CodexListenDelivery& delivery, const base::Context& ctx,
                                const SocketRequest& req);
OperationResult abandonCodexListen(Daemon& d, CodexListenDelivery& delivery, const base::Context& ctx,
                                   const SocketRequest& req);

}  // namespace pellmorbus
