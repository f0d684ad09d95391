// The set-up of one team bot on this computer, in the order it runs: the
// library sync checked, a device code approved by the owner, the bot
// registered with the home's daemon, the completion reported and the
// registry reconciled with what the service answered, the profiles reloaded
// a second time, and the answer with the start command.
#include "cmd/pellmor/ferlins_setup/setup.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/ferlins_select.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/workers/ferlins_register.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/session/ferlins_orientation.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

// The steps, in the order the flow takes them (each defined below).
base::Result<pellmorsync::Status> setupCheckLibrarySync(const FerlinsSetupRequest& r, FerlinsSetupTelemetry& t);
// Returns only once the owner has approved, so the later steps can rely on the secret, the token
// and the user code being present.
base::Result<FerlinsSetupPollResponse> setupAwaitApproval(const base::Context& ctx, base::HTTPClient& client,
                                                          const FerlinsSetupRequest& r,
                                                          const pellmorsync::Status& status, FerlinsSetupTelemetry& t,
                                                          const FerlinsSetupShow& show);
// Writes the bot's local files and has them loaded. It also replaces the requested names in the
// telemetry with those from the poll, which the following steps read.
base::Result<FerlinsRegisterResult> setupRegister(const base::Context& ctx, base::HTTPClient& client,
                                                  const FerlinsSetupRequest& r, const FerlinsSetupPollResponse& poll,
                                                  FerlinsSetupTelemetry& t, const FerlinsSetupShow& show);
// Returns the service's answer together with the reconciled entry. From here on that entry
// describes the bot, not the one in the registration result.
base::Result<std::pair<json, pellmorbus::BotRegistryEntry>> setupComplete(const base::Context& ctx,
                                                                          base::HTTPClient& client,
                                                                          const FerlinsSetupRequest& r,
                                                                          const FerlinsSetupPollResponse& poll,
                                                                          const FerlinsRegisterResult& reg,
                                                                          FerlinsSetupTelemetry& t);
// Needs both results: the registration for the sync root, the warnings and the daemon's
// orientation, and the entry for the bot's final identity.
base::Result<json> setupReloadAndAnswer(const base::Context& ctx, base::HTTPClient& client,
                                        const FerlinsSetupRequest& r, const FerlinsRegisterResult& reg,
                                        const json& completed, const pellmorbus::BotRegistryEntry& entry,
                                        FerlinsSetupTelemetry& t, const FerlinsSetupShow& show);
// Returns nothing, so trouble with this last report can't turn a finished set-up into a failed
// one.
void setupReportFinished(const base::Context& ctx, base::HTTPClient& client, const pellmorbus::BotRegistryEntry& entry,
                         const FerlinsSetupTelemetry& t);

}  // namespace

// Runs the steps in a fixed order, each needing what the one before it returned, and stops at the
// first error. The telemetry object is shared by reference: the first step stores the base address
// in it, and later steps replace the requested slug and handle with the confirmed ones. A failure
// in a late step doesn't undo the local files written by an earlier one.
base::Result<json> RunFerlinsSetupFlow(const FerlinsSetupRequest& r, FerlinsSetupTelemetry& t,
                                       const FerlinsSetupShow& show) {
  BASE_ASSIGN_OR_RETURN(pellmorsync::Status status, setupCheckLibrarySync(r, t));
  // Everything from the device code on runs within --timeout.
  auto setup = base::WithTimeout(base::Background(), r.timeout);
  // The macros below can return from several places, and the destructor cancels the context on
  // each of those ways out. It holds a reference, so it must be declared after `setup` in order to
  // be destroyed before it.
  struct cancelOnExit {
    base::CancelFunc& fn;
    ~cancelOnExit() { fn(); }
  } cancel{setup.cancel};
  const base::Context& ctx = setup.ctx;
  // One client for all steps under the timeout. The check before them uses its own, with a shorter
  // limit.
  base::HTTPClient client(std::chrono::seconds(30));
  BASE_ASSIGN_OR_RETURN(FerlinsSetupPollResponse poll, setupAwaitApproval(ctx, client, r, status, t, show));
  BASE_ASSIGN_OR_RETURN(FerlinsRegisterResult reg, setupRegister(ctx, client, r, poll, t, show));
  BASE_ASSIGN_OR_RETURN(auto completion, setupComplete(ctx, client, r, poll, reg, t));
  const auto& [completed, entry] = completion;
  BASE_ASSIGN_OR_RETURN(json done, setupReloadAndAnswer(ctx, client, r, reg, completed, entry, t, show));
  // Reached only when the answer has been built, so an "ok" outcome isn't reported for a set-up
  // that failed in the reload.
  setupReportFinished(ctx, client, entry, t);
  return done;
}

// The flag wins over the saved address, and the built-in default is used when both are empty.
// Trailing slashes go after the choice, whichever source it came from, because other code appends
// paths that begin with a slash.
std::string FerlinsSetupBaseURL(std::string_view flag, std::string_view saved) {
  std::string b(!flag.empty() ? flag : saved);
  if (b.empty()) b = pellmorbus::DefaultBaseURL();
  while (b.ends_with('/')) b.pop_back();
  return b;
}

// Accepts the owner either separately or as the front part of the bot name. Without a separate
// owner, "@ana.helper" gives owner "ana" and slug "helper", while plain "helper" is refused
// because no owner can be derived.
base::Result<FerlinsBotSelector> ParseFerlinsBotSelector(std::string_view ownerIn, std::string_view botIn) {
  std::string owner(base::TrimSpace(ownerIn));
  if (owner.starts_with("@")) owner.erase(0, 1);
  std::string bot(base::TrimSpace(botIn));
  if (bot.empty()) return std::unexpected(base::Error::New("--bot is required"));
  std::string slug = bot;
  if (bot.find('.') != std::string::npos && owner.empty()) {
    // The first dot separates the two, so "ana.team.helper" becomes owner "ana" and slug
    // "team.helper".
    size_t dot = bot.find('.');
    owner = bot.substr(0, dot);
    // Needed a second time, because here the owner was cut out of the bot name, whose leading @
    // hasn't been removed yet.
    if (owner.starts_with("@")) owner.erase(0, 1);
    slug = bot.substr(dot + 1);
  }
  slug = std::string(base::TrimSpace(slug));
  // The pattern describes a whole handle with a dot in it, so a made-up second part is added to
  // test the owner alone: "ana" is checked as "ana.placeholder".
  if (!owner.empty() && !pellmorbus::BusPatterns().profileHandlePattern.FullMatch(owner + ".placeholder")) {
    return std::unexpected(base::Error::New("invalid owner handle"));
  }
  // Also catches a bot such as ".helper", where the part before the dot is empty.
  if (owner.empty()) {
    return std::unexpected(
        base::Error::New("owner handle is required; pass --bot <owner.slug> or --owner <handle>"));
  }
  // Outer spaces are already trimmed, so this refuses spaces inside the slug, and slashes of both
  // kinds, which would act as separators in a path. "ana." ends here as well, with an empty slug.
  if (slug.empty() || slug.find_first_of("/\\ \t\r\n") != std::string::npos) {
    return std::unexpected(base::Error::New("invalid bot slug"));
  }
  return FerlinsBotSelector{owner, slug};
}

// Builds the command the user can paste to start the bot. Origin and account are used only as a
// pair; if either is missing, the home directory names the place instead. The values are quoted
// because the text is meant for a shell.
std::string FerlinsSetupRunCommand(std::string_view botName, const Paths& paths) {
  std::string origin(base::TrimSpace(paths.Principal.Origin)), account(base::TrimSpace(paths.Principal.Name));
  std::string out;
  if (!origin.empty() && !account.empty()) {
    out = "pellmor --origin " + base::ShellQuoteWord(origin) + " --account " + base::ShellQuoteWord(account) + " run";
  } else {
    std::string h(base::TrimSpace(paths.Home));
    // With no account pair and no home there is nothing to point the command at, so the result is
    // empty. Callers have to allow for that.
    if (h.empty()) return "";
    out = "pellmor run --home " + base::ShellQuoteWord(h);
  }
  // The bot's name is left off for a default guide slug and added for any other bot.
  if (!IsDefaultGuideSlug(botName)) out += " " + base::ShellQuoteWord(botName);
  return out;
}

namespace {

// Recognises the refusal by its wording, ignoring case. The phrase must match what the daemon
// says: if that text changes, the refusal is no longer recognised and setupHandleReloadFailure
// treats it as a failure that stops the set-up.
bool setupManagedSessionRefusal(std::string_view warning) {
  return base::ToLowerASCII(warning).find("owner-only command is not allowed from a managed session") !=
         std::string::npos;
}

// A blank warning means that the reload worked and gives the empty error, which tests as false.
// The phase is put into the message to tell the first reload from the second.
base::Error setupReloadFailure(std::string_view phase, std::string_view warning) {
  if (base::TrimSpace(warning).empty()) return {};
  return base::Errorf("Ferlins daemon profile reload failed %s: %s", phase, warning);
}

// A reload the daemon refused because this runs in a managed session is a
// warning; any other failed reload stops the set-up.
base::Error setupHandleReloadFailure(const base::Context& ctx, base::HTTPClient& client, std::string_view phase,
                                     std::string_view warning, const FerlinsSetupTelemetry& t) {
  base::Error err = setupReloadFailure(phase, warning);
  if (!err) return {};
  // A real failure goes back to the caller. Only the managed-session refusal passes on to the
  // telemetry line, and the set-up then continues without that reload.
  if (!setupManagedSessionRefusal(warning)) return err;
  EmitFerlinsSetupWarningTelemetry(ctx, &client, "daemon_reload_managed_session", err.Message(), t);
  return {};
}

// Reads the telemetry object at the moment of the call. Events sent before registration therefore
// carry the requested slug, and later ones the slug from the service.
json setupEventData(const FerlinsSetupTelemetry& t) {
  return json{{"cli_version", VersionText()}, {"setup_attempt_id", t.SetupAttemptID}, {"owner_handle", t.OwnerHandle},
              {"bot_slug", t.BotSlug},         {"runtime", t.Runtime}};
}

// No text and text that doesn't parse both become JSON null, so the answer keeps its key in either
// case.
json setupParsedOrNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = base::ParseJSON(*text);
  return parsed ? *parsed : json(nullptr);
}

// The library sync this computer reads the bot's instructions through is
// configured; its saved origin becomes the set-up's unless --base-url
// names one.
base::Result<pellmorsync::Status> setupCheckLibrarySync(const FerlinsSetupRequest& r, FerlinsSetupTelemetry& t) {
  BASE_ASSIGN_OR_RETURN(pellmorsync::Status status, pellmorsync::ReadStatus(pellmorsync::SyncOptions{.Home = r.paths.Home}));
  // Set before anything is sent or refused: the event below goes to this address, the error
  // message names it, and all later steps read it from the telemetry object.
  t.BaseURL = FerlinsSetupBaseURL(r.baseURLFlag, status.BaseURL);
  {
    // The set-up's deadline hasn't started yet, so this event runs on a background context and is
    // bounded by its own client, given five seconds.
    base::HTTPClient prereqClient(std::chrono::seconds(5));
    json data = setupEventData(t);
    data["prereq"] = "library_sync";
    data["outcome"] = status.Configured ? "ok" : "failed";
    if (!status.Configured) data["failure_code"] = "not_configured";
    EmitFerlinsSetupTelemetryWithLevel(base::Background(), &prereqClient, t.BaseURL, "info", "ferlins_cli_prereq_checked",
                                       data);
  }
  // Comes after the event, so a computer without library sync is still reported as a failed
  // prerequisite before the set-up stops.
  if (!status.Configured) {
    return std::unexpected(base::Errorf(
        "sign in so this computer can read the bot's instructions, then rerun this command. Follow "
        "%s/llms/local-sync.txt for the exact saved-origin/account login path",
        t.BaseURL));
  }
  return status;
}

// A device code for the bot, shown to the owner, polled until approved.
base::Result<FerlinsSetupPollResponse> setupAwaitApproval(const base::Context& ctx, base::HTTPClient& client,
                                                          const FerlinsSetupRequest& r,
                                                          const pellmorsync::Status& status, FerlinsSetupTelemetry& t,
                                                          const FerlinsSetupShow& show) {
  EmitFerlinsSetupTelemetryWithLevel(ctx, &client, t.BaseURL, "info", "ferlins_cli_setup_started", setupEventData(t));
  // The sync root goes along with the request, which is why the library check has to come first.
  BASE_ASSIGN_OR_RETURN(FerlinsSetupStartResponse start, StartFerlinsSetup(ctx, client, t.BaseURL, r.bot.Owner, r.bot.Slug,
                                                                           status.Root, t.SetupAttemptID));
  FerlinsSetupApproval approval;
  // The service may send a bare path such as "/approve", which is put behind the base address.
  // That address has lost its trailing slashes, so no double slash appears. Anything else is taken
  // as a full address.
  approval.url = start.VerificationURI.starts_with("/") ? t.BaseURL + start.VerificationURI : start.VerificationURI;
  approval.userCode = start.UserCode;
  approval.expiresAt = start.ExpiresAt;
  approval.interval = start.Interval;
  // The same label serves the display, the timeout message and the suggested command, so what the
  // user reads and what they rerun name the same bot.
  approval.bot = r.bot.Owner.empty() ? r.bot.Slug : r.bot.Owner + "." + r.bot.Slug;
  // Must come before polling, which blocks until the owner has acted. Shown later, the code would
  // reach the owner too late to be approved.
  show.approvalRequired(approval);
  auto polled = PollFerlinsSetup(ctx, client, t.BaseURL, start);
  if (!polled) {
    // Polling may have used up the whole timeout. This turns that case into advice to start again
    // with a fresh code and passes other errors through.
    return std::unexpected(
        FerlinsSetupApprovalWaitError(polled.error(), approval.bot, approval.url, start.UserCode, t.Runtime, r.paths));
  }
  return polled;
}

// The approved bot's profile and registry entry written and loaded by the
// home's daemon.
base::Result<FerlinsRegisterResult> setupRegister(const base::Context& ctx, base::HTTPClient& client,
                                                  const FerlinsSetupRequest& r, const FerlinsSetupPollResponse& poll,
                                                  FerlinsSetupTelemetry& t, const FerlinsSetupShow& show) {
  // An attempt id given by the caller is kept, and the service's own fills the gap.
  // CompleteFerlinsSetup then sends whichever was chosen, so the report belongs to the same
  // attempt.
  if (t.SetupAttemptID.empty()) t.SetupAttemptID = poll.SetupAttemptID;
  // The service's slug is preferred because it may differ from the one typed; the typed one is the
  // fallback when the answer has none.
  t.BotSlug = !poll.BotSlug.empty() ? poll.BotSlug : r.bot.Slug;
  t.BotHandle = poll.BotHandle;
  FerlinsRegisterInput in;
  in.Paths = r.paths;
  in.FerlinsHome = r.teamHome;
  in.BaseURL = t.BaseURL;
  in.BotHandle = poll.BotHandle;
  in.AgentSecret = poll.AgentSecret;
  in.BotSlug = poll.BotSlug;
  in.BotDisplayName = poll.BotName;
  in.BotID = poll.BotID;
  in.SlugAliases = poll.SlugAliases;
  in.HandleAliases = poll.HandleAliases;
  in.OwnerAgentID = poll.OwnerAgentID;
  in.BotAgentID = poll.BotAgentID;
  in.ScheduleTimezone = poll.ScheduleTimezone;
  in.Model = poll.Model;
  in.AgentInstructions = poll.AgentInstructions;
  in.RespondsToMentions = poll.RespondsToMentions;
  // Taken from the telemetry object, not from the poll: the runtime is a choice made on this
  // computer, whereas the model above comes from the service.
  in.Runtime = t.Runtime;
  BASE_ASSIGN_OR_RETURN(FerlinsRegisterResult reg,
                        RegisterFerlinsWithCurrentDaemon(ctx, poll.BotAgentID, "primary", "primary_agent_secret",
                                                         RegisterFerlinsBotLocallyDefault, in));
  // Shown before the reload is judged, so the user sees them even if the set-up stops on the next
  // line.
  for (const auto& w : reg.Warnings) show.warning(w);
  // The files are already written at this point. A failure here returns before the completion is
  // reported, so the service isn't told that a bot is ready when the daemon couldn't load it.
  BASE_RETURN_IF_ERROR(setupHandleReloadFailure(ctx, client, "after writing local files", reg.ReloadError, t));
  return reg;
}

// The completion reported to the service, and the registry entry brought to
// the identity its answer gives the bot.
base::Result<std::pair<json, pellmorbus::BotRegistryEntry>> setupComplete(const base::Context& ctx,
                                                                          base::HTTPClient& client,
                                                                          const FerlinsSetupRequest& r,
                                                                          const FerlinsSetupPollResponse& poll,
                                                                          const FerlinsRegisterResult& reg,
                                                                          FerlinsSetupTelemetry& t) {
  // Taken once, after registration has succeeded, and used for both times in the report.
  std::string now = FerlinsLocalRFC3339(std::chrono::system_clock::now());
  auto completed =
      CompleteFerlinsSetup(ctx, client, t.BaseURL, reg.SyncRootFingerprint, now, t.SetupAttemptID, t.Runtime, poll);
  if (!completed) {
    // Uses the same event name as a successful finish; the outcome and the failure code tell them
    // apart. The names come from the poll, since no reconciled entry exists yet.
    json data = setupEventData(t);
    data["bot_slug"] = poll.BotSlug;
    data["bot_handle"] = poll.BotHandle;
    data["outcome"] = "failed";
    data["failure_code"] = "complete_failed";
    EmitFerlinsSetupTelemetryWithLevel(ctx, &client, t.BaseURL, "error", "ferlins_local_setup_finished", data);
    return std::unexpected(completed.error());
  }
  // Registration without local sync version 2 records no pairing lifecycle:
  // then there is nothing to expect.
  std::optional<FerlinsCompletionLifecycle> expect;
  // The empty daemon id is the sign that no lifecycle was recorded. Passing an expectation in that
  // case would make the reconciliation fail its comparison.
  if (!reg.LifecycleDaemonID.empty()) expect = FerlinsCompletionLifecycle{reg.LifecycleEpoch, reg.LifecycleDaemonID};
  // Starts from the entry that registration wrote and uses the same secret, because a new handle
  // needs a new profile file holding it.
  BASE_ASSIGN_OR_RETURN(pellmorbus::BotRegistryEntry entry,
                        ReconcileFerlinsRegistryAfterCompletion(r.teamHome, t.BaseURL, poll.AgentSecret, *completed,
                                                                r.paths, reg.Entry, expect));
  // The last step and the final event should speak of the bot under its reconciled names, so the
  // telemetry takes them over here.
  t.BotSlug = entry.Name;
  t.BotHandle = entry.Handle;
  return std::pair{*completed, entry};
}

// The profiles loaded again under the reconciled identity, the bot's
// start-up orientation, and the answer.
base::Result<json> setupReloadAndAnswer(const base::Context& ctx, base::HTTPClient& client,
                                        const FerlinsSetupRequest& r, const FerlinsRegisterResult& reg,
                                        const json& completed, const pellmorbus::BotRegistryEntry& entry,
                                        FerlinsSetupTelemetry& t, const FerlinsSetupShow& show) {
  // The first load happened under the identity known at registration. Reconciliation may since
  // have changed the handle and the profile path, and the daemon would otherwise go on with the
  // earlier ones.
  FerlinsProfileReload second = ReloadFerlinsProfiles(ctx, r.teamHome, r.paths);
  for (const auto& w : SetAsideOtherBotsReloadErrors(second, entry, r.teamHome, r.paths)) {
    // Both reloads can meet the same trouble with another bot. Registration has already shown its
    // warnings, so one with exactly the same text isn't shown twice.
    if (std::find(reg.Warnings.begin(), reg.Warnings.end(), w) != reg.Warnings.end()) continue;  // said already
    show.warning(w);
  }
  BASE_RETURN_IF_ERROR(setupHandleReloadFailure(ctx, client, "after reconciling local bot identity", second.Warning, t));
  std::string docsRoot = pellmorbus::detail::localSyncOrientationPaths(r.paths).DocsRoot;
  // A failure to build this text doesn't stop the set-up, since the bot is registered by now. The
  // result is kept and examined three times below.
  auto orientation = pellmorbus::BuildFerlinsSetupOrientation(entry.Name, entry.DisplayName, entry.Handle, t.BaseURL,
                                                              docsRoot, entry.AgentInstructions);
  // "ok" can be a constant because the failures that matter have already returned.
  // daemon_reload_error may still hold text: a refusal in a managed session is let through above,
  // and this is where the caller can see it.
  json done{{"event", "setup_complete"},
            {"ok", true},
            {"bot", entry.Name},
            {"handle", entry.Handle},
            {"profile_path", entry.CredentialProfile},
            {"registry_path", fp::Join(r.teamHome, pellmorbus::kFerlinsRegistryFileName)},
            {"sync_root", reg.SyncRoot},
            {"cloud_setup", completed},
            {"daemon_reload", setupParsedOrNull(second.Result)},
            {"daemon_reload_error", second.Warning},
            {"daemon_orientation", FerlinsSetupDaemonOrientationJSON(reg.DaemonOrientation)},
            {"setup_orientation", orientation ? *orientation : std::string()},
            {"setup_run_command", FerlinsSetupRunCommand(entry.Name, r.paths)}};
  if (!reg.DaemonOrientation.Warning.empty()) {
    done["setup_orientation_warning"] = reg.DaemonOrientation.Warning;
    EmitFerlinsSetupWarningTelemetry(ctx, &client, "daemon_orientation_warning", reg.DaemonOrientation.Warning, t);
  }
  // Automatic delivery is promised only when there is a text that isn't empty and the daemon
  // supports it. Otherwise the key is absent, and the reader of the answer has only the text
  // itself to go by.
  if (orientation && !orientation->empty() && reg.DaemonOrientation.Supported) {
    done["setup_orientation_delivery"] = "automatic_tmux_startup";
  }
  // setup_orientation is then an empty string, and this key tells a failed build apart from an
  // orientation that simply has no text.
  if (!orientation) {
    done["setup_orientation_error"] = orientation.error().Message();
    EmitFerlinsSetupWarningTelemetry(ctx, &client, "setup_orientation_build_failed", orientation.error().Message(), t);
  }
  return done;
}

// The counterpart of the failed report in setupComplete. Slug and handle are set from the entry,
// so the event names the bot as the registry now does, while the owner and the attempt id stay
// those of the telemetry object.
void setupReportFinished(const base::Context& ctx, base::HTTPClient& client, const pellmorbus::BotRegistryEntry& entry,
                         const FerlinsSetupTelemetry& t) {
  json finished = setupEventData(t);
  finished["bot_slug"] = entry.Name;
  finished["bot_handle"] = entry.Handle;
  finished["outcome"] = "ok";
  EmitFerlinsSetupTelemetryWithLevel(ctx, &client, t.BaseURL, "info", "ferlins_local_setup_finished", finished);
}

}  // namespace

}  // namespace pellmor::cmd
