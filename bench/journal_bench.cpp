// The durable claim-operation journal on a real home: one settlement's
// journal steps (begin, attempt, complete) per iteration, and the lookup of
// a done activity completion by message, which reads done records until the
// first match, with 10,000 done records of other messages before and after
// pruning.
//
//   build/bench/journal_bench
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/notify/journal.h"

namespace {

using namespace std::chrono_literals;
using pellmorbus::CloudNotificationClaimOperationStart;
using pellmorbus::FileClaimOperationJournal;

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/pellmor-journal-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    pellmorbus::Principal p;
    p.Home = dir_ + "/home";
    auto paths = pellmorbus::ResolvePathsForPrincipal(p);
    if (!paths || pellmorbus::EnsureBaseDirs(*paths)) std::abort();
    paths_ = *paths;
  }
  ~TempHome() { std::filesystem::remove_all(dir_); }
  const pellmorbus::Paths& paths() const { return paths_; }

 private:
  std::string dir_;
  pellmorbus::Paths paths_;
};

CloudNotificationClaimOperationStart ack(int n, base::TimePoint now) {
  CloudNotificationClaimOperationStart s;
  s.Operation = "ack";
  s.Profile = "acme.alpha";
  char id[64];
  std::snprintf(id, sizeof id, "msg_benchbenchbenchbench%06d", n);
  s.LocalMessageID = id;
  s.ClaimID = "clm_" + std::to_string(n);
  s.NotificationID = "ntf_" + std::to_string(n);
  s.ClaimHolder = "owner:acme.alpha";
  s.HandlingOutcome = "no_response";
  s.Now = now;
  return s;
}

void BM_JournalBeginAttemptComplete(benchmark::State& state) {
  TempHome home;
  FileClaimOperationJournal journal(home.paths());
  const base::TimePoint now = base::Now();
  int n = 0;
  for (auto _ : state) {
    auto begun = journal.BeginCloudNotificationClaimOperation(ack(n++, now));
    if (!begun || journal.RecordCloudNotificationClaimOperationAttempt(now, begun->Entry) ||
        journal.CompleteCloudNotificationClaimOperation(now, begun->Entry)) {
      state.SkipWithError("journal step failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalBeginAttemptComplete)->Unit(benchmark::kMicrosecond);

// arg 0: the lookup among 10,000 old done records; arg 1: after pruning them.
void BM_JournalDoneLookup(benchmark::State& state) {
  TempHome home;
  FileClaimOperationJournal journal(home.paths());
  const base::TimePoint old = base::Now() - pellmorbus::kDoneCloudOperationRetention - 1h;
  for (int i = 0; i < 10000; ++i) {
    auto begun = journal.BeginCloudNotificationClaimOperation(ack(i, old));
    if (!begun || journal.CompleteCloudNotificationClaimOperation(old, begun->Entry)) std::abort();
  }
  // The record looked up is a recent one, last in op-id order at worst.
  auto mine = journal.BeginCloudNotificationClaimOperation(ack(20000, base::Now()));
  if (!mine || journal.CompleteCloudNotificationClaimOperation(base::Now(), mine->Entry)) std::abort();
  if (state.range(0) == 1) {
    auto pruned = pellmorbus::PruneDoneCloudOperations(home.paths(), base::Now());
    if (!pruned || pruned->claim != 10000) std::abort();
  }
  const pellmorbus::CloudNotificationActivityCompleteKey key{"acme.alpha", mine->Entry.LocalMessageID, "clm_20000",
                                                             "ntf_20000", "owner:acme.alpha"};
  for (auto _ : state) {
    auto found = journal.FindDoneCloudNotificationActivityComplete(key);
    if (!found || !*found) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
  state.SetLabel(state.range(0) == 1 ? "after pruning" : "10,000 done records");
}
BENCHMARK(BM_JournalDoneLookup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
