// `pellmor sync`: library sync of the home and of its registered agents.
// The words and their handlers (sync.cpp: dispatch, login, once, logout;
// sync_status.cpp: status, doctor; sync_recover.cpp: conflicts, recover;
// sync_switches.cpp: enable/start/disable/stop, live, watch and the stored
// mutation target). The commands are thin: every decision of substance is
// the engine's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {

// The usage block (no final newline).
std::string syncUsage();

base::Error runSyncLogin(const Args& args);
base::Error runSyncOnce(const Args& args);
base::Error runSyncLogout(const Args& args);
base::Error runSyncStatus(const Args& args);
base::Error runSyncDoctor(const Args& args);
base::Error runSyncConflicts(const Args& args);
base::Error runSyncRecover(const Args& args);
base::Error runSyncToggle(std::string_view word, const Args& args);
base::Error runSyncLive(const Args& args);
base::Error runSyncWatch(const Args& args);
base::Error runSyncWrite(const Args& args);
base::Error runSyncBroker(const Args& args);

// err of the engine for a home that has no saved configuration (never
// signed in, or signed out) as the step that makes one; any other error as
// it is.
base::Error syncUnconfiguredNextStep(base::Error err, const std::string& home);

// `pellmor <words>` as it acts on the home that --home (or, empty, the
// selected account) gives: the account named unless a plain `pellmor`
// selects it.
std::string syncCommandFor(std::string_view home, std::string_view words);

// The key of a computer already paired with baseURL's origin, provisioned
// over the pairing; "" when there is none (the caller falls back to the
// device code). A pairing whose sync is turned off is an error.
base::Result<std::string> syncKeyViaPairing(const base::Context& ctx, std::string_view home, std::string_view baseURL);

// The saved configuration's origin and account that differ from the
// selected account's, or none.
struct syncStatusIdentityMismatch {
  std::string SelectedOrigin, SelectedAccount, SavedOrigin, SavedAccount;
};
base::Result<std::optional<syncStatusIdentityMismatch>> readSyncStatusIdentityMismatch(std::string_view home);

// Refuses a broker request whose line, with the longest request id the
// protocol allows and the socket client's own encoding, would pass the
// daemon's 1 MiB limit.
base::Error validateBrokerSocketRequestSize(const pellmorbus::SocketAuth& auth, std::string_view op,
                                            const nlohmann::json& params);

// Whether nothing runs the home's daemon in the background: true only when
// it is not externally managed and its socket does not answer. The
// background-execution check of the service installation replaces it.
extern base::Seam<bool(const Paths& paths)> syncBackgroundExecutionClearlyAbsent;

// Reads standard input up to limit bytes (never to its end).
extern base::Seam<base::Result<std::string>(size_t limit)> syncReadStdin;

}  // namespace pellmor::cmd
