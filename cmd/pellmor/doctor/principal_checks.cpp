/*
 * Finds out whether the bots of a home that run in Docker can start, from the binding registry,
 * two docker commands, the host's runtime transport and the agent sync's health records.
 * PrincipalDockerChecks loads the bindings once and stops there when none qualifies; otherwise it
 * makes its four checks in a fixed order. The engine check comes before the image check because it
 * fills the engineAnswer that the latter reads. The two functions about hosted bots use the same
 * binding filter, so they agree with the checks on which bots count.
 */
#include "cmd/pellmor/doctor/principal_checks.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/admission.h"
#include "cmd/pellmor/docker/prerequisites.h"
#include "cmd/pellmor/docker/proxy.h"
#include "cmd/pellmor/docker/runners.h"
#include "cmd/pellmor/docker/session.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "cmd/pellmor/workers/sync_worker.h"
#include "internal/base/base_seams.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/live/agent_sync_pass.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsync;
using pellmorbus::doctorCheck;
using pellmorbus::kDoctorError;
using pellmorbus::kDoctorOK;
using pellmorbus::kDoctorWarn;
using ojson = nlohmann::ordered_json;

// The limit of one docker command, not of the whole run: the version query and the image
// inspection each start a fresh one, so together they may take about ten seconds.
constexpr std::chrono::seconds kDoctorDockerTimeout{5};

// The enabled agent bindings of the home, by profile.
std::vector<ps::PrincipalBinding> dockerBindings(const Paths& paths) {
  std::vector<ps::PrincipalBinding> out;
  // The origin is asked first, so with local sync v2 off the registry is not even read. A registry
  // that cannot be loaded gives the same empty list, not an error.
  if (!LocalSyncV2EnabledForOrigin(paths.Principal.Origin)) return out;
  auto registry = ps::LoadBindingRegistry(paths);
  if (!registry) return out;
  for (const auto& b : registry->Bindings) {
    if (b.Kind == ps::kPrincipalKindAgent && b.Enabled && !b.Profile.empty()) out.push_back(b);
  }
  // Sorting makes the order of handles and messages independent of the registry's order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Profile < b.Profile; });
  return out;
}

// The advice a prerequisite error carries, else its text.
std::string adviceOf(const base::Error& err) {
  if (const auto* missing = base::As<pellmorbus::hostLaunchPrerequisite>(err)) return missing->advice;
  return err.Message();
}

// Carries the engine check's result to the image check. When answers is true, docker is set too,
// so the image check may run the program without looking at it again.
struct engineAnswer {
  std::string docker;  // the program, "" when none
  bool answers = false;
};

doctorCheck checkDockerEngine(engineAnswer& engine) {
  auto docker = principalDockerLookPath("docker");
  if (!docker) return pellmorbus::doctorMake("docker_engine", kDoctorError, principalDockerMissingAdvice());
  engine.docker = *docker;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDoctorDockerTimeout);
  // The server's version is asked for because the client alone cannot give it: an answer shows
  // that the engine was reached, not just that the program is installed.
  principalDockerOutput out = principalDockerRun(ctx, *docker, {"version", "--format", "{{.Server.Version}}"});
  cancel();
  const std::string host(base::TrimSpace(base::Getenv("DOCKER_HOST")));
  const std::string where = host.empty() ? "its default socket" : "DOCKER_HOST=" + host;
  const std::string version(base::TrimSpace(out.output));
  // A good answer is one line that is not empty: "24.0.7\n" is trimmed to "24.0.7" and passes,
  // while text over several lines is taken for a message and kept in the detail.
  if (out.err || version.empty() || version.find('\n') != std::string::npos) {
    doctorCheck c = pellmorbus::doctorMake("docker_engine", kDoctorError,
                                   principalDockerEngineAdvice() + " (asked at " + where + " with " + *docker + ")");
    c.Detail = base::JSONCompact(ojson{{"docker", *docker}, {"answer", std::string(base::TrimSpace(out.output))}});
    return c;
  }
  engine.answers = true;
  return pellmorbus::doctorMake("docker_engine", kDoctorOK, "Docker engine " + version + " answers at " + where);
}

// Judges the reference before it needs the engine, so a bad reference is an error and a tag is
// fine even with Docker down. Only a reference pinned by digest leads to a question to the engine.
doctorCheck checkRuntimeImage(const engineAnswer& engine, const Paths& paths) {
  auto ref = principalRuntimeImageReference(paths);
  if (!ref) return pellmorbus::doctorMake("principal_runtime_image", kDoctorError, principalImageReferenceAdvice(ref.error()));
  if (!principalImagePinned(*ref)) {
    return pellmorbus::doctorMake("principal_runtime_image", kDoctorOK,
                          *ref + " (by tag): every launch pulls it and pins the digest it gets");
  }
  // Only a warning, as the engine check has already reported the error behind it.
  if (!engine.answers) {
    return pellmorbus::doctorMake("principal_runtime_image", kDoctorWarn,
                          "skipped: " + *ref + " is pinned by digest; whether the engine holds it needs the engine");
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDoctorDockerTimeout);
  // Inspecting looks in the engine's own store and pulls nothing, so the check does not start a
  // download.
  principalDockerOutput out = principalDockerRun(ctx, engine.docker, {"image", "inspect", "--format", "{{.Id}}", *ref});
  cancel();
  if (out.err) {
    return pellmorbus::doctorMake("principal_runtime_image", kDoctorWarn,
                          *ref + " is pinned by digest but not in the Docker engine: the first launch pulls it (`docker "
                                 "pull` it now where the launch would have no network)");
  }
  return pellmorbus::doctorMake("principal_runtime_image", kDoctorOK, *ref + " is pinned by digest and in the Docker engine");
}

// The transport decides how far this goes: a prerequisite error becomes advice with the process's
// own uid and gid, another error keeps its text, TCP ends the check, and only the Unix socket
// leads on to the lock directory.
doctorCheck checkRuntimeUser() {
  auto transport = principalRuntimeTransportForHost();
  if (!transport) {
    // Said of the user doctor runs as, which runs the daemon too.
    if (base::As<pellmorbus::hostLaunchPrerequisite>(transport.error())) {
      return pellmorbus::doctorMake("principal_runtime_user", kDoctorError,
                            principalRuntimeUserAdvice("this user", principalRuntimeGetuid(), principalRuntimeGetgid()));
    }
    return pellmorbus::doctorMake("principal_runtime_user", kDoctorError, transport.error().Message());
  }
  if (*transport != kPrincipalTransportUnix) {
    return pellmorbus::doctorMake("principal_runtime_user", kDoctorOK,
                          "the runtimes reach the daemon over TCP here; any user may run it");
  }
  auto parent = principalRuntimeLockParent();
  if (!parent) return pellmorbus::doctorMake("principal_runtime_user", kDoctorError, adviceOf(parent.error()));
  return pellmorbus::doctorMake("principal_runtime_user", kDoctorOK,
                        base::Sprintf("uid and gid %d, the containers' user; its host lock directory is %s",
                                      kPrincipalContainerUID, *parent));
}

// Puts "; " between the entries and none before the first: "a" and "b" give "a; b", and an empty
// list gives "".
std::string joinedProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// Joins two facts about each bot: whether its documents are published and what the last sync
// recorded. Either one can raise a problem, so a published bot whose sync is backing off still
// warns.
doctorCheck checkAgentSync(const std::vector<ps::PrincipalBinding>& bindings, const Paths& paths) {
  const agentSyncHealthMap health = readAgentSyncHealth(paths);
  std::vector<std::string> problems;
  ojson detail = ojson::array();
  for (const auto& b : bindings) {
    ojson entry{{"profile", b.Profile}, {"principal_id", b.PrincipalID}};
    auto ready = AgentGenerationReadyForBinding(paths, b);
    // A failure to find out counts as not published, here and in the tests below.
    entry["published"] = ready && *ready;
    // Records are matched by origin and principal together. A bot without a record is not failing;
    // it is judged by its documents alone.
    const auto h = health.find(ps::agentSyncPrincipalKey(b.Origin, b.PrincipalID));
    const bool failing = h != health.end() && h->second.State == "backoff";
    if (h != health.end()) {
      entry["state"] = h->second.State;
      // The pointers lead into health, which outlives the loop. Empty fields are left out, so a
      // key in the detail means that a value was recorded.
      const std::pair<const char*, const std::string*> kept[] = {{"last_success_at", &h->second.LastSuccessAt},
                                                                 {"last_error_at", &h->second.LastErrorAt},
                                                                 {"last_error", &h->second.LastError},
                                                                 {"next_attempt_at", &h->second.NextAttemptAt}};
      for (const auto& [key, value] : kept) {
        if (!value->empty()) entry[key] = *value;
      }
    }
    std::string problem;
    if (failing) {
      problem = b.Profile + ": its last agent sync failed (" + h->second.LastError + "); the daemon tries again at " +
                h->second.NextAttemptAt;
      if (!(ready && *ready)) problem += ", and the bot cannot start before its documents are published";
    } else if (!(ready && *ready)) {
      problem = b.Profile +
                ": its documents have not been published yet, so the bot cannot start; the daemon's agent sync "
                "publishes them at its next pass (about every minute while the daemon runs)";
    }
    if (!problem.empty()) problems.push_back(std::move(problem));
    // Every bot gets an entry, healthy ones too, while the message names only those with a
    // problem.
    detail.push_back(std::move(entry));
  }
  doctorCheck c = problems.empty()
                      ? pellmorbus::doctorMake("agent_sync", kDoctorOK,
                                       base::Sprintf("the documents of %d Docker-hosted bot(s) are published and their "
                                                     "agent sync is healthy",
                                                     bindings.size()))
                      : pellmorbus::doctorMake("agent_sync", kDoctorWarn, joinedProblems(problems));
  c.Detail = base::JSONCompact(detail);
  return c;
}

}  // namespace

std::vector<std::string> DockerHostedBots(const Paths& paths) {
  std::vector<std::string> out;
  for (const auto& b : dockerBindings(paths)) out.push_back(b.Profile);
  return out;
}

// Reads the registry again on each call, so the answer follows a binding that has just been
// enabled or disabled.
bool DockerHostedBot(const Paths& paths, std::string_view profile) {
  const std::vector<std::string> bots = DockerHostedBots(paths);
  return !profile.empty() && std::find(bots.begin(), bots.end(), profile) != bots.end();
}

std::vector<doctorCheck> PrincipalDockerChecks(const Paths& paths) {
  const std::vector<ps::PrincipalBinding> bindings = dockerBindings(paths);
  if (bindings.empty()) return {};
  std::vector<doctorCheck> checks;
  // Starts as "no answer". With the next two calls swapped, an image pinned by digest would be
  // reported as skipped even while the engine runs.
  engineAnswer engine;
  checks.push_back(checkDockerEngine(engine));
  checks.push_back(checkRuntimeImage(engine, paths));
  checks.push_back(checkRuntimeUser());
  checks.push_back(checkAgentSync(bindings, paths));
  return checks;
}

}  // namespace pellmor::cmd
