// The library sync engine against the fake service on loopback, with
// libraries made by PopulateLibrary and a real file system in a temporary
// home: a first full pass, a second pass with nothing changed and a pass
// after every document changed on the service, each at 250 and at 2,000
// documents (a pass whose time per document grows with the library shows it
// between the two: items_per_second is documents per second); and, with
// 3,000 documents, the 2-second local scan over the unchanged library, the
// refresh of one document changed on the service, and the live loop from
// the change event to the updated file for 1 and for 50 changed documents
// (the debounce is skipped: the loop's clock jumps past it at once).
// Counters: requests to the service and files written (new inodes under the
// sync root) per run.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bench/bench_temp_dir.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/refresh.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/live/live_sync.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_sync_live.h"

namespace {

constexpr size_t kDocuments = 3000;
constexpr uint64_t kSeed = 11;
constexpr char kKey[] = "pmls_bench_key";

// One account home configured for library sync against the fake.
struct Home {
  std::unique_ptr<pellmor::bench::TempDir> dir;
  std::string home, root;

  base::Error make(const std::string& baseURL) {
    dir = std::make_unique<pellmor::bench::TempDir>("pellmor-sync-bench");
    ::setenv("HOME", dir->File("user").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir->File("user/.config").c_str(), 1);
    home = dir->File("user/.pellmor-io");
    ::setenv("PELLMOR_IO_HOME", home.c_str(), 1);
    root = dir->File("user/Pellmor Docs");
    std::filesystem::create_directories(dir->File("user"));
    BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePaths(home));
    BASE_RETURN_IF_ERROR(pellmorsync::detail::writeConfig(
        paths, pellmorsync::Config{.Version = 1,
                                   .BaseURL = baseURL,
                                   .Root = root,
                                   .Scope = std::string(pellmorsync::kScopeWriteMyFiles),
                                   .ScopeLabel = "Bench library",
                                   .PushEnabled = true}));
    return pellmorsync::detail::writeCredentials(paths, pellmorsync::Credentials{.Version = 1, .APIKey = kKey});
  }
  pellmorsync::SyncOptions options() const { return pellmorsync::SyncOptions{.Home = home}; }
  // The inodes of the files under the root.
  std::set<uint64_t> inodes() const {
    std::set<uint64_t> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (it->is_regular_file() && ::lstat(it->path().c_str(), &st) == 0) out.insert(st.st_ino);
    }
    return out;
  }
};

size_t newInodes(const std::set<uint64_t>& before, const std::set<uint64_t>& after) {
  size_t n = 0;
  for (uint64_t ino : after) n += !before.contains(ino);
  return n;
}

// The fake service of a library of that many documents; a changing one is
// a library of its own that a bench may change, so the others stay as made.
pellmorbus::testing::FakeService& service(size_t documents = kDocuments, bool changing = false) {
  static std::map<std::pair<size_t, bool>, std::unique_ptr<pellmorbus::testing::FakeService>> services;
  auto& svc = services[{documents, changing}];
  if (!svc) {
    auto s = pellmorbus::testing::FakeService::Start();
    if (!s) std::abort();
    (*s)->Library().AddKey(kKey, "agt_bench", "key_bench", "Bench library");
    (*s)->Library().PopulateLibrary(documents, kSeed);
    svc = std::move(*s);
  }
  return *svc;
}

// A home of that service's library that has had its first pass.
Home& synced(size_t documents = kDocuments, bool changing = false) {
  static std::map<std::pair<size_t, bool>, std::unique_ptr<Home>> homes;
  auto& h = homes[{documents, changing}];
  if (!h) {
    h = std::make_unique<Home>();
    if (h->make(service(documents, changing).BaseURL()) ||
        !pellmorsync::Once(base::Background(), h->options())) {
      std::abort();
    }
  }
  ::setenv("PELLMOR_IO_HOME", h->home.c_str(), 1);
  return *h;
}

std::string slugOf(size_t i) { return "doc-" + std::to_string(kSeed) + "-" + std::to_string(i); }

void report(benchmark::State& state, size_t requests, size_t files) {
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
  state.counters["files_written"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kAvgIterations);
}

// One timed step on h (called and left with the timing paused): the requests
// it sent to the service and the files it wrote (inodes under the root that
// were not there before) are added to the counts; step returns why it failed,
// or "".
template <class Step>
void timedStep(benchmark::State& state, const Home& h, size_t& requests, size_t& files, Step step,
               pellmorbus::testing::FakeService& svc = service()) {
  auto was = h.inodes();
  size_t before = svc.Requests().size();
  state.ResumeTiming();
  const std::string failed = step();
  state.PauseTiming();
  if (!failed.empty()) state.SkipWithError(failed.c_str());
  requests += svc.Requests().size() - before;
  files += newInodes(was, h.inodes());
}

// One pellmorsync::Once of h: why it failed, or "".
std::string syncPass(const Home& h) {
  auto res = pellmorsync::Once(base::Background(), h.options());
  return res ? "" : res.error().Message();
}

void BM_FirstPass(benchmark::State& state) {
  const size_t documents = static_cast<size_t>(state.range(0));
  auto& svc = service(documents);
  size_t requests = 0, files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Home h;
    if (h.make(svc.BaseURL())) std::abort();
    timedStep(state, h, requests, files, [&] { return syncPass(h); }, svc);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  report(state, requests, files);
}
BENCHMARK(BM_FirstPass)->Arg(250)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SecondPassUnchanged(benchmark::State& state) {
  const size_t documents = static_cast<size_t>(state.range(0));
  Home& h = synced(documents);
  size_t requests = 0, files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    timedStep(state, h, requests, files, [&] { return syncPass(h); }, service(documents));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  report(state, requests, files);
}
BENCHMARK(BM_SecondPassUnchanged)->Arg(250)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(2);

// A pass after every document of the library changed on the service: each
// file is rewritten in place (the old one set aside under a guard the pass
// then settles).
void BM_PassAllChanged(benchmark::State& state) {
  const size_t documents = static_cast<size_t>(state.range(0));
  Home& h = synced(documents, true);
  auto& svc = service(documents, true);
  size_t requests = 0, files = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (size_t i = 0; i < documents; ++i) {
      if (!svc.Library().UpdateDocument(slugOf(i), "# Changed\n\nround " + std::to_string(round) + "\n")) std::abort();
    }
    timedStep(state, h, requests, files, [&] { return syncPass(h); }, svc);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  report(state, requests, files);
}
BENCHMARK(BM_PassAllChanged)->Arg(250)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_RecoverDirtyProjectionsUnchanged(benchmark::State& state) {
  Home& h = synced();
  size_t before = service().Requests().size();
  for (auto _ : state) {
    auto res = pellmorsync::RecoverDirtyProjections(base::Background(), h.options());
    if (!res || res->ProjectionRefreshes != 0) state.SkipWithError("the unchanged library needed a refresh");
  }
  report(state, service().Requests().size() - before, 0);
}
BENCHMARK(BM_RecoverDirtyProjectionsUnchanged)->Unit(benchmark::kMillisecond);

void BM_RefreshOneChangedDocument(benchmark::State& state) {
  Home& h = synced();
  const std::string slug = slugOf(0);
  size_t requests = 0, files = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    service().Library().UpdateDocument(slug, "# Changed\n\nrevision " + std::to_string(++n) + "\n");
    timedStep(state, h, requests, files, [&]() -> std::string {
      auto res = pellmorsync::RefreshProjection(base::Background(), h.options(),
                                                pellmorsync::LiveEvent{.Type = "document_projection_changed",
                                                                       .Slug = slug});
      return res && res->Refreshed == 1 ? "" : "the changed document was not refreshed";
    });
    state.ResumeTiming();
  }
  report(state, requests, files);
}
BENCHMARK(BM_RefreshOneChangedDocument)->Unit(benchmark::kMillisecond);

// One live connection of the synced home on a thread of its own, with a
// clock that only jumps when told and a count of the loop's steps.
class LiveRun {
 public:
  LiveRun()
      : now_(pellmorsync::LiveClockNow,
             [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load())); }),
        watch_(pellmorsync::WatchLiveClock,
               [this](std::function<void()> moved) {
                 std::lock_guard lock(mu_);
                 moved_ = std::move(moved);
                 return std::function<void()>([this] {
                   std::lock_guard l(mu_);
                   moved_ = nullptr;
                 });
               }),
        steps_(pellmorsync::detail::LiveLoopStep, [this](std::string_view step) {
          {
            std::lock_guard lock(mu_);
            ++counts_[std::string(step)];
          }
          cv_.notify_all();
        }) {
    auto cc = base::WithCancel(base::Background());
    ctx_ = cc.ctx;
    cancel_ = cc.cancel;
    thread_ = std::thread([this] {
      end_ = pellmorsync::RunLiveSync(ctx_, synced().options());
      {
        std::lock_guard lock(mu_);
        ended_ = true;
      }
      cv_.notify_all();
    });
    waitFor("keepalive", 1);
  }
  ~LiveRun() { stop(); }
  pellmorsync::LiveSyncResult stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return end_.Result;
  }
  int count(const std::string& step) {
    std::lock_guard lock(mu_);
    return counts_[step];
  }
  // False when the call ended first.
  bool waitFor(const std::string& step, int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return counts_[step] >= n || ended_; });
    return counts_[step] >= n;
  }
  void jump(std::chrono::nanoseconds d) {
    ns_ += d.count();
    std::lock_guard lock(mu_);
    if (moved_) moved_();
  }

 private:
  std::atomic<int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> moved_;
  std::map<std::string, int> counts_;
  bool ended_ = false;
  base::ScopedOverride<std::chrono::steady_clock::time_point()> now_;
  base::ScopedOverride<std::function<void()>(std::function<void()>)> watch_;
  base::ScopedOverride<void(std::string_view)> steps_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  pellmorsync::LiveSyncEnd end_;
};

void BM_LiveEventToUpdatedFiles(benchmark::State& state) {
  Home& h = synced();
  const int changed = static_cast<int>(state.range(0));
  LiveRun live;
  auto& events = service().LiveSync();
  size_t requests = 0, files = 0;
  int round = 0, handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int i = 0; i < changed; ++i) {
      service().Library().UpdateDocument(slugOf(i), "# Live\n\nround " + std::to_string(round) + "\n");
    }
    auto was = h.inodes();
    size_t before = service().Requests().size();
    const int flushes = live.count("flush");
    state.ResumeTiming();
    for (int i = 0; i < changed; ++i) events.EmitChange(slugOf(i));
    handled += changed;
    if (!live.waitFor("event:document_projection_changed", handled)) {
      state.SkipWithError("the live connection ended");
      break;
    }
    live.jump(pellmorsync::detail::kLiveDebounce);
    if (!live.waitFor("flush", flushes + 1)) {
      state.SkipWithError("the flush failed");
      break;
    }
    state.PauseTiming();
    requests += service().Requests().size() - before;
    files += newInodes(was, h.inodes());
    state.ResumeTiming();
  }
  pellmorsync::LiveSyncResult res = live.stop();
  if (res.ProjectionRefreshes < static_cast<int64_t>(changed) * round) state.SkipWithError("files were not refreshed");
  report(state, requests, files);
}
BENCHMARK(BM_LiveEventToUpdatedFiles)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
