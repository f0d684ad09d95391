// Local identifiers of the store's rows.
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus::detail {

base::Result<std::string> NewLocalID(std::string_view kind) { return GenerateLocalID(kind, 0); }

}  // namespace pellmorbus::detail
