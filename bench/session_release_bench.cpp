// The release of a put-aside session's claims in a real daemon on a real
// store file: 1,000 local messages claimed by one session go back to the
// queue in one call (one store transaction, every step a traced stage).
//
//   build/bench/session_release_bench
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_home.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/testing/profile_fixture.h"

namespace {

// Starts a daemon in a temporary home, then repeats one cycle: queue messages from alpha to beta,
// claim each under one session's holder, and time handing them back. The seeding writes straight
// to the daemon's store, while the release goes through the session manager under the daemon's
// session mutex. The hooks have to be installed before the daemon starts, because the options are
// moved into it.
constexpr int kClaims = 1000;
constexpr char kSession[] = "sess_0123456789abcdefghij";
constexpr char kGeneration[] = "gen_0123456789abcdef";

void BM_ReleaseSessionClaims1000Local(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-release-bench");
  pellmorbus::testing::FixtureAgent alpha{.handle = "acme.alpha", .bot_name = "alpha"};
  pellmorbus::testing::FixtureAgent beta{.handle = "acme.beta", .bot_name = "beta", .managed_session = true};
  auto paths = pellmor::bench::BenchHome(dir, {alpha, beta});
  if (!paths) return state.SkipWithError(paths.error().Message().c_str());
  pellmorbus::DaemonOptions options;
  options.Paths = *paths;
  options.ExpectedUID = static_cast<uint32_t>(::getuid());
  options.LogWriter = [](std::string_view) {};
  pellmorbus::MessageServices services;
  auto manager = pellmorbus::InstallSessionManager(options.Hooks, *paths, services);
  pellmorbus::InstallMessageHooks(options.Hooks, services);
  auto daemon = pellmorbus::StartDaemon(base::Background(), std::move(options));
  if (!daemon) return state.SkipWithError(daemon.error().Message().c_str());
  pellmorbus::Store& store = (*daemon)->store();

  pellmorbus::SessionRecord record;
  record.SessionID = kSession;
  record.Generation = kGeneration;
  record.Profile = beta.handle;
  record.BotName = "beta";
  // Built from the same session id and generation as the record, so the claims made below and the
  // release name the same session.
  const std::string holder = pellmorbus::sessionClaimHolder(kSession, kGeneration);
  size_t released = 0;
  for (auto _ : state) {
    // Seeding stays off the clock. Nothing here deletes earlier rounds' messages, so the fifth
    // round releases its 1,000 in a store that has taken 5,000 inserts.
    state.PauseTiming();
    for (int i = 0; i < kClaims; ++i) {
      pellmorbus::LocalMessageInput in;
      in.from_profile = alpha.handle;
      in.recipients = {{beta.handle, "beta", "", ""}};
      in.body_content = "message " + std::to_string(i);
      auto sent = store.InsertLocalMessages(base::Background(), in);
      if (!sent) return state.SkipWithError(sent.error().Message().c_str());
      pellmorbus::ClaimRequest c;
      c.profile = beta.handle;
      // Claiming by id takes this round's message, not one that an earlier round put back in the
      // queue.
      c.message_id = sent->messages[0].id;
      c.claim_holder = holder;
      if (auto claimed = store.ClaimMessage(base::Background(), c); !claimed) {
        return state.SkipWithError(claimed.error().Message().c_str());
      }
    }
    state.ResumeTiming();
    // Locked after the clock resumes, so any wait for the mutex counts in the figure; it is held
    // until the iteration ends.
    std::lock_guard session((*daemon)->sessionMu());
    auto ids = manager->releaseSessionClaimsLocked("stale_session_reconciliation", record);
    if (!ids) return state.SkipWithError(ids.error().Message.c_str());
    released = ids->size();
  }
  // The last round's count, not a sum: 1,000 when every claim came back, not 5,000.
  state.counters["released"] = static_cast<double>(released);
  (void)(*daemon)->Close();
}
BENCHMARK(BM_ReleaseSessionClaims1000Local)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
