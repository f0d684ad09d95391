// The native Codex listen tables: bindings of profiles to Codex threads and
// the Codex homes they use.
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus {

base::Result<std::vector<std::string>> Store::ListCodexListenHomes(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  BASE_ASSIGN_OR_RETURN(base::sqlite::Statement st,
                        state_->db.Query("SELECT codex_home FROM codex_listen_homes ORDER BY codex_home"));
  std::vector<std::string> out;
  for (;;) {
    BASE_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(st.Text(0));
  }
  return out;
}

}  // namespace pellmorbus
