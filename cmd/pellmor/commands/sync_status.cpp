// `pellmor sync status` and `pellmor sync doctor`: read-only reports.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/sync.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/publication.h"
#include "internal/pellmorsync/live/broker_helpers.h"

namespace pellmor::cmd {

using json = nlohmann::json;
namespace fp = base::filepath;

namespace {

// Names, paths and reasons in these lines came from the service (document
// paths, account ids, scope labels) or from files: shown visibly.
void syncStatusLine(std::string_view text) {
  WriteVisible(stdout, text);
  std::fputc('\n', stdout);
}

// Gives the callers a word to join to their label. A bool added straight to a string literal would
// move the pointer instead: "enabled: " plus true would print "nabled: ".
std::string syncStatusBool(bool b) { return b ? "true" : "false"; }

// Fills the empty parts of the text report's mismatch line, where all four values have a fixed
// place. The JSON report leaves an empty part out instead.
std::string syncStatusUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }

// The --profile form of the status command. It resolves the profile to its binding, derives the
// agent's own paths from the binding's origin and principal id, and reads the sync status there.
// The binding describes who syncs and where, the status how far it got, and both go into one
// report. The empty error at the end means success.
base::Error syncStatusOfAgent(const std::string& home, const std::string& profile, bool asJSON) {
  BASE_ASSIGN_OR_RETURN(pellmorsync::AgentSyncSelection sel, pellmorsync::resolveAgentSyncBinding(home, profile, false));
  const pellmorsync::PrincipalBinding& b = sel.Binding;
  BASE_ASSIGN_OR_RETURN(Paths agent, pellmorsync::AgentBindingPaths(b.Origin, b.PrincipalID, sel.Paths));
  // Read with the agent's home, not the one given by --home, so the counts below belong to this
  // binding. The set-aside record next to it is looked up with the selection's paths and the
  // binding.
  BASE_ASSIGN_OR_RETURN(pellmorsync::Status st, pellmorsync::ReadStatus(pellmorsync::SyncOptions{.Home = agent.Home}));
  // A generation journal that did not load and was set aside by a pass.
  BASE_ASSIGN_OR_RETURN(std::optional<pellmorsync::detail::agentGenerationSetAside> aside,
                        pellmorsync::detail::readAgentGenerationSetAside(sel.Paths, b));
  // The status arrives as JSON text and is parsed again, so that it nests as an object under
  // "status". Put in unparsed it would become one escaped string.
  if (asJSON) {
    BASE_ASSIGN_OR_RETURN(json status, base::ParseJSON(pellmorsync::StatusJSON(st)));
    json out{{"profile", b.Profile},
             {"principalId", b.PrincipalID},
             {"principalKind", b.Kind},
             {"root", b.Root},
             {"origin", b.Origin},
             {"credentialKind", b.CredentialKind},
             {"configGeneration", b.ConfigGeneration},
             {"enabled", b.Enabled},
             {"status", status}};
    // The key is there only when a journal was set aside, so a reader has to test for its presence
    // and not for null.
    if (aside) {
      out["setAsideGeneration"] = json{
          {"journal", aside->Journal}, {"stage", aside->Stage}, {"reason", aside->Reason}, {"at", aside->At}};
    }
    return PrintJSON(out);
  }
  syncStatusLine("profile: " + b.Profile);
  syncStatusLine(base::Sprintf("principal: %s (%s)", b.PrincipalID, b.Kind));
  syncStatusLine("root: " + b.Root);
  syncStatusLine("origin: " + b.Origin);
  syncStatusLine("credentialKind: " + b.CredentialKind);
  syncStatusLine(base::Sprintf("configGeneration: %d", b.ConfigGeneration));
  syncStatusLine("enabled: " + syncStatusBool(b.Enabled));
  syncStatusLine("configured: " + syncStatusBool(st.Configured));
  syncStatusLine(base::Sprintf("documents: %d", st.Documents));
  syncStatusLine(base::Sprintf("conflicts: %d", st.Conflicts));
  // A home without a recorded sync has no such line, so a script can't count on finding it.
  if (!st.LastSyncAt.empty()) syncStatusLine("lastSyncAt: " + st.LastSyncAt);
  if (aside) {
    std::string line = base::Sprintf("setAsideGeneration: %s", aside->Journal);
    // The stage may be empty: journal J with stage S prints "J (stage S)", without one just "J".
    if (!aside->Stage.empty()) line += base::Sprintf(" (stage %s)", aside->Stage);
    syncStatusLine(line);
    syncStatusLine(base::Sprintf("setAsideReason: %s (at %s)", aside->Reason, aside->At));
  }
  return base::Error();
}

}  // namespace

// Compares the origin and account saved in sync/config.json with those the home now selects. There
// are three outcomes: an error when the saved identity can't be read or parsed, an empty optional
// when nothing is saved or no difference can be shown, and a filled one when the origin, the
// account or both differ.
base::Result<std::optional<syncStatusIdentityMismatch>> readSyncStatusIdentityMismatch(std::string_view homeValue) {
  BASE_ASSIGN_OR_RETURN(Paths paths, home::ResolvePaths(homeValue));
  auto read = pellmorsync::detail::readRegularFileNoFollow(fp::Join(paths.Home, "sync", "config.json"));
  if (!read) {
    // No saved config means there is nothing to compare. Other read failures go back as errors,
    // since treating them as a match would hide that the check didn't happen.
    if (base::Is(read.error(), base::ErrNotExist)) return std::optional<syncStatusIdentityMismatch>{};
    return std::unexpected(read.error());
  }
  BASE_ASSIGN_OR_RETURN(json saved, base::ParseJSON(read->data));
  std::string savedURL, savedHuman;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(saved, "base_url", savedURL));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(saved, "human_id", savedHuman));
  // Both origins go through the same normalisation before they are compared, so the test below
  // sets like against like.
  BASE_ASSIGN_OR_RETURN(std::string savedOrigin, home::NormalizeOrigin(savedURL));
  BASE_ASSIGN_OR_RETURN(std::string selectedOrigin, home::NormalizeOrigin(paths.Principal.Origin));
  // The account id is preferred. The account field stands in only when it looks like an id itself:
  // with an empty id and the account "AG_Alice", the selected id becomes "AG_Alice" and matches a
  // saved "ag_alice", since case is ignored here and in the comparison below. An account of
  // another form leaves the id empty, which turns the account check off.
  std::string selectedID(base::TrimSpace(paths.Principal.AccountID));
  const std::string selectedAccount(base::TrimSpace(paths.Principal.Account));
  if (selectedID.empty() && base::ToLowerASCII(selectedAccount).starts_with("ag_")) selectedID = selectedAccount;
  const std::string savedAccount(base::TrimSpace(savedHuman));
  // A value missing on either side proves no difference, so it counts as a match. Without these
  // tests a home that has not selected an account yet would be reported as a mismatch.
  const bool origins = !savedOrigin.empty() && !selectedOrigin.empty() && savedOrigin != selectedOrigin;
  const bool accounts = !savedAccount.empty() && !selectedID.empty() &&
                        base::ToLowerASCII(savedAccount) != base::ToLowerASCII(selectedID);
  if (!origins && !accounts) return std::optional<syncStatusIdentityMismatch>{};
  // All four values are filled in even when just one pair differs, so the report can show both
  // sides whole. The selected account is the account field, not the id that was compared, so it
  // may be empty although the accounts differ.
  return syncStatusIdentityMismatch{.SelectedOrigin = selectedOrigin,
                                    .SelectedAccount = selectedAccount,
                                    .SavedOrigin = savedOrigin,
                                    .SavedAccount = savedAccount};
}

// Hands over to the agent report when a profile is given. Otherwise it reads the status and the
// identity check first and prints afterwards, so a failure in either leaves no half-written
// report. A mismatch is only reported: the command still succeeds.
base::Error runSyncStatus(const Args& args) {
  base::FlagSet fs("pellmor sync status");
  std::string* homeFlag = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "registered agent profile handle");
  bool* asJSON = fs.Bool("json", false, "print JSON");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Error::New("sync status does not accept positional arguments");
  // A profile of nothing but spaces counts as not given and yields the report for the home itself.
  if (!base::TrimSpace(*profile).empty()) return syncStatusOfAgent(*homeFlag, *profile, *asJSON);

  BASE_ASSIGN_OR_RETURN(pellmorsync::Status st, pellmorsync::ReadStatus(pellmorsync::SyncOptions{.Home = *homeFlag}));
  auto mismatch = readSyncStatusIdentityMismatch(*homeFlag);
  // The prefix tells this failure from one of the status read above, and %w keeps the cause so
  // that callers can still test for it.
  if (!mismatch) return base::Errorf("read saved sync identity: %w", mismatch.error());
  if (*asJSON) {
    // The ordered type keeps the keys as StatusJSON wrote them and puts identityMismatch last.
    // Plain json would sort them by name.
    BASE_ASSIGN_OR_RETURN(nlohmann::ordered_json out, base::ParseOrderedJSON(pellmorsync::StatusJSON(st)));
    if (*mismatch) {
      nlohmann::ordered_json m = nlohmann::ordered_json::object();
      // Empty parts are left out one by one, so identityMismatch can hold fewer than four keys.
      if (!(*mismatch)->SelectedOrigin.empty()) m["selectedOrigin"] = (*mismatch)->SelectedOrigin;
      if (!(*mismatch)->SelectedAccount.empty()) m["selectedAccount"] = (*mismatch)->SelectedAccount;
      if (!(*mismatch)->SavedOrigin.empty()) m["savedOrigin"] = (*mismatch)->SavedOrigin;
      if (!(*mismatch)->SavedAccount.empty()) m["savedAccount"] = (*mismatch)->SavedAccount;
      out["identityMismatch"] = std::move(m);
    }
    return PrintJSON(out);
  }
  // Tested after the JSON branch, so a script gets the full status object for an unconfigured home
  // while a person gets the next step. Both count as success.
  if (!st.Configured) {
    syncStatusLine("Library sync is not configured.");
    syncStatusLine("Run " + syncCommandFor(*homeFlag, "sync login") +
                   ". If this computer is already paired to the same Pellmor origin, sync is provisioned over that "
                   "pairing with no second browser approval; otherwise follow the browser approval link it prints.");
    return base::Error();
  }
  syncStatusLine("root: " + st.Root);
  syncStatusLine("base_url: " + st.BaseURL);
  syncStatusLine("scope: " + st.ScopeLabel);
  syncStatusLine(base::Sprintf("flavor: frontmatter=%s links=%s", st.FrontmatterFlavor, st.LinksFlavor));
  syncStatusLine("backgroundSync: " + syncStatusBool(st.BackgroundSync));
  syncStatusLine("manualOnly: " + syncStatusBool(st.ManualOnly));
  syncStatusLine("writeScope: " + syncStatusBool(st.WriteScope));
  syncStatusLine("pushEnabled: " + syncStatusBool(st.PushEnabled));
  syncStatusLine("pushEligible: " + syncStatusBool(st.PushEligible));
  syncStatusLine(base::Sprintf("documents: %d", st.Documents));
  syncStatusLine(base::Sprintf("conflicts: %d", st.Conflicts));
  // The two error lines appear only when there is something to tell, and neither changes the exit
  // code.
  if (!st.StateError.empty()) syncStatusLine("stateError: " + st.StateError);
  if (!st.RootMarkerError.empty()) syncStatusLine("rootMarkerError: " + st.RootMarkerError);
  if (*mismatch) {
    syncStatusLine(base::Sprintf("identityMismatch: selected origin=%s account=%s; saved origin=%s account=%s",
                                 syncStatusUnknown((*mismatch)->SelectedOrigin),
                                 syncStatusUnknown((*mismatch)->SelectedAccount),
                                 syncStatusUnknown((*mismatch)->SavedOrigin),
                                 syncStatusUnknown((*mismatch)->SavedAccount)));
  }
  if (!st.LastSyncAt.empty()) syncStatusLine("lastSyncAt: " + st.LastSyncAt);
  for (const auto& u : st.Unsupported) syncStatusLine("unsupported: " + u);
  // The count goes ahead of the entries. With nothing skipped there is no line at all, not one
  // with 0.
  if (!st.Skipped.empty()) syncStatusLine(base::Sprintf("skippedDocuments: %d", st.Skipped.size()));
  for (const auto& s : st.Skipped) syncStatusLine("skipped: " + s);
  return base::Error();
}

// Reports a failed status read as part of its output instead of returning it, so the command still
// gives a report on a home whose sync state can't be read.
base::Error runSyncDoctor(const Args& args) {
  base::FlagSet fs("pellmor sync doctor");
  std::string* homeFlag = fs.String("home", "", "Pellmor home directory");
  bool* asJSON = fs.Bool("json", false, "print JSON");
  // Kept so that old calls still parse. It changes only the message: with it the user is pointed
  // to `sync once`, and fix_applied stays false either way.
  bool* fix = fs.Bool("fix", false, "deprecated; no automatic repair is available");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  auto st = pellmorsync::ReadStatus(pellmorsync::SyncOptions{.Home = *homeFlag});
  // After a failed read the report goes on with a default status. The values below then say
  // nothing about the home, and status_error has to be looked at first.
  pellmorsync::Status s = st ? *st : pellmorsync::Status{};
  const std::string statusError = st ? "" : st.error().Message();
  if (*asJSON) {
    // "ok" tells only whether the status could be read. A home with 3 conflicts is still ok: true.
    return PrintJSON(json{{"ok", static_cast<bool>(st)},
                          {"fuse_required", false},
                          {"legacy_mount", false},
                          {"fix_supported", false},
                          {"fix_requested", *fix},
                          {"fix_applied", false},
                          {"fix_message", *fix ? "No automatic repair is currently available; run " +
                                                     syncCommandFor(*homeFlag, "sync once") +
                                                     " to reconcile projections."
                                               : std::string()},
                          {"backgroundSync", s.BackgroundSync},
                          {"manualOnly", s.ManualOnly},
                          {"daemonIntegration", s.BackgroundSync},
                          {"configured", s.Configured},
                          {"documents", s.Documents},
                          {"conflicts", s.Conflicts},
                          {"status_error", statusError}});
  }
  // Fixed text about what sync needs, printed whatever the status read gave. A failed read shows
  // in the status_error line at the end.
  syncStatusLine("ok: library sync does not require FUSE, macFUSE, libfuse, Node, npm, or tsx.");
  syncStatusLine("configured: " + syncStatusBool(s.Configured));
  syncStatusLine("backgroundSync: " + syncStatusBool(s.BackgroundSync));
  syncStatusLine("manualOnly: " + syncStatusBool(s.ManualOnly));
  syncStatusLine(base::Sprintf("documents: %d", s.Documents));
  syncStatusLine(base::Sprintf("conflicts: %d", s.Conflicts));
  if (*fix) {
    syncStatusLine("repair: no automatic repair is currently available; run " + syncCommandFor(*homeFlag, "sync once") +
                   " to reconcile projections.");
  }
  if (!statusError.empty()) syncStatusLine("status_error: " + statusError);
  return base::Error();
}

}  // namespace pellmor::cmd
