#include "internal/pellmorsync/engine/recovery_crypto.h"

namespace pellmorsync::detail {

namespace {
base::Error noPrincipalBinding() { return base::Error::New("encrypted recovery requires a principal binding"); }
}  // namespace

agentRecoveryHostInfo agentRecoveryHost(const pellmorbus::Paths&) { return {}; }

base::Error reconcileAgentRecoveryStoreOnOpen(const base::Context&, syncState&, const pellmorbus::Paths&) {
  return base::Error();
}

base::Error checkHumanRetiredGuardAdmission(int64_t, int64_t, const pellmorbus::Paths&) { return base::Error(); }

base::Error preserveEncryptedRecovery(const base::Context&, syncState&, std::string_view, std::string_view,
                                      std::string_view, std::string_view, std::string_view, std::string_view,
                                      const pellmorbus::Paths&, base::TimePoint) {
  return noPrincipalBinding();
}

base::Result<std::string> decryptRecoveryEnvelope(std::string_view, std::string_view, const pellmorbus::Paths&) {
  return std::unexpected(noPrincipalBinding());
}

base::Error writeEncryptedAgentDirtyFile(const std::string&, std::string_view, std::string_view,
                                         const pellmorbus::Paths&) {
  return noPrincipalBinding();
}

}  // namespace pellmorsync::detail
