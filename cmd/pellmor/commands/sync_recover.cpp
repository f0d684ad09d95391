// `pellmor sync conflicts` and `pellmor sync recover`: the kept local texts
// of the human binding or of one registered agent.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/sync.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/mutation_context.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/recovery_actions.h"
#include "internal/pellmorsync/live/broker_helpers.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

// The sync home of the command (the agent's own with a profile), and the
// selection when there is one.
struct syncRecoverHome {
  std::string Home;
  std::optional<pellmorsync::AgentSyncSelection> Selection;
};

base::Result<syncRecoverHome> syncRecoverHomeOf(const std::string& home, const std::string& profile) {
  if (base::TrimSpace(profile).empty()) return syncRecoverHome{.Home = home};
  BASE_ASSIGN_OR_RETURN(pellmorsync::AgentSyncSelection sel, pellmorsync::resolveAgentSyncBinding(home, profile, false));
  BASE_ASSIGN_OR_RETURN(Paths agent, pellmorsync::AgentBindingPaths(sel.Binding.Origin, sel.Binding.PrincipalID, sel.Paths));
  return syncRecoverHome{.Home = agent.Home, .Selection = std::move(sel)};
}

// The recoveries record absolute paths, so a path typed relative to the
// current directory (inside the mirror, say) names the recovery of that
// path: arg itself when it is an id or path the home knows, else the path
// made absolute when that is known; arg unchanged otherwise, so the lookup
// reports it as given.
std::string syncRecoverTarget(const std::string& home, const std::string& arg) {
  if (base::filepath::IsAbs(arg) || base::TrimSpace(arg).empty()) return arg;
  const pellmorsync::SyncOptions o{.Home = home};
  if (!pellmorsync::CheckRecoveryKnown(base::Background(), o, arg)) return arg;
  auto cwd = base::Getcwd();
  if (!cwd) return arg;
  std::string abs = base::filepath::Join(*cwd, arg);
  if (pellmorsync::CheckRecoveryKnown(base::Background(), o, abs)) return arg;
  return abs;
}

}  // namespace

base::Error runSyncConflicts(const Args& args) {
  base::FlagSet fs("pellmor sync conflicts");
  std::string* homeFlag = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "registered agent profile handle");
  bool* asJSON = fs.Bool("json", false, "print JSON");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  BASE_ASSIGN_OR_RETURN(syncRecoverHome where, syncRecoverHomeOf(*homeFlag, *profile));
  BASE_ASSIGN_OR_RETURN(std::vector<pellmorsync::RecoveryItem> items,
                        pellmorsync::ListRecoveries(base::Background(), pellmorsync::SyncOptions{.Home = where.Home}));
  if (*asJSON) {
    BASE_ASSIGN_OR_RETURN(nlohmann::ordered_json list, base::ParseOrderedJSON(pellmorsync::RecoveryItemsJSON(items)));
    if (list.is_null()) list = nlohmann::ordered_json::array();
    nlohmann::ordered_json out;
    out["conflicts"] = std::move(list);
    return PrintJSON(out);
  }
  std::string text = base::Sprintf("conflicts: %d\n", items.size());
  for (const auto& item : items) text += item.ID + "\t" + item.Reason + "\t" + item.OriginalPath + "\n";
  // The paths are the library's documents.
  WriteVisible(stdout, text);
  return base::Error();
}

base::Error runSyncRecover(const Args& args) {
  base::FlagSet fs("pellmor sync recover");
  std::string* homeFlag = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "registered agent profile handle");
  bool* diff = fs.Bool("diff", false, "print a simple diff against the current projection");
  bool* copy = fs.Bool("copy-next-to-original", false, "copy the recovery artifact next to the original projection");
  bool* discard = fs.Bool("discard", false, "discard the recovery artifact");
  bool* open = fs.Bool("open", false, "print the recovery artifact path");
  bool* yes = fs.Bool("yes", false, "skip the production confirmation for --discard");
  BASE_RETURN_IF_ERROR(fs.ParseInterspersed(args));
  if (fs.Args().size() != 1) return base::Error::New("sync recover requires a recovery id or path");
  if (int(*diff) + int(*copy) + int(*discard) + int(*open) > 1) {
    return base::Error::New("choose only one recover action");
  }
  std::string_view action = *diff      ? pellmorsync::kRecoverDiff
                            : *copy    ? pellmorsync::kRecoverCopyNextToOriginal
                            : *discard ? pellmorsync::kRecoverDiscard
                                       : pellmorsync::kRecoverShow;
  BASE_ASSIGN_OR_RETURN(syncRecoverHome where, syncRecoverHomeOf(*homeFlag, *profile));
  const std::string idOrPath = syncRecoverTarget(where.Home, fs.Args()[0]);
  if (*copy || *discard) {
    // An unknown id is refused before the prompt and the audit line.
    BASE_RETURN_IF_ERROR(
        pellmorsync::CheckRecoveryKnown(base::Background(), pellmorsync::SyncOptions{.Home = where.Home}, idOrPath));
    Principal target;
    if (where.Selection) {
      const auto& b = where.Selection->Binding;
      target.Name = b.Profile;
      target.Origin = b.Origin;
      target.Account = b.PrincipalID;
      target.Home = where.Selection->Paths.Home;
    } else {
      BASE_ASSIGN_OR_RETURN(target, SyncStoredMutationTarget(*homeFlag));
    }
    if (*discard) {
      BASE_ASSIGN_OR_RETURN(bool proceed, ConfirmProductionMutation(stdout, target, *yes, "Discard this sync recovery"));
      if (!proceed) return base::Error();
    }
    WriteMutationContext(target);
  }
  BASE_ASSIGN_OR_RETURN(pellmorsync::RecoverResult r,
                        pellmorsync::Recover(base::Background(), pellmorsync::SyncOptions{.Home = where.Home},
                                             idOrPath, action));
  if (*diff) {
    // Both sides are documents of the library: what they hold is shown, never run by the terminal.
    WriteVisible(stdout, r.Diff);
    return base::Error();
  }
  BASE_ASSIGN_OR_RETURN(nlohmann::ordered_json out, base::ParseOrderedJSON(pellmorsync::RecoverResultJSON(r)));
  return PrintJSON(out);
}

}  // namespace pellmor::cmd
