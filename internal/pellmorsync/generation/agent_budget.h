// The ledger of one agent generation: the principal's admission
// reservation, charged in advance as the generation grows (the cloned live
// bundle, each projection, the journal, the finalization), bound to the
// filesystem of its destination, kept fresh while long steps run and given
// back at the end. Every change passes the per-generation limits, the
// host-wide admission, the recovery quota and 1 GiB of free space on each
// filesystem involved before it is written.
//
//   BASE_ASSIGN_OR_RETURN(auto budget, beginAgentGenerationBudget(rows, host, binding));
//   BASE_RETURN_IF_ERROR(budget->BeforeFetch());
//   ... fetch ...
//   BASE_RETURN_IF_ERROR(budget->Add(prepared));
//   BASE_RETURN_IF_ERROR(withAgentGenerationReservationKeepAlive(*budget, [&] { return clone(); }));
//   budget->Release();
//
// Lock order: the lease (held for the budget's life), the budget's mutex,
// the host lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/agent_journal.h"

namespace pellmorsync::detail {

inline constexpr int64_t kAgentGenerationMaxBytes = 512LL * 1024 * 1024;
inline constexpr int64_t kAgentGenerationMaxFiles = 10000;
inline constexpr int64_t kAgentGenerationFilesPerRow = 4;
inline constexpr int64_t kAgentGenerationFetchReserve = 40LL * 1024 * 1024;
inline constexpr int64_t kAgentGenerationProjectionOverhead = 64 * 1024;
inline constexpr int64_t kAgentGenerationFinalizationBytes = 1024 * 1024;
inline constexpr int64_t kAgentGenerationFinalizationFiles = 64;
inline constexpr int64_t kAgentGenerationBootstrapBytes = 32LL * 1024 * 1024;
inline constexpr std::chrono::seconds kAgentGenerationStampFresh{30};
inline constexpr std::chrono::seconds kAgentGenerationKeepAliveTick{20};

// The keep-alive's tick (20 s); replaceable for tests.
extern base::Seam<std::chrono::nanoseconds()> agentGenerationKeepAliveTick;
// The files a generation may hold (10,000): the preflight's projection,
// the seal's measure, the clone, and every walk of a generation's trees
// (its stage's documents and state, a retired generation's documents, what
// retention keeps) take their file limit from here, so that a tree the
// bound admits can always be walked. Replaceable for tests, which reach it
// with a smaller tree, and for benches, which raise it.
extern base::Seam<int64_t()> agentGenerationMaxFiles;

struct recoveryStoreUsage {
  int64_t Bytes = 0;
  int64_t Files = 0;
};

class agentGenerationBudget {
 public:
  agentGenerationBudget(const agentGenerationBudget&) = delete;
  agentGenerationBudget& operator=(const agentGenerationBudget&) = delete;
  ~agentGenerationBudget();

  base::Error reserveGrowth(int64_t bytes, int64_t files, int64_t recoveryBytes, int64_t recoveryFiles);
  base::Error consumeGrowth(int64_t bytes, int64_t files, int64_t recoveryBytes, int64_t recoveryFiles);
  base::Error ReserveFinalization(const std::string& stage, bool measure);
  struct growth {
    int64_t Bytes = 0;
    int64_t Files = 0;
  };
  base::Result<growth> ReserveBootstrap(const std::string& stage);
  base::Error Add(const agentPreparedProjection& projection);
  base::Error BeforeFetch();
  base::Error persistAndCheck();

  base::Error BindDestination(const std::string& dir);
  base::Error ValidateDestination();
  base::Error validateDestinationFile(int fd);

  base::Error accountCloneEntry();
  base::Error accountCloneDirectory();
  base::Error accountCloneFile(int64_t size);
  base::Error heartbeatCloneReservation();
  base::Error FinishClone();

  // Starts the 20 s heartbeat task; the returned stop ends it, waits for it
  // and gives its first error.
  std::function<base::Error()> keepAlive();

  // payloadsChanged: as for the journal writer's own save.
  base::Error saveAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding,
                                         const agentGenerationJournal& journal,
                                         const std::vector<size_t>* payloadsChanged = nullptr);

  void CloseLease();
  void Release();

  // For tests and callers that report.
  agentGenerationReservation reservation() const;
  recoveryStoreUsage cloneMax() const;
  recoveryStoreUsage cloned() const;
  int64_t logical() const;
  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<agentGenerationBudget>> beginAgentGenerationBudget(
      int64_t rows, const pellmorbus::Paths& host, const PrincipalBinding& binding);
  friend base::Result<std::unique_ptr<agentGenerationBudget>> loadAgentGenerationCommitBudget(
      const pellmorbus::Paths& host, const PrincipalBinding& binding);
  agentGenerationBudget() = default;
  // The budget of binding's generation with its reservation lease taken,
  // nothing read or reserved yet.
  static base::Result<std::unique_ptr<agentGenerationBudget>> openLeased(const pellmorbus::Paths& host,
                                                                         const PrincipalBinding& binding);

  base::Error persistAndCheckLocked();
  base::Error ensureDestinationFilesystemLocked();
  base::Error checkFreeSpaceLocked(uint64_t ownBytes, uint64_t extra, std::string_view message);
  base::Error countCloneEntry();

  mutable std::mutex mu_;
  syncLock lease_;
  pellmorbus::Paths hostPaths_;
  std::string destinationRoot_;
  std::string path_;
  int64_t logical_ = 0;
  recoveryStoreUsage cloneMax_;
  recoveryStoreUsage cloned_;
  int64_t cloneSeen_ = 0;
  agentGenerationReservation reserved_;
  // What the reservation file holds since this budget last wrote it.
  std::optional<agentGenerationReservation> persisted_;
};

// A pass's budget: rows above 10,000 refused before anything is touched;
// the lease taken; the live bundle measured (its size and files, plus 4
// files a row) and its measure the clone's bound.
base::Result<std::unique_ptr<agentGenerationBudget>> beginAgentGenerationBudget(int64_t rows,
                                                                                const pellmorbus::Paths& host,
                                                                                const PrincipalBinding& binding);
// A commit's budget on the same reservation file, reset to nothing.
base::Result<std::unique_ptr<agentGenerationBudget>> loadAgentGenerationCommitBudget(const pellmorbus::Paths& host,
                                                                                     const PrincipalBinding& binding);

// fn under a keep-alive: fn's error first, then the keep-alive's.
base::Error withAgentGenerationReservationKeepAlive(agentGenerationBudget& budget,
                                                    const std::function<base::Error()>& fn);

}  // namespace pellmorsync::detail
