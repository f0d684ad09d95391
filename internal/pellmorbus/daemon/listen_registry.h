// Listen handles: which consumer holds an agent handle besides the daemon's
// own managed sessions. A person attaches an interactive runtime to a handle
// with `pellmor listen <handle>`; the daemon then remembers, in memory only,
//
//   - the listen claim of the handle (one listening session at a time),
//   - how many rewake waits are in progress per profile or exact session
//     (so that the nudge path types nothing where a listener collects), and
//   - the handles for which a main transient runtime is being started.
//
// A daemon restart forgets all of it. The registry's mutex is a leaf: its
// calls take it, touch the maps and release it, calling nothing else.
//
// The operations listen.handles, listen.claim and listen.release are served
// by the handlers that InstallListenHooks puts into DaemonHooks.Operations.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

class Daemon;
struct DaemonHooks;
struct BotRegistryEntry;

struct ListenClaim {
  std::string Handle;
  std::string ClaimedBy;  // the listening-session token; may be empty
  base::TimePoint ClaimedAt{};
};

// "session:<profile>:<session id>:<generation>" when both the session id and
// the generation are given, else "profile:<profile>".
std::string pullWaiterKey(std::string_view profile, std::string_view sessionID, std::string_view generation);

// Copies share one registry.
class ListenerRegistry {
 public:
  // Runs its effect at most once, however often it is called.
  using ReleaseFunc = std::function<void()>;

  ListenerRegistry();

  // Counts one more rewake wait for the key; the release function counts it
  // off again.
  ReleaseFunc registerPullWaiter(std::string_view profile, std::string_view sessionID, std::string_view generation);
  // True when a wait for exactly this key is in progress; false for an empty
  // profile.
  bool hasPullWaiter(std::string_view profile, std::string_view sessionID, std::string_view generation) const;

  // The existing claim and false when the handle is claimed; otherwise the
  // new claim and true.
  std::pair<ListenClaim, bool> claimListen(const std::string& handle, const std::string& claimant, base::TimePoint at);

  struct ScopedRelease {
    ListenClaim Claim;  // the claim found (empty when none)
    bool Released = false;
    bool Busy = false;
  };
  // Removes the claim when force is set, when it has no claimant, or when
  // the given non-empty claimant is its claimant; otherwise it stays (busy).
  ScopedRelease releaseListenScoped(const std::string& handle, const std::string& claimant, bool force);

  // Removes the claims of the given handles; returns the handles removed.
  std::vector<std::string> dropClaimsForManaged(const std::set<std::string>& handles);

  std::optional<ListenClaim> claimFor(const std::string& handle) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, int, std::less<>> pullWaiters;
    std::map<std::string, ListenClaim, std::less<>> claims;
  };
  std::shared_ptr<State> state_;
};

// The handles that something on this computer serves: configured (known
// here) and managed (served by the daemon itself, so no listener may take
// them).
struct ConfiguredHandles {
  std::set<std::string> Configured;
  std::set<std::string> Managed;
};
ConfiguredHandles configuredHandles(Daemon& d);

// A reservation of a handle for a main transient runtime being started.
struct MainEstablishReservation {
  // When busy, the claim that stands in the way (a listen claim, or an
  // active native Codex binding as "codex:<generation>").
  bool Busy = false;
  ListenClaim Blocking;
  // Otherwise the release of the reservation (runs at most once); the
  // caller runs it when the start-up is over, successful or not.
  std::function<void()> Release;
};
std::expected<MainEstablishReservation, SocketError> reserveMainEstablish(Daemon& d, const std::string& handle);

// Under listenEstablishMu: the number of main-establish reservations of a
// handle (native Codex bind refuses a handle that has one).
int mainEstablishInProgressLocked(Daemon& d, const std::string& handle);

// The three socket operations. Results are compact JSON objects.
std::string listenHandlesResult(Daemon& d);
std::expected<std::string, SocketError> claimListenHandle(Daemon& d, const SocketRequest& req);
std::expected<std::string, SocketError> releaseListenHandle(Daemon& d, const SocketRequest& req);

// Profile reload: drops the claims of handles that the new agent-team
// registry makes managed, and logs the handles dropped
// ("listen.claims_dropped_now_managed").
void dropListenClaimsNowManaged(Daemon& d, const std::map<std::string, BotRegistryEntry>& registry);

// Puts the handlers of listen.handles, listen.claim and listen.release into
// hooks.Operations.
void InstallListenHooks(DaemonHooks& hooks);

}  // namespace pellmorbus
