// The runtime-slot dispatch and the version gate on the way into a command,
// in process, as a release build runs them (the program's version replaced):
// no slot; a ready slot whose fingerprint matches (no hashing); a ready slot
// after its binary was touched (one hash of a 64 MiB binary per dispatch).
// The gate's cache is fresh, so no request is made. The re-exec is replaced
// by a no-op, so the figure is everything before the process image changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/bench_temp_dir.h"
#include "cmd/pellmor/runtime_slot/version_gate.h"
#include "cmd/pellmor/runtime_slot/dispatch.h"
#include "cmd/pellmor/seams.h"
#include "internal/base/base_seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/service/version_policy.h"
#include "internal/pellmorsupervisor/runtime.h"

namespace pellmor::cmd {
namespace {

enum class SlotCase { kNone, kReady, kTouched };

void writeBenchFile(const std::string& path, size_t size) {
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  std::string chunk(1 << 20, 'p');
  for (size_t done = 0; done < size; done += chunk.size()) (void)base::WriteAll(fd->get(), chunk);
}

void BM_SlotDispatchAndGate(benchmark::State& state) {
  const auto which = static_cast<SlotCase>(state.range(0));
  bench::TempDir dir("pellmor-slot-bench");
  ::setenv("HOME", dir.File("").c_str(), 1);
  ::setenv("PELLMOR_IO_HOME", dir.File("home").c_str(), 1);
  ::mkdir(dir.File("home").c_str(), 0700);
  Principal account;
  account.Name = "default";
  account.Origin = "https://pellmor.example";
  account.Home = dir.File("home");
  auto restore = pellmorbus::SetPrincipalSnapshot(account);
  base::ScopedOverride version(runtimeSlotProgramVersion, [] { return std::string("1.2.0"); });
  base::ScopedOverride self(pellmorbus::SelfExecutablePath, [&] { return base::Result<std::string>(dir.File("launcher")); });
  base::ScopedOverride reexec(runtimeSlotReexec, [](const std::string&, const std::vector<std::string>&,
                                                    const std::vector<std::string>&) { return base::Error(); });
  writeBenchFile(dir.File("launcher"), 1 << 20);
  pellmorbus::writeVersionCheckCache(account.Home, base::Now(), "https://pellmor.example", "1.0.0", "1.2.0");
  std::string bin;
  if (which != SlotCase::kNone) {
    (void)ensureRuntimeSlotRoot(account.Home);
    writeBenchFile(dir.File("candidate"), 64 << 20);
    bin = *pellmorsupervisor::InstallLocalRuntimeAtRoot(runtimeSlotRoot(account.Home), "1.3.0", dir.File("candidate"));
    auto p = runtimeSlotPointerForBinary(bin, "1.3.0", *hashRuntimeSlotBinary(bin), "@pellmor-io/cli@1.3.0", nullptr);
    (void)writeRuntimeSlotPointer(account.Home, *p);
  }
  std::vector<std::string> args = {"messages", "list"};
  time_t touched = 1'000'000;
  for (auto _ : state) {
    if (which == SlotCase::kTouched) {
      state.PauseTiming();
      struct timespec times[2] = {{0, UTIME_OMIT}, {++touched, 0}};
      ::utimensat(AT_FDCWD, bin.c_str(), times, 0);
      state.ResumeTiming();
    }
    auto completion = MaybeDispatchRuntimeSlot(account, args);
    benchmark::DoNotOptimize(completion);
    benchmark::DoNotOptimize(EnforceCLIVersion(args));
  }
  restore();
}
BENCHMARK(BM_SlotDispatchAndGate)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"case"});

}  // namespace
}  // namespace pellmor::cmd
