// What one queue-head dispatch into a bound Codex thread costs on the fakes:
// the re-checks of binding, helper, Codex executable and credential, the
// message search, the renewal (a scripted client), the attempt's writes and
// the turn start through the fake `codex` proxy and app-server. The thread
// is sampled idle with a 1 ms gap, so the 250 ms sample gap of a real
// dispatch is left out. Each iteration releases the accepted attempt again,
// outside the timing. Reports p50 and p99 of the per-dispatch latency.
//
//   build/bench/codex_dispatch_bench
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_home.h"
#include "bench/bench_latency.h"
#include "bench/bench_temp_dir.h"
#include "internal/base/sys.h"
#include "internal/base/base_seams.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/codex/delivery.h"
#include "internal/pellmorbus/codex/executable_trust.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/pellmorbus/codex/install.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/notify/metadata_lease.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/fake_codex_app_server.h"
#include "internal/testing/fake_notification_client.h"
#include "internal/testing/profile_fixture.h"

namespace {

using pellmorbus::testing::FixtureAgent;
// The fake app-server registers this ID and the binding stores it as ThreadID. The two must match
// for the dispatch to reach a thread that the server has.
constexpr const char* kThread = "0190b6f8-7c1d-7a2e-9f00-00000000000a";

// The benchmark library may call this function several times while it settles on an iteration
// count, so the home, server, daemon and binding are built anew per call, ahead of the timed loop.
// A setup step that fails marks the run as skipped and returns.
void BM_DispatchQueueHead(benchmark::State& state) {
  // Declared first and so destroyed last: the directory outlives the server, clients and daemon
  // declared below, which keep files in it.
  pellmor::bench::TempDir dir("pellmor-codex-dispatch");
  ::chmod(dir.File("").c_str(), 0700);
  const FixtureAgent agent{.handle = "acme.beta", .bot_name = "beta"};
  auto paths = pellmor::bench::BenchHome(dir, {agent});
  if (!paths) return state.SkipWithError(paths.error().Message().c_str());
  const std::string home = dir.File("cx");
  if (base::MkdirAll(home, 0700)) std::abort();
  if (!pellmorbus::testing::InstallFakeCodex(home, "1.0.0")) return state.SkipWithError("install fake codex");
  auto managed = pellmorbus::resolveManagedCodexExecutableAtHome(home);
  if (!managed) return state.SkipWithError(managed.error().Message().c_str());
  auto gen = pellmorbus::trustedExecutableGeneration(managed->executable, "bench");
  if (!gen) return state.SkipWithError(gen.error().Message().c_str());
  pellmorbus::testing::FakeCodexAppServer server;
  // Starts on the home that the resolver returned, the same value the binding gets as CodexHome,
  // so the probe and the dispatch look for the server where it runs.
  if (base::Error e = server.Start(managed->home)) return state.SkipWithError(e.Message().c_str());
  server.AddThread({.ID = kThread});

  // One client instance serves the delivery, the daemon and the probe below, so they share its
  // GenerationRoot.
  auto codex = std::make_shared<pellmorbus::ExecCodexAppServerClient>();
  codex->Version = "bench";
  codex->GenerationRoot = dir.File("generations");
  auto client = std::make_shared<pellmorbus::testing::ScriptedWakeNotificationClient>();
  auto delivery = std::make_shared<pellmorbus::CodexListenDelivery>();
  delivery->codexClient = codex;
  delivery->cloudMetadata = std::make_shared<pellmorbus::FilePrivateCloudMetadataStore>(*paths);
  delivery->idleSampleGap = std::chrono::milliseconds(1);
  // An empty Error means success, so this hook accepts whatever binding it is given. The binding
  // below names the fake Codex executable as PellmorPath too.
  delivery->trustHooks().boundPellmorExecutableValidator = [](const pellmorbus::CodexListenBinding&) {
    return base::Error();
  };
  pellmorbus::DaemonOptions o;
  o.Paths = *paths;
  o.Version = "bench";
  o.ExpectedUID = static_cast<uint32_t>(::getuid());
  o.LogWriter = [](std::string_view) {};
  o.NotificationClient = client;
  o.CodexAppServerClient = codex;
  pellmorbus::MessageServices services;
  services.codex = delivery;
  services.cloud_metadata = delivery->cloudMetadata;
  // Both installs fill o.Hooks and have to come before StartDaemon, which takes o by move.
  pellmorbus::InstallMessageHooks(o.Hooks, std::move(services));
  pellmorbus::InstallCodexListenHooks(o.Hooks, delivery);
  auto daemon = pellmorbus::StartDaemon(base::Background(), std::move(o));
  if (!daemon) return state.SkipWithError(daemon.error().Message().c_str());
  const base::Context ctx = base::Background();

  pellmorbus::CodexListenBinding b;
  b.BindingID = "sess_bench";
  b.Profile = agent.handle;
  b.Origin = agent.base_url;
  b.CredentialRef = paths->Home + "/agents/" + agent.handle + ".json";
  b.CredentialFingerprint = pellmorbus::testing::FixtureFingerprint(agent);
  b.PellmorHome = paths->Home;
  b.CodexHome = managed->home;
  // Both paths name one file, which is why a single generation, computed from that file above,
  // fills both generation fields.
  b.CodexPath = b.PellmorPath = managed->executable;
  b.CodexGeneration = b.HelperGeneration = gen->generation;
  // The endpoint stored in the binding comes from a live probe of the running fake, so the server
  // must be started and the generation known by now.
  auto endpoint = codex->ProbeEndpointAtGeneration(ctx, b.CodexHome, b.CodexPath, b.CodexGeneration);
  if (!endpoint) return state.SkipWithError(endpoint.error().Message().c_str());
  b.Endpoint = *endpoint;
  b.ThreadID = kThread;
  b.Generation = "gen_benchbenchbenchbe";
  b.State = "active";
  // Taken before the lease is stamped below, so with a steady clock the mention's ClaimedAt is not
  // earlier than the cutoff.
  b.NotificationCutoffAt = base::Now();
  b.NotificationCutoffID = "ncur_0123456789abcdef01234567";
  b.CreatedAt = b.UpdatedAt = base::Now();
  if (base::Error e = (*daemon)->store().PutCodexListenBinding(ctx, b)) return state.SkipWithError(e.Message().c_str());

  // One mention of the bound agent, offered again after every release.
  pellmorbus::CloudNotificationLease lease;
  // The claim and notification IDs are repeated in the lease, in its Notification and in the
  // client's AddClaim, and have to agree.
  lease.ClaimID = "clm_bench";
  lease.NotificationID = "ntf_bench";
  lease.ClaimedAt = pellmorbus::BusTime(base::Now());
  // A day is far longer than the run, so the one lease can be handed back at every renewal without
  // running out.
  lease.LeaseExpiresAt = pellmorbus::BusTime(base::Now() + std::chrono::hours(24));
  lease.Notification = {.ID = "ntf_bench", .Type = "mention", .DocSlug = "roadmap", .DocTitle = "Roadmap",
                        .FromHandle = "writer", .RecipientHandle = agent.handle, .Context = "Please look."};
  client->AddClaim(lease.ClaimID, lease.NotificationID);
  pellmorbus::BotRegistryEntry bot;
  bot.Name = agent.bot_name;
  bot.Handle = agent.handle;
  auto id = pellmorbus::GenerateLocalID("msg", 0);
  auto built = pellmorbus::CloudMessageFromLease(
      *id, agent.handle, base::Now(), bot,
      pellmorbus::AgentProfile{.Handle = agent.handle, .AgentSecret = agent.Secret(), .BaseURL = agent.base_url},
      lease);
  if (!built) return state.SkipWithError(built.error().Message().c_str());
  // The two calls report failure in opposite ways: the first yields an Error that is true on
  // failure, the second a result that is false. The metadata goes first, and if that fails the
  // message is not inserted.
  if (pellmorbus::WritePrivateCloudMessageMetadata(*paths, built->metadata) ||
      !(*daemon)->store().InsertCloudNotificationMessage(ctx, built->message))
    return state.SkipWithError("store the mention");

  std::vector<double> ms;
  for (auto _ : state) {
    // Scripts one renewal answer per iteration, for the renewal the coming dispatch makes. This
    // and the binding read fall outside the ms samples but inside the library's own iteration
    // time.
    client->ScriptRenew(lease);
    // Read afresh in every iteration, because the previous dispatch and release worked on the
    // stored binding.
    auto current = (*daemon)->store().CodexListenBindingForProfile(ctx, agent.handle);
    const auto start = std::chrono::steady_clock::now();
    auto got = delivery->dispatchCodexListenQueueHead(ctx, **current);
    // The sample is taken before the outcome is checked, so a dispatch that fails still leaves its
    // time in ms.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // A dispatch can also end without an error and without a message ID, when it found nothing to
    // send. That would time an empty pass, so it ends the run too.
    if (got.error || got.message_id.empty()) {
      state.SkipWithError(got.error ? got.error->Message.c_str() : "nothing dispatched");
      break;
    }
    state.PauseTiming();
    // The copy in current predates the dispatch. The ID of the attempt just made has to come from
    // a new read.
    auto held = (*daemon)->store().CodexListenBindingForProfile(ctx, agent.handle);
    auto attempt = (*daemon)->store().CodexListenAttemptByID(ctx, (*held)->CurrentAttemptID);
    if (delivery->abandonCodexListenAttempt(ctx, "bench_release", **held, **attempt)) {
      state.SkipWithError("release the attempt");
      break;
    }
    state.ResumeTiming();
  }
  (void)(*daemon)->Close();
  // Also reached after a break, with the samples so far. With 250 samples, p50 is the sorted
  // element at index 125 and p99 the one at index 247 (247.5 cut down).
  pellmor::bench::ReportPercentiles(state, ms, "ms");
}
// Without UseRealTime the two seconds count this thread's CPU time, not its waits on the proxy and
// server, so a run can last much longer by the clock.
BENCHMARK(BM_DispatchQueueHead)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
