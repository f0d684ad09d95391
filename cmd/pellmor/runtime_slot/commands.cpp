// `pellmor runtime slot enable|update|status|disable`.
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/runtime.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/runtime_slot/files.h"
#include "cmd/pellmor/runtime_slot/recovery.h"
#include "cmd/pellmor/runtime_slot/update.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/output.h"
#include "internal/base/flags.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/selection.h"

namespace pellmor::cmd {

namespace {

nlohmann::json runtimeSlotOutput(const Principal& account, std::string_view state) {
  return nlohmann::json{{"account", account.Name},
                        {"channel", account.Channel},
                        {"launcher_version", VersionText()},
                        {"pointer_state", state},
                        {"runtime_version", nullptr},
                        {"version_note",
                         "pellmor version reports the launcher; runtime slot status is the runtime source of truth"}};
}

void runtimeSlotPointerFields(nlohmann::json& out, const runtimeSlotPointer& p) {
  out["runtime_version"] = p.Version;
  if (p.UpdatedAt) out["updated_at"] = base::FormatRFC3339Nano(*p.UpdatedAt);
  if (!p.PriorVersion.empty()) out["prior_version"] = p.PriorVersion;
}

// The flags of enable and update: the npm to run.
base::Result<std::string> parseRuntimeSlotUpdateFlags(const Args& args) {
  base::FlagSet fs("pellmor runtime slot");
  std::string* npm = fs.String("npm", "npm", "npm binary path");
  base::Error err = fs.Parse(args);
  if (err && base::Is(err, base::ErrHelp)) return std::unexpected(NewCliExitError(1, ""));
  if (err) return std::unexpected(err);
  if (fs.NArg() > 0) {
    return std::unexpected(base::Error::New("pellmor runtime slot enable/update does not accept positional arguments"));
  }
  return *npm;
}

base::Error runRuntimeSlotUpdateCommand(const Principal& account, const Args& args, bool enable) {
  BASE_ASSIGN_OR_RETURN(std::string npm, parseRuntimeSlotUpdateFlags(args));
  auto [pointer, valid] = readRuntimeSlotPointer(account.Home);
  if (enable == valid) {
    auto paths = pellmorbus::ResolvePathsForPrincipal(account);
    const std::string other = pellmorbus::PellmorCommandFor(paths ? *paths : Paths{.Home = account.Home},
                                                            enable ? "runtime slot update" : "runtime slot enable");
    return base::Errorf("runtime slot is %s; use `%s`", enable ? "already enabled" : "not enabled", other);
  }
  BASE_ASSIGN_OR_RETURN(std::string minimum, runtimeSlotMinimumVersion(account));
  BASE_ASSIGN_OR_RETURN(runtimeSlotPointer next,
                        updateRuntimeSlot(base::Background(), account, minimum, false, base::TrimSpace(npm)));
  nlohmann::json out = runtimeSlotOutput(account, "pending");
  runtimeSlotPointerFields(out, next);
  return PrintJSON(out);
}

base::Error disableRuntimeSlot(const Principal& account) {
  BASE_RETURN_IF_ERROR(ensureRuntimeSlotRoot(account.Home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::AdvisoryFileLock lock,
                        pellmorbus::AcquireAdvisoryFileLock(runtimeSlotLockPath(account.Home), false));
  for (const std::string& path : {runtimeSlotPointerPath(account.Home), runtimeSlotJournalPath(account.Home),
                                  runtimeSlotAttemptsPath(account.Home)}) {
    BASE_RETURN_IF_ERROR(removeRuntimeSlotStateFile(path));
  }
  base::Error err = PrintJSON(runtimeSlotOutput(account, "disabled"));
  (void)lock.Close();
  return err;
}

base::Error printRuntimeSlotStatus(const Principal& account) {
  std::optional<pellmorbus::AdvisoryFileLock> lock;
  if (auto st = base::Lstat(runtimeSlotRoot(account.Home)); st && st->IsDir()) {
    BASE_ASSIGN_OR_RETURN(pellmorbus::AdvisoryFileLock held,
                          pellmorbus::AcquireAdvisoryFileLock(runtimeSlotLockPath(account.Home), false));
    lock = std::move(held);
    auto [p, valid] = readRuntimeSlotPointer(account.Home);
    (void)discardUnpublishedRuntimeSlotJournalLocked(account.Home, p, valid);
  }
  auto [pointer, valid] = readRuntimeSlotPointer(account.Home);
  std::string state = "disabled";
  std::string diagnostic;
  if (valid) {
    auto checked = validateRuntimeSlotPointer(account.Home, pointer, false);
    state = checked ? "ready" : "invalid";
    if (!checked) diagnostic = checked.error().Message();
  }
  auto [journal, journalValid] = readRuntimeSlotJournal(account.Home);
  if (journalValid && valid && runtimeSlotPointerIsJournalTarget(pointer, journal)) state = "pending";
  if (journalValid && journal.Phase == kRuntimeSlotPhaseRolledBack) state = "rolled_back";
  nlohmann::json out = runtimeSlotOutput(account, state);
  if (valid) runtimeSlotPointerFields(out, pointer);
  if (!diagnostic.empty()) out["diagnostic"] = diagnostic;
  base::Error err = PrintJSON(out);
  if (lock) (void)lock->Close();
  return err;
}

bool runtimeSlotHelpFlag(const Args& args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

bool printedRuntimeSlotHelp(const Args& args, base::Error* err) {
  const std::string& sub = args[0];
  Args rest(args.begin() + 1, args.end());
  if ((sub == "enable" || sub == "update") && runtimeSlotHelpFlag(rest)) {
    // Only a real help request stops here ("--npm --help" names an npm).
    auto parsed = parseRuntimeSlotUpdateFlags(rest);
    if (parsed || !base::As<CliExitError>(parsed.error())) return false;
    *err = parsed.error();
    return true;
  }
  if (!IsGroupHelpRequest(args) && !((sub == "status" || sub == "disable") && IsGroupHelpRequest(rest))) return false;
  *err = PrintHelpText(
      "usage: pellmor runtime slot enable|update|status|disable\n"
      "\n"
      "  enable [--npm PATH]    install the current release into this account's runtime slot\n"
      "  update [--npm PATH]    install a newer release into the enabled slot\n"
      "  status                 the slot's state and the account's runtime version\n"
      "  disable                remove the slot; the launcher runs this account's commands again\n"
      "\n"
      "Runs on the stable launcher for the selected account. Output is JSON.");
  return true;
}

}  // namespace

base::Error runRuntimeSlot(const Args& args) {
  if (args.empty()) return base::Error::New("usage: pellmor runtime slot enable|update|status|disable");
  // Help needs no account: the words, or the flags of enable and update.
  if (base::Error err; printedRuntimeSlotHelp(args, &err)) return err;
  auto account = pellmorbus::detail::principalSnapshotValue();
  if (!account || base::TrimSpace(account->Home).empty()) {
    return base::Error::New("runtime slot requires a resolved account");
  }
  const std::string& sub = args[0];
  Args rest(args.begin() + 1, args.end());
  if (sub == "enable" || sub == "update") return runRuntimeSlotUpdateCommand(*account, rest, sub == "enable");
  if (sub == "status") {
    if (!rest.empty()) return base::Error::New("pellmor runtime slot status does not accept arguments");
    return printRuntimeSlotStatus(*account);
  }
  if (sub == "disable") {
    if (!rest.empty()) return base::Error::New("pellmor runtime slot disable does not accept arguments");
    return disableRuntimeSlot(*account);
  }
  return base::Errorf("unknown runtime slot command %q", sub);
}

}  // namespace pellmor::cmd
