// What a command says when the saved-account registry stands in its way:
// the file, what is wrong with it, and the steps that mend it while every
// account home (its pairing, store and daemon) stays as it is.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace pellmor::cmd {

// Whether anything stands at the registry's path now.
bool AccountConfigPresent();

// err with the registry file and its mend added when the registry refused
// to be read, or when a selector named an account that the registry does
// not hold; any other error unchanged. registryWasPresent: whether the file
// stood there when the command started (a command may make it anew).
base::Error WithAccountConfigMend(base::Error err, bool registryWasPresent);

// One line for a command that goes on without the registry, because it was
// given a home: the file and why it was passed over.
std::string AccountConfigBypassNote(const base::Error& err);

}  // namespace pellmor::cmd
