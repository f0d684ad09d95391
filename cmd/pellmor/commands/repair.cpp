#include "cmd/pellmor/commands/repair.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/home/set_aside.h"
#include "internal/pellmorbus/messages/cloud_repair.h"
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

// The pending claim operations as the daemon would find them: what the
// journal holds, read without changing it. A file that does not read as a
// record is left where it is and named on standard error, with what the
// daemon does with it; the report goes on as if it were gone.
base::Result<std::vector<pellmorbus::RepairAction>> reportRepair(const base::Context& ctx, pellmorbus::Store& store,
                                                                 const std::string& messageID,
                                                                 const std::string& opID, const Paths& paths) {
  auto journal = std::make_shared<pellmorbus::FileClaimOperationJournal>(
      paths, pellmorbus::UnreadableClaimRecords::kReportOnly);
  std::map<std::string, std::string> unreadable;  // path: why
  journal->ReportUnreadableRecordsTo([&](const pellmorbus::SetAsideFile& f) { unreadable.emplace(f.Path, f.Reason); });
  pellmorbus::CloudClaimRepairRefs refs;
  refs.paths = paths;
  refs.journal = journal;
  refs.metadata = std::make_shared<pellmorbus::FilePrivateCloudMetadataStore>(paths);
  pellmorbus::JournalCloudClaimRepair cloud(std::move(refs));
  auto actions = pellmorbus::BusRepairDryRunWithFilter(ctx, store, messageID, opID, paths, cloud);
  for (const auto& [path, why] : unreadable) {
    std::fprintf(stderr, "%s could not be read (%s): the daemon sets it aside when it reads it and goes on without it\n",
                 base::Quote(path).c_str(), base::Quote(why).c_str());
  }
  return actions;
}

// Names each file that lay aside before the repair (a listing of the
// home's set-aside files), with what to do with it: the repair leaves it
// where it is.
void nameLyingAside(const std::vector<std::string>& before) {
  for (const std::string& path : before) {
    std::fprintf(stderr,
                 "%s was set aside earlier (the daemon could not read %s): look at it for what went wrong, then "
                 "remove it; doctor lists it until then\n",
                 base::Quote(path).c_str(), base::Quote(pellmorbus::PathBeforeSetAside(path)).c_str());
  }
}

// Names each file the daemon set aside since before (a listing of the
// home's set-aside files).
void nameSetAside(const std::vector<std::string>& before, const Paths& paths) {
  auto after = pellmorbus::ListSetAsideFiles(paths);
  if (!after) return;
  for (const std::string& path : *after) {
    if (std::find(before.begin(), before.end(), path) != before.end()) continue;
    std::fprintf(stderr,
                 "the daemon set aside %s, which could not be read: it is now %s; doctor lists it until you remove "
                 "it\n",
                 base::Quote(pellmorbus::PathBeforeSetAside(path)).c_str(), base::Quote(path).c_str());
  }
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
    auto actions = reportRepair(bg, *store, *messageID, *opID, paths);
    base::Error closeErr = store->Close();
    if (!actions) return actions.error();
    BASE_RETURN_IF_ERROR(printDryRun(true, *actions));
    nameLyingAside(pellmorbus::ListSetAsideFiles(paths).value_or(std::vector<std::string>{}));
    return closeErr;
  }
  BASE_RETURN_IF_ERROR(store->Close());
  BASE_ASSIGN_OR_RETURN(auto auth, OwnerOnlyAuth("", paths));
  nlohmann::json params = {{"dry_run", false}};
  if (!messageID->empty()) params["message_id"] = *messageID;
  if (!opID->empty()) params["op_id"] = *opID;
  const std::vector<std::string> before = pellmorbus::ListSetAsideFiles(paths).value_or(std::vector<std::string>{});
  base::Error err = CallSocketResultAndPrint(
      "messages.repair", auth, params, std::chrono::duration_cast<std::chrono::milliseconds>(kRepairSocketTimeout),
      paths);
  nameLyingAside(before);
  nameSetAside(before, paths);
  return err;
}

}  // namespace pellmor::cmd
