// Creating a principal's container through the Docker Engine API: the
// `docker create` argument list cannot carry a mount path with a comma, nor
// the read-only projection boundaries, so those containers are described as
// an Engine container-create body and sent over `docker system dial-stdio`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/docker/controller.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// Docker's name for the host as seen from a container, mapped with
// "--add-host <alias>:host-gateway".
inline constexpr std::string_view kPrincipalHostGatewayAlias = "host.docker.internal";
inline constexpr std::string_view kPrincipalContainerHome = "/home/agent";
inline constexpr std::string_view kPrincipalContainerDocs = "/docs";
inline constexpr std::string_view kPrincipalContainerSession = "/opt/pellmor-session";

// One read-only (or writable) bind of the projection plan.
struct principalProjectionBoundary {
  std::string source;
  std::string target;
  bool readOnly = false;
  bool operator==(const principalProjectionBoundary&) const = default;
};

struct principalDockerMount {
  std::string Type;
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
};

struct principalDockerContainerHostConfig {
  bool Init = false;
  bool ReadonlyRootfs = false;
  std::vector<std::string> CapDrop;
  std::vector<std::string> SecurityOpt;
  int64_t PidsLimit = 0;
  int64_t Memory = 0;
  int64_t NanoCpus = 0;
  std::string NetworkMode;
  std::string IpcMode;
  std::vector<principalDockerMount> Mounts;
  std::map<std::string, std::string> Tmpfs;
  std::vector<std::string> ExtraHosts;
};

struct principalDockerContainerCreateRequest {
  std::string Image;
  std::vector<std::string> Cmd;
  std::vector<std::string> Entrypoint;
  std::string User;
  std::vector<std::string> Env;
  std::map<std::string, std::string> Labels;
  principalDockerContainerHostConfig HostConfig;
};

principalDockerContainerCreateRequest buildPrincipalDockerContainerCreateRequest(
    const principalDockerTarget& target, const std::string& documentRoot, const std::string& sessionDir,
    const std::string& proxySocketPath, const std::string& proxyTCPPort, std::string_view transport,
    const std::string& image, const std::vector<principalProjectionBoundary>& boundaries);
// Compact JSON in the keys' order, empty keys left out.
std::string principalDockerContainerCreateRequestJSON(const principalDockerContainerCreateRequest& request);
bool principalDockerCreateRequiresEngine(const std::vector<principalProjectionBoundary>& boundaries,
                                         const principalDockerContainerCreateRequest& request);
// The HTTP/1.1 request bytes of the create.
std::string principalDockerContainerCreateHTTP(const std::string& containerName,
                                               const principalDockerContainerCreateRequest& request);
base::Error createPrincipalDockerContainerViaEngine(const base::Context& ctx, const std::string& docker,
                                                    const std::string& containerName,
                                                    const principalDockerContainerCreateRequest& request);

inline constexpr size_t kPrincipalEngineCreateBodyLimit = 1048576;

}  // namespace pellmor::cmd
