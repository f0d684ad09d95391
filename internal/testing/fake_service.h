// The fake hosted service: an HTTP server of its own on a loopback port,
// holding the service's state in memory, so tests of our clients talk to a
// real peer over real sockets. It is not our client code turned around: it
// is built on another HTTP library and answers by the service's rules.
//
//   auto svc = FakeService::Start();          // listens on 127.0.0.1:<free port>
//   (*svc)->AddPairedDaemon("dtok_...", "daemon_1", "alice");
//   ... point the code under test at (*svc)->BaseURL() ...
//   (*svc)->InjectFault("/daemon/agents/ephemeral", FakeFault::kDropAfterEffect);
//
// Routes of the service:
//   POST /daemon/agents/ephemeral   a paired daemon's bearer token mints one
//                                   ephemeral identity (201), the body's
//                                   optional "display_name" kept; 401 for an
//                                   unknown token, 400 without the
//                                   X-Pellmor-CLI-Version header or for a
//                                   body that is not a JSON object, 409 once
//                                   the daemon holds its limit of identities.
// The pairing routes, accounts, device codes and daemons: Pairing() (see
// fake_service_pairing.h). The library-sync routes, keys, documents and
// snapshots: Library() (see fake_service_library.h); the live events socket:
// LiveSync() (see fake_service_sync_live.h); documents read and written with
// an agent's secret: PrincipalDocs() (see fake_service_principal_docs.h);
// agent enrollments, owned agents and team installs: Agents() (see
// fake_service_agents.h); agent-team setup, logs and runners: Ferlins() (see
// fake_service_ferlins.h).
// Tests may add routes of their own (Route) and
// replace answers (ScriptAnswer).
//
// Every member is safe to call from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace pellmorbus::testing {

struct FakeHTTPRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::string Path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first header of that name, ignoring ASCII case.
  std::optional<std::string> Header(std::string_view name) const;
  // The token of an "Authorization: Bearer <token>" header; nullopt when the
  // header is missing or carries other credentials.
  std::optional<std::string> Bearer() const;
};

struct FakeHTTPResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;  // Content-Type: application/json unless set
  std::string Body;
};

enum class FakeFault {
  kRefuse,           // read the request, then close the connection: no effect, no answer
  kDelay,            // wait the given delay before handling the request
  kDropAfterEffect,  // apply the request's effect, then close without answering
};

// One identity the service issued.
struct FakeEphemeralIdentity {
  std::string DaemonID;
  std::string Handle;
  std::string AgentSecret;
  std::string DisplayName;
  std::string ExpiresAt;
  std::string Owner;
  std::string AgentID;
  std::string AccountID;  // the account whose daemon or ark key minted it
};

class FakePairing;
class FakeNotifications;
class FakeLibrary;
class FakeLiveSync;
class FakeRuntimeRequests;
class FakePrincipalDocs;
class FakeCLIVersion;
class FakeAgents;
class FakeFerlins;

class FakeService {
 public:
  // Starts listening on 127.0.0.1 with a port of the system's choice.
  static base::Result<std::unique_ptr<FakeService>> Start();
  // The same for a test fixture: the started service, or null once the
  // running test has been failed with the reason (assert on the result).
  static std::unique_ptr<FakeService> StartForTest();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Stops the server: later connections are refused, open ones closed.
  void Stop();

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string BaseURL() const;

  // ---- the service's state ----
  FakePairing& Pairing();
  // Agents, notification queues, claims and cursors (fake_service_notify.h).
  FakeNotifications& Notifications();
  // Library-sync keys, documents, rows and snapshots (fake_service_library.h).
  FakeLibrary& Library();
  // The library's live events socket (fake_service_sync_live.h).
  FakeLiveSync& LiveSync();
  // Runtime requests to paired daemons (fake_service_runtime_requests.h).
  FakeRuntimeRequests& RuntimeRequests();
  // Agent-secret document routes (fake_service_principal_docs.h).
  FakePrincipalDocs& PrincipalDocs();
  // The CLI version policy (fake_service_cli_version.h).
  FakeCLIVersion& CLIVersion();
  // Agent enrollments, owned agents and team installs of paired daemons
  // (fake_service_agents.h).
  FakeAgents& Agents();
  // Local setup by device code, client logs and team runners
  // (fake_service_ferlins.h).
  FakeFerlins& Ferlins();
  // Connections accepted since the start.
  size_t AcceptedConnections() const;
  // A daemon with a token of the test's choosing (no account).
  void AddPairedDaemon(std::string token, std::string daemonID, std::string ownerHandle);
  // Identities one daemon may hold before the service answers 409 (default
  // unlimited).
  void SetEphemeralLimit(size_t perDaemon);
  std::vector<FakeEphemeralIdentity> EphemeralIdentities() const;

  // ---- scripting and faults; each applies to the next `times` requests of
  // the path ("" for every path, "PATCH /docs/x" for one method's requests
  // of the path, "*/ack" for every path that ends with "/ack") and is used
  // up in the order given ----
  // Answers with resp instead of the route, without its effect.
  void ScriptAnswer(std::string path, FakeHTTPResponse resp, int times = 1);
  void InjectFault(std::string path, FakeFault fault, int times = 1,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // A route of the test's own (checked before the service's routes).
  using Handler = std::function<FakeHTTPResponse(const FakeHTTPRequest&)>;
  void Route(std::string method, std::string path, Handler handler);
  // Called on the server's thread as each request of the path (the patterns
  // above) arrives, before its fault takes effect or it is answered, outside the
  // service's lock: the point to act at the moment a client is known to be
  // waiting for that answer. Stays until the service stops; what it
  // captures must live as long.
  using Arrival = std::function<void(const FakeHTTPRequest&)>;
  void OnArrival(std::string path, Arrival observer);

  // Every request received, in order (faulted ones included).
  std::vector<FakeHTTPRequest> Requests() const;

  struct Impl;

 private:
  explicit FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellmorbus::testing
