// Lease + ack round trips of the HTTP notification client against the fake
// service on loopback, with connections reused and with one connection per
// request.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "internal/pellmorbus/notify/client.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_notify.h"

namespace {

using namespace std::chrono_literals;

// Starts its own fake service with one agent and a client for it, then has each iteration queue
// one notification, lease it and acknowledge it by the claim id the lease returned. The queueing
// falls inside the timed loop too.
void leaseAck(benchmark::State& state, bool reuse) {
  auto svc = pellmorbus::testing::FakeService::Start();
  if (!svc) {
    state.SkipWithError(svc.error().Message().c_str());
    return;
  }
  auto& n = (*svc)->Notifications();
  n.AddAgent("acme.alpha", "agt_1", "as_benchsecret");
  pellmorbus::AgentProfile profile{.Handle = "acme.alpha", .AgentSecret = "as_benchsecret",
                                   .BaseURL = (*svc)->BaseURL()};
  pellmorbus::NotificationTransport transport;
  // The two benchmarks differ only here: without a cache set, Connections keeps its default.
  if (reuse) transport.Connections = std::make_shared<base::HTTPConnectionCache>();
  auto client = pellmorbus::NewVersionedHTTPNotificationClient("bench", &transport);
  base::Context ctx;
  uint64_t i = 0;
  for (auto _ : state) {
    // Counted up before use, so the third iteration queues ntf_3 and sends operation ids ending in
    // 3; no id repeats within a run.
    ++i;
    n.Queue("acme.alpha", fmt::format(R"({{"id":"ntf_{}","type":"mention"}})", i));
    auto lease = client->LeaseNotification(ctx, profile, 60s, "bench", fmt::format("op_lease{:020}", i), {});
    // A call can succeed and still carry no lease, so both levels are checked before ClaimID is
    // read below.
    if (!lease || !lease->has_value()) {
      state.SkipWithError("lease failed");
      break;
    }
    auto ack = client->AckNotification(ctx, profile, (*lease)->ClaimID, fmt::format("op_ack{:022}", i));
    if (!ack) {
      state.SkipWithError("ack failed");
      break;
    }
  }
  // A lease and its ack count as one item and one round trip.
  state.SetItemsProcessed(state.iterations());
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}

void BM_LeaseAckReusedConnections(benchmark::State& state) { leaseAck(state, true); }
void BM_LeaseAckNewConnectionEach(benchmark::State& state) { leaseAck(state, false); }
BENCHMARK(BM_LeaseAckReusedConnections)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LeaseAckNewConnectionEach)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
