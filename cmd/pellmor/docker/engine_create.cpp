/*
 * Describes a principal's container as an Engine create request, turns it into ordered JSON, wraps
 * that in one HTTP/1.1 POST and exchanges it with the Engine through `docker system dial-stdio`.
 * The build, JSON and HTTP steps only compute values; the last function alone runs a process. A
 * caller builds the request, asks whether the Engine path is required, and then creates. The
 * create step turns a process failure, a malformed or oversized answer, a status other than 201
 * and a missing id into distinct errors.
 */
#include "cmd/pellmor/docker/engine_create.h"

#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/engine_http.h"
#include "cmd/pellmor/docker/ownership.h"
#include "cmd/pellmor/docker/proxy.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace pellmor::cmd {
namespace {

using engineCreateJSON = nlohmann::ordered_json;

// False, zero and empty values leave their key out, so the Engine applies its own default: a
// PidsLimit of 0 sends no limit at all. The ordered JSON type keeps insertion order, so moving a
// statement here changes the bytes compared with the golden files.
engineCreateJSON engineCreateHostConfigJSON(const principalDockerContainerHostConfig& h) {
  engineCreateJSON j = engineCreateJSON::object();
  if (h.Init) j["Init"] = true;
  if (h.ReadonlyRootfs) j["ReadonlyRootfs"] = true;
  if (!h.CapDrop.empty()) j["CapDrop"] = h.CapDrop;
  if (!h.SecurityOpt.empty()) j["SecurityOpt"] = h.SecurityOpt;
  if (h.PidsLimit != 0) j["PidsLimit"] = h.PidsLimit;
  if (h.Memory != 0) j["Memory"] = h.Memory;
  if (h.NanoCpus != 0) j["NanoCpus"] = h.NanoCpus;
  if (!h.NetworkMode.empty()) j["NetworkMode"] = h.NetworkMode;
  if (!h.IpcMode.empty()) j["IpcMode"] = h.IpcMode;
  if (!h.Mounts.empty()) {
    engineCreateJSON mounts = engineCreateJSON::array();
    for (const auto& m : h.Mounts) {
      engineCreateJSON mj = engineCreateJSON::object();
      mj["Type"] = m.Type;
      mj["Source"] = m.Source;
      mj["Target"] = m.Target;
      if (m.ReadOnly) mj["ReadOnly"] = true;
      mounts.push_back(mj);
    }
    j["Mounts"] = mounts;
  }
  if (!h.Tmpfs.empty()) {
    engineCreateJSON t = engineCreateJSON::object();
    // A std::map iterates in key order, so /opt/pellmor-session comes before /tmp whichever was
    // inserted first.
    for (const auto& [k, v] : h.Tmpfs) t[k] = v;
    j["Tmpfs"] = t;
  }
  if (!h.ExtraHosts.empty()) j["ExtraHosts"] = h.ExtraHosts;
  return j;
}

}  // namespace

// Any transport other than tcp takes the unix path. The proxy port is read only for tcp, the
// session directory and socket path only otherwise, so a caller may pass an empty string for the
// side it does not use.
principalDockerContainerCreateRequest buildPrincipalDockerContainerCreateRequest(
    const principalDockerTarget& target, const std::string& documentRoot, const std::string& sessionDir,
    const std::string& proxySocketPath, const std::string& proxyTCPPort, std::string_view transport,
    const std::string& image, const std::vector<principalProjectionBoundary>& boundaries) {
  const bool tcp = transport == kPrincipalTransportTCP;
  const std::string ids = std::to_string(kPrincipalContainerUID) + ":" + std::to_string(kPrincipalContainerGID);
  principalDockerContainerCreateRequest r;
  r.Image = image;
  // Together with the entrypoint this runs `sleep infinity` in place of the image's own program,
  // which keeps the container up without work of its own.
  r.Cmd = {"infinity"};
  r.Entrypoint = {"sleep"};
  r.User = ids;
  r.Env = {"HOME=" + std::string(kPrincipalContainerHome), "PELLMOR_IO_HOME=" + std::string(kPrincipalContainerSession),
           "FERLINS_HOME=" + std::string(kPrincipalContainerHome) + "/ferlins", "PELLMOR_IO_AGENT_SANDBOX=1"};
  // Over TCP the bus address is the host alias plus the port, for example
  // host.docker.internal:40123. The alias resolves only because ExtraHosts maps it further down.
  if (tcp) {
    r.Env.push_back("PELLMOR_IO_BUS_TCP_ADDR=" + std::string(kPrincipalHostGatewayAlias) + ":" + proxyTCPPort);
    r.Env.push_back("PELLMOR_IO_BUS_TCP_BOUND_AUTH=1");
  }
  r.Labels = principalDockerOwnershipLabels(target);
  principalDockerContainerHostConfig& h = r.HostConfig;
  // Docker's init becomes PID 1 and reaps orphaned processes, which sleep would not do.
  h.Init = true;
  h.ReadonlyRootfs = true;
  h.CapDrop = {"ALL"};
  h.SecurityOpt = {"no-new-privileges:true"};
  h.PidsLimit = 512;
  // The int64_t operand matters: 4 << 30 is 4294967296 bytes (4 GiB), too large for a 32-bit int.
  // The CPU quota below is in billionths, so 2000000000 is two CPUs.
  h.Memory = int64_t{4} << 30;
  h.NanoCpus = 2000000000;
  h.NetworkMode = target.network;
  h.IpcMode = "private";
  // With a read-only root filesystem, writes can land only in writable mounts such as this one,
  // the home volume and the tmpfs entries. A boundary targeting /docs/a covers that part of the
  // docs bind with its own read-only flag.
  h.Mounts.push_back({"bind", documentRoot, std::string(kPrincipalContainerDocs), false});
  h.Mounts.push_back({"volume", target.volume, std::string(kPrincipalContainerHome), false});
  for (const auto& b : boundaries) h.Mounts.push_back({"bind", b.source, b.target, b.readOnly});
  // The session directory is bound read-only, and the proxy socket is bound separately on top of
  // it as daemon.sock.
  if (!tcp) {
    h.Mounts.push_back({"bind", sessionDir, std::string(kPrincipalContainerSession), true});
    h.Mounts.push_back({"bind", proxySocketPath, std::string(kPrincipalContainerSession) + "/daemon.sock", false});
  }
  h.Tmpfs["/tmp"] = "rw,noexec,nosuid,nodev,size=1073741824";
  // No host directory backs the session here, so a 1 MiB tmpfs takes its place. Its uid, gid and
  // mode 0700 let the unprivileged container user write to it while keeping other unprivileged
  // users out.
  if (tcp) {
    h.Tmpfs[std::string(kPrincipalContainerSession)] = "rw,noexec,nosuid,nodev,size=1048576,uid=" +
                                                       std::to_string(kPrincipalContainerUID) +
                                                       ",gid=" + std::to_string(kPrincipalContainerGID) + ",mode=0700";
    h.ExtraHosts = {std::string(kPrincipalHostGatewayAlias) + ":host-gateway"};
  }
  return r;
}

// Image and HostConfig are written even when empty. The output is one line without a trailing
// newline, and strings must be valid UTF-8 because dump throws on others.
std::string principalDockerContainerCreateRequestJSON(const principalDockerContainerCreateRequest& r) {
  engineCreateJSON j = engineCreateJSON::object();
  j["Image"] = r.Image;
  if (!r.Cmd.empty()) j["Cmd"] = r.Cmd;
  if (!r.Entrypoint.empty()) j["Entrypoint"] = r.Entrypoint;
  if (!r.User.empty()) j["User"] = r.User;
  if (!r.Env.empty()) j["Env"] = r.Env;
  if (!r.Labels.empty()) {
    engineCreateJSON l = engineCreateJSON::object();
    for (const auto& [k, v] : r.Labels) l[k] = v;
    j["Labels"] = l;
  }
  j["HostConfig"] = engineCreateHostConfigJSON(r.HostConfig);
  return j.dump();
}

// The CLI's --mount value is itself comma-separated, so a source such as /home/u/docs,v2 would be
// split in two. Boundaries are passed separately because, once in the request, they look like
// ordinary binds.
bool principalDockerCreateRequiresEngine(const std::vector<principalProjectionBoundary>& boundaries,
                                         const principalDockerContainerCreateRequest& request) {
  if (!boundaries.empty()) return true;
  for (const auto& m : request.HostConfig.Mounts) {
    if (m.Type == "bind" && (m.Source.find(',') != std::string::npos || m.Target.find(',') != std::string::npos)) {
      return true;
    }
  }
  return false;
}

// The name is query-escaped, so "pellmor-x,y z" becomes pellmor-x%2Cy+z. Content-Length counts the
// bytes of the serialised body, and Connection: close asks the Engine to end the stream after its
// answer.
std::string principalDockerContainerCreateHTTP(const std::string& containerName,
                                               const principalDockerContainerCreateRequest& request) {
  std::string body = principalDockerContainerCreateRequestJSON(request);
  std::string out = "POST /containers/create?name=" + base::QueryEscape(containerName) + " HTTP/1.1\r\n";
  out += "Host: docker\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// An error does not prove that no container exists: the exchange can fail after the Engine has
// acted on the request.
base::Error createPrincipalDockerContainerViaEngine(const base::Context& ctx, const std::string& docker,
                                                    const std::string& containerName,
                                                    const principalDockerContainerCreateRequest& request) {
  std::string http = principalDockerContainerCreateHTTP(containerName, request);
  auto [limited, cancel] = base::WithTimeout(ctx, principalDockerCommandTimeout());
  principalDockerExchange ex = principalDockerEngineExchange(limited, http, docker, {"system", "dial-stdio"});
  cancel();
  std::string stderrText(base::TrimSpace(ex.errorOutput));
  bool inBody = false;
  auto resp = readPrincipalEngineHTTPResponse(principalEngineHTTPBytes(ex.response), kPrincipalEngineCreateBodyLimit,
                                              nullptr, &inBody);
  // A failure inside the body is reported first, since the headers had already arrived. Without
  // usable headers, the process error and its stderr explain more than the parse error, so they
  // win when present.
  if (!resp) {
    if (inBody) {
      if (base::Is(resp.error(), errPrincipalEngineHTTPBodyTooLarge)) {
        return base::Error::New("Docker Engine container-create response exceeded size limit");
      }
      return base::Errorf("read Docker Engine container-create body: %w", resp.error());
    }
    if (ex.err) return base::Errorf("create principal runtime container through Docker Engine: %w (%s)", ex.err, stderrText);
    return base::Errorf("read Docker Engine container-create response: %w", resp.error());
  }
  std::string id, message;
  if (!resp->body.empty()) {
    // Exceptions are off, so a body that is not JSON yields a discarded value, is_object is false,
    // and id and message stay empty.
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    if (j.is_object()) {
      if (j.contains("Id") && j["Id"].is_string()) id = j["Id"].get<std::string>();
      if (j.contains("message") && j["message"].is_string()) message = j["message"].get<std::string>();
    }
  }
  // This precedes the status check, so even a complete 201 counts as a failure when the exchange
  // reported an error.
  if (ex.err) return base::Errorf("create principal runtime container through Docker Engine: %w (%s)", ex.err, stderrText);
  if (resp->status != 201) {
    // The Engine's message is preferred; without one the trimmed raw body is shown, for example
    // "<html>busy</html>".
    std::string detail(base::TrimSpace(message));
    if (detail.empty()) detail = std::string(base::TrimSpace(resp->body));
    return base::Errorf("Docker Engine container create returned %s (%s)", resp->statusText, detail);
  }
  if (base::TrimSpace(id).empty()) return base::Error::New("Docker Engine container create returned no container id");
  return {};
}

}  // namespace pellmor::cmd
