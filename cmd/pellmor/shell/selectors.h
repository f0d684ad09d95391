// The leading global selectors (--staging, --production, --account,
// --origin, --home and the pellmor-staging program name) and the binding of one
// invocation to one saved account.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// What the leading selectors chose.
struct GlobalSelection {
  std::string Account;  // trimmed --account name
  std::string Origin;   // normalized --origin
  std::string Home;     // trimmed --home written before the command word
  std::string Channel;  // "production", "staging" or empty
  bool AccountSelected = false;
  bool ChannelExplicit = false;  // --origin, --staging or --production
  bool ChannelFromProgramName = false;
  bool ChannelFromEnvironment = false;
  std::string ChannelVariable;  // "PELLMOR_IO_ENV" or "PELLMOR_ENV" when from the environment
};

// Records PELLMOR_IO_ENV, PELLMOR_IO_BASE_URL and PELLMOR_IO_STAGING_BASE_URL
// and returns the function that puts them back (unset ones are unset again).
std::function<void()> PreserveGlobalSelectorEnvironment();

struct AppliedSelectors {
  Args Remaining;
  GlobalSelection Selection;
};
// Reads the leading selectors of args and records the channel (and a root
// origin) in the environment.
base::Result<AppliedSelectors> ApplyGlobalSelectors(std::string_view programName, const Args& args);

// The origin the command line itself targets (--base-url, else --origin),
// normalized; empty when absent or not an origin.
std::string InvocationPrincipalOrigin(const Args& args);

// Refuses contradictory selections before anything is resolved for real.
base::Error ValidateInvocationPrincipalSelector(const GlobalSelection& sel, std::string_view commandHome,
                                                bool busStop);

bool PrincipalMatchesAccountSelector(const Principal& p, std::string_view selector);

// The account to use for a command --home whose own account is homePrincipal.
base::Result<Principal> BindInvocationAccountSelector(const Principal& homePrincipal, std::string_view selector,
                                                      bool channelOnly);

// The outcome of binding: an account, or (first sign-in only) none.
struct InvocationAccount {
  ::pellmor::cmd::Principal Principal;
  bool Bound = false;
};
// Binds the command line to one saved account. restoreSelectorEnv is run at
// once when the selection is refused.
base::Result<InvocationAccount> BindInvocationAccount(const Args& args, const GlobalSelection& sel,
                                                      const std::function<void()>& restoreSelectorEnv);

}  // namespace pellmor::cmd
