// Which Docker engine a `docker` command reaches is chosen by its
// environment: DOCKER_HOST, DOCKER_CONTEXT, the configuration folder
// (DOCKER_CONFIG, else ~/.docker, which names the current context) and the
// TLS settings. The daemon records its own in the runtime root of every
// container it starts; `run` attaches, and a teardown outside the daemon
// (`uninstall`'s) removes the container, through the engine so recorded,
// whatever engine the person's shell points `docker` at.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmor::cmd {

// <runtime root>/docker-engine.json.
std::string principalDockerEngineRecordPath(const std::string& runtimeRoot);
// Records this process's engine variables for the runtime (0600): those
// set, and the configuration folder always (its default under HOME when
// DOCKER_CONFIG is unset).
base::Error writePrincipalDockerEngineRecord(const std::string& runtimeRoot);
// The recorded variables of the runtime below home; nullopt without a
// record (a runtime started before records were kept).
base::Result<std::optional<std::vector<std::string>>> readPrincipalDockerEngineRecord(const pellmorbus::Paths& home,
                                                                                      const std::string& runtimeRoot);

// The copy beside the runtime's volume ledger,
// <home>/sync/principal-runtime-volumes/<key>.docker-engine.json: a stop
// that keeps the volumes (the daemon's own retirement of a binding) removes
// the runtime root with its record, and the teardown that purges them
// later must still reach the engine they are on. It goes with the ledger.
std::string principalDockerEngineLedgerRecordPath(const pellmorbus::Paths& home, const std::string& key);
// writePrincipalDockerEngineRecord and readPrincipalDockerEngineRecord for
// a record at path.
base::Error writePrincipalDockerEngineRecordAt(const std::string& path);
// A record at path of entries read from another ("NAME=value").
base::Error writePrincipalDockerEngineEntriesAt(const std::string& path, const std::vector<std::string>& entries);
base::Result<std::optional<std::vector<std::string>>> readPrincipalDockerEngineRecordAt(const pellmorbus::Paths& home,
                                                                                        const std::string& path);

// The engine that entries (nullopt: this process's own variables) choose,
// in words: "the Docker engine at unix:///run/user/1000/docker.sock", "the
// Docker context \"rootless\"", or the default one of a configuration
// folder.
std::string principalDockerEngineName(const std::optional<std::vector<std::string>>& entries);

// This process's environment with the engine variables replaced by entries
// ("NAME=value"; a variable not among them is left unset).
std::vector<std::string> principalDockerEnvironmentWithEngine(const std::vector<std::string>& entries);

}  // namespace pellmor::cmd
