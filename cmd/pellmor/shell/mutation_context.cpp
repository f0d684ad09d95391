#include "cmd/pellmor/shell/mutation_context.h"

namespace pellmor::cmd {

// No command of this build mutates state yet; the audit arrives with the
// first mutating command group.
base::Error WriteCommandMutationContext(const Args&, const Principal&) { return {}; }

}  // namespace pellmor::cmd
