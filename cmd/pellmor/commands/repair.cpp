#include "cmd/pellmor/commands/repair.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/flags.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/session/repair.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmor::cmd {
namespace {

constexpr std::chrono::seconds kRepairSocketTimeout{30};

base::Error printDryRun(bool initialized, const std::vector<pellmorbus::RepairAction>& actions) {
  nlohmann::json actionList = nlohmann::json::array();
  for (const auto& a : actions) actionList.push_back(a);
  return PrintJSON(nlohmann::json{{"actions", actionList}, {"dry_run", true}, {"initialized", initialized}, {"ok", true}});
}

}  // namespace

base::Error RunRepair(const Args& args) {
  base::FlagSet fs("pellmor messages repair");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  bool* dryRun = fs.Bool("dry-run", false, "report repair actions without mutating");
  std::string* messageID = fs.String("message-id", "", "target a single local message id");
  std::string* opID = fs.String("op-id", "", "target a single pending operation id");
  if (base::Error err = fs.Parse(args)) {
    if (base::Is(err, base::ErrHelp)) return NewCliExitError(1, "");
    return err;
  }
  if (fs.NArg() > 0) return base::Errorf("messages repair does not accept positional arguments");
  const auto& pat = pellmorbus::BusPatterns();
  if (!messageID->empty() && !pat.messageIDPattern.FullMatch(*messageID)) return base::Errorf("invalid message_id");
  if (!opID->empty() && !pat.opIDPattern.FullMatch(*opID)) return base::Errorf("invalid op_id");

  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  base::Context bg = base::Background();
  auto store = pellmorbus::OpenExistingStore(bg, paths);
  if (!store) {
    if (!base::Is(store.error(), pellmorbus::ErrStoreNotInitialized)) return store.error();
    if (*dryRun) return printDryRun(false, {});
    return base::Errorf("bus is not initialized");
  }
  if (*dryRun) {
    auto auth = OwnerOnlyAuth("", paths);
    if (!auth) {
      (void)store->Close();
      return auth.error();
    }
    auto actions = pellmorbus::BusRepairDryRunWithFilter(bg, *store, *messageID, *opID, paths);
    base::Error closeErr = store->Close();
    if (!actions) return actions.error();
    BASE_RETURN_IF_ERROR(printDryRun(true, *actions));
    return closeErr;
  }
  BASE_RETURN_IF_ERROR(store->Close());
  BASE_ASSIGN_OR_RETURN(auto auth, OwnerOnlyAuth("", paths));
  nlohmann::json params = {{"dry_run", false}};
  if (!messageID->empty()) params["message_id"] = *messageID;
  if (!opID->empty()) params["op_id"] = *opID;
  return CallSocketResultAndPrint("messages.repair", auth, params,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kRepairSocketTimeout), paths);
}

}  // namespace pellmor::cmd
