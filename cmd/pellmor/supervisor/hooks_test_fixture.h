// Installs the supervisor's hooks for one test and puts the previous
// functions back afterwards, so tests of the same binary that expect the
// inert defaults are not affected.
#pragma once

#include <tuple>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/sync.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/supervisor/bus_install.h"
#include "cmd/pellmor/supervisor/install.h"
#include "internal/pellmorbus/service/service_seams.h"

namespace pellmor::cmd::testing {

template <class Fn>
class SavedSeam {
 public:
  explicit SavedSeam(base::Seam<Fn>& seam) : seam_(seam) {
    saved_ = seam_.Swap({});
    seam_.Swap(saved_);
  }
  ~SavedSeam() { seam_.Swap(saved_); }
  SavedSeam(const SavedSeam&) = delete;
  SavedSeam& operator=(const SavedSeam&) = delete;

 private:
  base::Seam<Fn>& seam_;
  typename base::Seam<Fn>::Func saved_;
};

template <class Fn>
SavedSeam(base::Seam<Fn>&) -> SavedSeam<Fn>;

class ScopedSupervisorHooks {
 public:
  ScopedSupervisorHooks() {
    InstallSupervisedServiceHooks();
    InstallBusInstallHooks();
  }

 private:
  SavedSeam<base::Result<bool>(std::string_view, std::string_view, bool, nlohmann::json&)> owned_{
      ownedSupervisedHomeOperation};
  SavedSeam<base::Error(const base::Context&, std::string_view)> legacy_{removeLegacyHomeService};
  SavedSeam<base::Error(const base::Context&)> cleanup_{cleanupSupervisorIfUnused};
  SavedSeam<pellmorbus::InstalledServiceValue(const pellmorbus::ServiceDefinitionExtractor&,
                                              const pellmorbus::ServiceDefinitionExtractor&, const Paths&)>
      pins_{pellmorbus::installedServiceBinaryConfig};
  SavedSeam<base::Result<std::string>(std::string_view, std::string_view, std::string_view, bool, bool, bool)>
      healthInstall_{pellmorbus::busInstall};
  SavedSeam<base::Error(const Args&)> command_{RunBusInstallCommand};
  SavedSeam<bool(const Paths&)> background_{syncBackgroundExecutionClearlyAbsent};
};

}  // namespace pellmor::cmd::testing
