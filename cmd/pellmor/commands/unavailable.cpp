// Entries of command groups whose subsystems are not in this build yet. Each
// fails with one clear line; none of them pretends to succeed.
#include "cmd/pellmor/commands/commands.h"

namespace pellmor::cmd {

base::Error NotAvailableYet(std::string_view command) {
  return base::Errorf("pellmor %s is not available in this build yet", command);
}

}  // namespace pellmor::cmd
