// The checks of the home an invocation uses, made for every command before
// it acts on it: the account binding, the command and everything it reads or
// writes work on that home, so a home that cannot be one is refused (see
// CheckHomeFolder in shell/home_trust.h), with the same words whichever
// command was given it and however the home was chosen.
#pragma once

#include <string_view>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"

namespace pellmor::cmd {

// Refuses the home that --home or PELLMOR_IO_HOME names (each, when both
// are given) unless it can be this account's home as given (CheckHomeFolder);
// a --home that names no folder is refused too unless it is a home in use
// (see requireNamedHomeInUse) or the command makes one (bus init, bus pair,
// bus install) or looks at one gone on purpose (uninstall --resume-detached
// or --all-accounts). A missing PELLMOR_IO_HOME is the current account's
// home, made on first use. Nothing is made or changed. cmd: the command
// words after the leading selectors; its --home is found without the
// command's flag set, before the account is bound. rootHome: the --home
// written before the command word, if any.
base::Error CheckInvocationHome(const Args& cmd, std::string_view rootHome = {});

// The same check of the --home that a command's own parser read (fs, once
// it parsed the command line), so that the home is checked as the command
// will use it whatever the order or form of its flags. A flag set without
// a "home" flag, or one whose --home is not a Pellmor home (`skill`'s names
// the user's home directory), passes.
base::Error CheckParsedCommandHome(const base::FlagSet& fs);

// Refuses the home of the account an invocation bound, however it was
// selected (CheckAccountHome), for the commands that work on that account's
// home: those that choose, add or forget saved accounts (`auth`, `login`)
// work on the account they name. cmd and rootHome as for
// CheckInvocationHome.
base::Error CheckBoundAccountHome(const Args& cmd, const Principal& account, std::string_view rootHome = {});

}  // namespace pellmor::cmd
