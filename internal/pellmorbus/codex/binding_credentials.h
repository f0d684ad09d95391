// The credential a native Codex binding acts with. A binding names the file
// that held its agent credential when it was armed (an installed agent
// profile, or the handle's ephemeral credential file) and the credential's
// fingerprint; every later step reads that file again and proves that it
// still holds the same credential. While an active binding uses an
// ephemeral credential, the daemon serves it as a loaded agent profile.
//
// None of these errors carries the secret or the fingerprint.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/store/codex_records.h"

namespace pellmorbus {

class Daemon;

// The largest ephemeral credential file that is read.
inline constexpr size_t kEphemeralCredentialMaxBytes = 65536;

// Whether path lies strictly below dir (both cleaned; the same directory is
// not below itself).
bool pathWithin(std::string_view dir, std::string_view path);

// The credential of a handle as it is on disk now: the loaded profile's own
// file read again, or (for a handle without an installed profile) the
// handle's ephemeral credential file, checked and not expired at the
// daemon's clock.
base::Result<AgentProfile> resolveCodexListenCredential(Daemon& d, std::string_view handle);

// The binding's credential, when it is still the one the binding was armed
// with: "invalid credential reference", "credential changed" or
// "credential rotated" otherwise.
base::Result<AgentProfile> resolveCodexListenCredentialFromBinding(Daemon& d, const CodexListenBinding& binding);

// Serves the credential as the loaded profile of its handle, unless another
// file or origin already holds that handle (an installed profile is never
// replaced).
void installCodexListenCredentialProfile(Daemon& d, const AgentProfile& profile);

// Stops serving the binding's ephemeral credential (installed profiles stay).
void removeCodexListenCredentialProfile(Daemon& d, const CodexListenBinding& binding);

// True on the thread while one of the calls above serves a changed profile
// state: the daemon's ServedProfilesChanged then sees a credential change,
// not a newly loaded state.
bool servingCodexListenCredentialChange();

// Serves exactly the ephemeral credentials that active bindings use and
// that still resolve; every failure is swallowed.
void syncCodexListenCredentialProfiles(Daemon& d, const base::Context& ctx);

}  // namespace pellmorbus
