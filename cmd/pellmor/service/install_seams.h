// Fills the bus's service seams (internal/pellmorbus/service/service_seams.h)
// with this package's implementations: the installed definition's pins, the
// definitions' paths, the service's removal and the socket's reclaim. The
// program calls it once at start; the installer stays the inert "not
// available" value until `bus install` is built.
#pragma once

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/pellmorbus/service/service_seams.h"

namespace pellmor::cmd {

void InstallServiceSeams();

// The first non-empty value the extractors find in the home's launch agent,
// then in its systemd user unit; whether a definition file was read at all.
pellmorbus::InstalledServiceValue readInstalledServiceBinaryConfig(const pellmorbus::ServiceDefinitionExtractor& plist,
                                                                   const pellmorbus::ServiceDefinitionExtractor& systemd,
                                                                   const Paths& paths);

}  // namespace pellmor::cmd
