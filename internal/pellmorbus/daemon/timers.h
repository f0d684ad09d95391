// Timers and peer watches of the daemon. Neither costs a thread of its own:
// every watchdog timer is one entry of a single timer thread, and every
// connection's peer-gone watch is one entry of a single readiness-watching
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace pellmorbus {

// Stops a timer or a watch; calling it more than once is harmless.
using StopFunc = std::function<void()>;

// Runs fn once, after d, unless the returned function is called first. fn
// runs on the timer thread, after any timer due before it, and must be
// short (one log line).
// Stopping after fn has started waits until fn has returned (except from
// inside fn), so a line fn writes never follows what the stopper writes.
StopFunc startWatchdogTimer(std::chrono::nanoseconds d, std::function<void()> fn);

// Watches a connected stream socket for its peer going away: end of stream
// (a close or half-close by the peer) or an error on the socket calls
// onGone once; the first byte the peer sends ends the watch without calling
// it (the byte stays unread). The returned function ends the watch: once it
// has returned, onGone is not running and never will, so the caller may
// close the descriptor. onGone runs on the watch thread and must be short.
StopFunc watchPeerGone(int fd, std::function<void()> onGone);

}  // namespace pellmorbus
