// Which Docker engine a `docker` command reaches is chosen by its
// environment: DOCKER_HOST, DOCKER_CONTEXT, the configuration folder
// (DOCKER_CONFIG, else ~/.docker, which names the current context) and the
// TLS settings. The daemon records its own in the runtime root of every
// container it starts; `run` attaches, and a teardown outside the daemon
// (`uninstall`'s) removes the container, through the engine so recorded,
// whatever engine the person's shell points `docker` at.
//
// The record also keeps the ID that engine gives itself ("engine_id",
// `docker info`'s ID): the same variables given to another `docker` (a
// wrapper or another engine's shim first on PATH) may reach another engine,
// whose "No such object" says nothing of the daemon's containers. A record
// without it (written before it was kept, or by a daemon whose engine did
// not tell) is read as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmor::cmd {

// What a record holds: the engine variables ("NAME=value") and the
// engine's own ID ("" when it keeps none).
struct principalDockerEngineRecord {
  std::vector<std::string> entries;
  std::string engineID;
};

// <runtime root>/docker-engine.json.
std::string principalDockerEngineRecordPath(const std::string& runtimeRoot);
// Records this process's engine variables for the runtime (0600): those
// set, and the configuration folder always (its default under HOME when
// DOCKER_CONFIG is unset); with them engineID unless it is "".
base::Error writePrincipalDockerEngineRecord(const std::string& runtimeRoot, std::string_view engineID);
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
base::Error writePrincipalDockerEngineRecordAt(const std::string& path, std::string_view engineID);
base::Result<std::optional<std::vector<std::string>>> readPrincipalDockerEngineRecordAt(const pellmorbus::Paths& home,
                                                                                        const std::string& path);
// The whole record at path, as read from another, and written as a copy.
base::Result<std::optional<principalDockerEngineRecord>> readPrincipalDockerEngineRecordFileAt(
    const pellmorbus::Paths& home, const std::string& path);
base::Error writePrincipalDockerEngineRecordFileAt(const std::string& path, const principalDockerEngineRecord& record);

// The ID that the engine docker reaches (through this thread's engine,
// runners.h) gives itself: `docker info`'s ID. An engine that does not
// answer, or an answer that is no ID, is an error naming docker.
base::Result<std::string> principalDockerEngineID(const base::Context& ctx, const std::string& docker);

// The engine that entries (nullopt: this process's own variables) choose,
// in words: "the Docker engine at unix:///run/user/1000/docker.sock", "the
// Docker context \"rootless\"", or the default one of a configuration
// folder.
std::string principalDockerEngineName(const std::optional<std::vector<std::string>>& entries);

// This process's environment with the engine variables replaced by entries
// ("NAME=value"; a variable not among them is left unset).
std::vector<std::string> principalDockerEnvironmentWithEngine(const std::vector<std::string>& entries);

}  // namespace pellmor::cmd
