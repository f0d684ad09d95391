// Installing a redeemed enrollment: a plain agent profile or a team bot, the
// journal written before the profile, a foreign profile backed up first, and
// every failure acknowledged with its code.
#include <nlohmann/json.hpp>

#include "cmd/pellmor/workers/ferlins_register.h"
#include "cmd/pellmor/shell/reload_profiles.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/workers/agent_enrollment.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "internal/base/json.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/live/daemon_sync_provision.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

bool installLocalSyncV2(const pellmorbus::Paths& paths) { return LocalSyncV2EnabledForOrigin(paths.Principal.Origin); }

pellmorsync::AgentRuntimeStopFunc installStopHook(const pellmorbus::Paths& paths) {
  return [paths](const base::Context& ctx, bool purge, const pellmorsync::PrincipalBinding& binding) {
    return EnrollmentStopPrincipalRuntime(ctx, purge, paths, binding);
  };
}

// The binding of the redeemed credential to this daemon.
pellmorbus::AgentProfileBinding installBinding(const AgentEnrollmentRedeemResponse& r,
                                               const pellmorbus::DaemonAuth& snapshot) {
  return pellmorbus::AgentProfileBinding{.AgentID = r.AgentID,
                                         .CredentialID = r.CredentialID,
                                         .CredentialKind = "agent_local_credential",
                                         .DaemonID = snapshot.DaemonID};
}

// The journal entry of a profile written at path (a team bot adds its own
// fields).
pellmorbus::enrollJournalEntry installJournalEntry(const std::string& id, const pellmorbus::DaemonAuth& snapshot,
                                                   const AgentEnrollmentRedeemResponse& r, const std::string& path,
                                                   const std::string& credentialBase) {
  return pellmorbus::enrollJournalEntry{.EnrollmentID = id,
                                        .DaemonID = snapshot.DaemonID,
                                        .Handle = r.Handle,
                                        .ProfilePath = path,
                                        .AgentID = r.AgentID,
                                        .CredentialID = r.CredentialID,
                                        .BaseURL = credentialBase,
                                        .SecretSHA256 = pellmorbus::enrollSecretSHA256(r.AgentSecret)};
}

}  // namespace

base::Seam<base::Error(std::string_view, const std::string&)> AgentEnrollmentInstallPoint(
    [](std::string_view, const std::string&) { return base::Error(); });

std::string FerlinsBotSlugFromHandle(std::string_view handle) {
  std::string h(base::TrimSpace(handle));
  size_t dot = h.rfind('.');
  if (dot == std::string::npos || dot + 1 == h.size()) return h;
  return h.substr(dot + 1);
}

bool AgentEnrollmentWorker::existingProfileIsEnrollmentOwned(const std::string& enrollmentID,
                                                             const std::string& profilePath) {
  auto found = pellmorbus::enrollJournalLookup(paths_, enrollmentID);
  if (found.readFailed || !found.found || found.entry.ProfilePath != profilePath) return false;
  auto proof = pellmorbus::enrollJournalProfileSecretMatches(found.entry);
  return proof.matches && !proof.unreadable;
}

bool AgentEnrollmentWorker::enrollmentBindingAlreadyInstalled(const std::string& enrollmentID,
                                                              const pellmorbus::AgentProfile& profile) {
  auto found = pellmorbus::enrollJournalLookup(paths_, enrollmentID);
  if (found.readFailed || !found.found || found.entry.AgentID != profile.AgentID ||
      found.entry.CredentialID != profile.CredentialID) {
    return false;
  }
  auto reg = pellmorsync::LoadBindingRegistry(paths_);
  if (!reg) return false;
  for (const auto& b : reg->Bindings) {
    if (b.Enabled && BindingIdentityMatchesEnrollmentProfile(b, profile)) return true;
  }
  return false;
}

bool AgentEnrollmentWorker::AckEnrollment(const base::Context& ctx, const std::string& enrollmentID,
                                          const EnrollmentLocalInstall& install, const pellmorbus::DaemonAuth& auth,
                                          const AgentEnrollmentAck& ack) {
  AckAnswer a = PostEnrollmentAck(ctx, enrollmentID, auth, ack);
  if (a.Err) {
    Log("warn", "agent_enrollment.ack_failed", {{"enrollment_id", enrollmentID}, {"error", a.Err.Message()}});
    return false;
  }
  if (a.Status == 200) {
    if (ack.State == "installed" && !install.ProfilePath.empty()) {
      (void)base::Remove(install.ProfilePath + std::string(kEnrollBackupSuffix));
    }
    return true;
  }
  if (IsClosedEnrollmentCode(a.Code)) {
    Log("warn", "agent_enrollment.enrollment_closed", {{"enrollment_id", enrollmentID}, {"code", a.Code}});
    if (CleanupClosedEnrollment(ctx, enrollmentID, install.ProfilePath, install.FerlinsHandle, install.FerlinsHome) &&
        ConfirmEnrollmentCleanup(ctx, enrollmentID, ack.CredentialID, auth)) {
      pellmorbus::enrollJournalRemove(paths_, enrollmentID);
    }
    return false;
  }
  Log("warn", "agent_enrollment.ack_rejected",
      {{"enrollment_id", enrollmentID}, {"status", a.Status}, {"code", a.Code}});
  return false;
}

EnrollmentInstallOutcome AgentEnrollmentWorker::InstallGenericEnrollment(const base::Context& ctx,
                                                                         const std::string& credentialBase,
                                                                         const pellmorbus::DaemonAuth& snapshot,
                                                                         const AgentEnrollmentListItem& item,
                                                                         const AgentEnrollmentRedeemResponse& r) {
  const std::string& id = item.EnrollmentID;
  const bool v2 = installLocalSyncV2(paths_);
  const pellmorbus::AgentProfileBinding binding = installBinding(r, snapshot);
  // 1. Preparation.
  auto prepared = v2 ? pellmorbus::PrepareBoundAgentProfileWrite(r.Handle, r.AgentSecret, credentialBase, r.Runtime, "",
                                                                 paths_, binding)
                     : pellmorbus::detail::prepareAgentProfileWrite(r.Handle, r.AgentSecret, credentialBase, r.Runtime,
                                                                     "", paths_);
  if (!prepared) {
    Log("warn", "agent_enrollment.profile_prepare_failed",
        {{"enrollment_id", id}, {"handle", r.Handle}, {"error", prepared.error().Message()}});
    bool accepted = AckEnrollment(ctx, id, {}, snapshot,
                                  installFailedAck(r.CredentialID, enrollfail::kProfileInvalid,
                                                   prepared.error().Message(), false));
    return EnrollmentInstallOutcome{.Handled = true, .Failed = !accepted};
  }
  const std::string& path = prepared->Path;
  // 2. Under the profile lock: backup, journal, profile, binding.
  std::string stage = "profile";
  base::Error err = pellmorbus::detail::withAgentProfileSidecarLock(path, ".lock", [&]() -> base::Error {
    bool createdBackup = false;
    if (base::Lstat(path) && !existingProfileIsEnrollmentOwned(id, path)) {
      bool had = base::Lstat(path + std::string(kEnrollBackupSuffix)).has_value();
      stage = "backup";
      BASE_RETURN_IF_ERROR(BackupProfileForEnrollment(path));
      createdBackup = !had;
    }
    stage = "journal";
    base::Error journal =
        pellmorbus::enrollJournalRecord(paths_, installJournalEntry(id, snapshot, r, path, credentialBase));
    if (journal) {
      if (createdBackup) (void)base::Remove(path + std::string(kEnrollBackupSuffix));
      return journal;
    }
    stage = "profile";
    BASE_RETURN_IF_ERROR(AgentEnrollmentInstallPoint("journal_written", path));
    BASE_RETURN_IF_ERROR(pellmorbus::WritePrivateFileAtomicExistingDir(path, prepared->Data, 0600));
    if (v2 && !enrollmentBindingAlreadyInstalled(id, prepared->Profile)) {
      stage = "binding";
      return base::ErrorOf(
          pellmorsync::UpsertAgentBindingWithLifecycle(ctx, installStopHook(paths_), paths_, prepared->Profile));
    }
    return {};
  });
  // 3.
  if (err) {
    struct stageRow {
      const char* event;
      std::string_view code;
      bool reportsProfile;
    };
    static const std::map<std::string, stageRow> kStages = {
        {"backup", {"agent_enrollment.profile_backup_failed", enrollfail::kProfileWriteFailed, false}},
        {"journal", {"agent_enrollment.journal_write_failed", enrollfail::kJournalWriteFailed, false}},
        {"profile", {"agent_enrollment.profile_write_failed", enrollfail::kProfileWriteFailed, true}},
    };
    std::string message = err.Message();
    EnrollmentLocalInstall install;
    const char* event;
    std::string_view code;
    if (stage == "binding") {
      if (CleanupClosedEnrollment(ctx, id, path, "", "")) {
        install = {};
      } else {
        message += "; enrollment binding/profile rollback remains pending";
        install.ProfilePath = path;
      }
      event = "agent_enrollment.binding_write_failed";
      code = enrollfail::kBindingWriteFailed;
    } else {
      const stageRow& row = kStages.at(stage);
      event = row.event;
      code = row.code;
      if (row.reportsProfile) install.ProfilePath = path;
    }
    Log("warn", event, {{"enrollment_id", id}, {"handle", r.Handle}, {"error", message}});
    (void)AckEnrollment(ctx, id, install, snapshot, installFailedAck(r.CredentialID, code, message, true));
    return EnrollmentInstallOutcome{.Install = install, .Handled = true, .Failed = true};
  }
  // 4. and 5.
  std::string problem = ReloadAgentProfilesViaSocket(ctx, r.Handle, paths_);
  if (!problem.empty()) {
    Log("warn", "agent_enrollment.reload_failed", {{"enrollment_id", id}, {"handle", r.Handle}, {"error", problem}});
    EnrollmentLocalInstall install{.ProfilePath = path};
    (void)AckEnrollment(ctx, id, install, snapshot, installFailedAck(r.CredentialID, enrollfail::kReloadFailed, problem, true));
    return EnrollmentInstallOutcome{.Install = install, .Handled = true, .Failed = true};
  }
  return EnrollmentInstallOutcome{.Install = {.ProfilePath = path}};
}

void AgentEnrollmentWorker::ackFerlinsWiringFailure(const base::Context& ctx, const std::string& handle,
                                                    const std::string& credentialID, std::string_view stage,
                                                    const base::Error& err, const pellmorbus::DaemonAuth& snapshot,
                                                    const AgentEnrollmentListItem& item,
                                                    const EnrollmentLocalInstall& install) {
  Log("warn", "agent_enrollment.ferlins_wiring_failed",
      {{"enrollment_id", item.EnrollmentID}, {"handle", handle}, {"stage", std::string(stage)}, {"error", err.Message()}});
  (void)AckEnrollment(ctx, item.EnrollmentID, install, snapshot,
                      installFailedAck(credentialID, enrollfail::kFerlinsWiringFailed, err.Message(), true));
}

EnrollmentInstallOutcome AgentEnrollmentWorker::InstallFerlinsEnrollment(const base::Context& ctx,
                                                                         const std::string& credentialBase,
                                                                         const pellmorbus::DaemonAuth& snapshot,
                                                                         const AgentEnrollmentListItem& item,
                                                                         const AgentEnrollmentRedeemResponse& r) {
  const std::string& id = item.EnrollmentID;
  const AgentEnrollmentFerlinsHint& hint = *r.Ferlins;
  const EnrollmentInstallOutcome failed{.Handled = true, .Failed = true};
  auto wiring = [&](std::string_view stage, const base::Error& err, const EnrollmentLocalInstall& install = {}) {
    ackFerlinsWiringFailure(ctx, r.Handle, r.CredentialID, stage, err, snapshot, item, install);
    EnrollmentInstallOutcome out = failed;
    out.Install = install;
    return out;
  };
  // 1. to 4.
  auto teamHome = ResolveDaemonFerlinsHome(ferlinsHome_, paths_);
  if (!teamHome) {
    Log("warn", "agent_enrollment.ferlins_home_invalid",
        {{"enrollment_id", id}, {"handle", r.Handle}, {"error", teamHome.error().Message()}});
    return wiring("ferlins_home", teamHome.error());
  }
  if (base::Error err = pellmorsync::ProvisionSyncViaDaemon(ctx, paths_, snapshot)) {
    Log("warn", "agent_enrollment.sync_provision_failed",
        {{"enrollment_id", id}, {"handle", r.Handle}, {"error", err.Message()}});
    (void)AckEnrollment(ctx, id, {}, snapshot,
                        installFailedAck(r.CredentialID, enrollfail::kSyncProvisionFailed, err.Message(), true));
    return failed;
  }
  std::string runtime(base::TrimSpace(hint.Runtime));
  if (runtime.empty()) runtime = std::string(base::TrimSpace(r.Runtime));
  auto target = pellmorbus::ValidateAgentProfileWriteTarget(r.Handle, paths_);
  if (!target) return wiring("profile_target", target.error());
  const std::string path = *target;
  const EnrollmentLocalInstall full{.ProfilePath = path, .FerlinsHandle = r.Handle, .FerlinsHome = *teamHome};

  // 5. to 10. under the transaction and profile locks.
  auto locks = pellmorbus::acquireAgentEnrollmentFerlinsProfileLocks(path);
  if (!locks) return wiring("profile_lock", locks.error());
  pellmorbus::profileLockGuard held{*locks};
  std::string snapshotJSON;
  bool createdBackup = false;
  if (base::Lstat(path) && !existingProfileIsEnrollmentOwned(id, path)) {
    auto prev = ReadFerlinsRegistryEntryForHandle(*teamHome, r.Handle);
    if (!prev) {
      Log("warn", "agent_enrollment.registry_snapshot_failed",
          {{"enrollment_id", id}, {"handle", r.Handle}, {"error", prev.error().Message()}});
    } else if (*prev) {
      auto doc = base::ParseJSON(pellmorbus::EncodeFerlinsRegistry({**prev}));
      if (doc && doc->is_object() && (*doc)["bots"].is_array() && !(*doc)["bots"].empty()) {
        snapshotJSON = base::JSONCompact((*doc)["bots"][0]);
      }
    }
    bool had = base::Lstat(path + std::string(kEnrollBackupSuffix)).has_value();
    if (base::Error err = BackupProfileForEnrollment(path)) {
      held.release();
      Log("warn", "agent_enrollment.profile_backup_failed", {{"enrollment_id", id}, {"handle", r.Handle}, {"error", err.Message()}});
      return wiring("profile_backup", err);
    }
    createdBackup = !had;
  }
  auto fence = ReadFerlinsPrimaryProfileState(path);
  if (!fence) {
    held.release();
    return wiring("profile_state", fence.error());
  }
  pellmorbus::enrollJournalEntry entry = installJournalEntry(id, snapshot, r, path, credentialBase);
  entry.FerlinsHandle = r.Handle;
  entry.FerlinsHome = *teamHome;
  entry.PrevFerlinsRegistry = snapshotJSON;
  entry.FerlinsExpectedPrimaryProfileState =
      pellmorbus::ferlinsPrimaryProfileState{.Exists = fence->Exists, .SHA256 = fence->SHA256};
  base::Error journal = pellmorbus::enrollJournalRecord(paths_, entry);
  if (journal) {
    held.release();
    Log("warn", "agent_enrollment.journal_write_failed", {{"enrollment_id", id}, {"handle", r.Handle}, {"error", journal.Message()}});
    if (createdBackup) (void)base::Remove(path + std::string(kEnrollBackupSuffix));
    (void)AckEnrollment(ctx, id, {}, snapshot,
                        installFailedAck(r.CredentialID, enrollfail::kJournalWriteFailed, journal.Message(), true));
    return failed;
  }
  auto readBack = pellmorbus::enrollJournalLookup(paths_, id);
  if (readBack.readFailed || !readBack.found || !readBack.entry.FerlinsExpectedPrimaryProfileState) {
    held.release();
    (void)AckEnrollment(ctx, id, {}, snapshot,
                        installFailedAck(r.CredentialID, enrollfail::kJournalWriteFailed,
                                         "enrollment journal lost the Ferlins primary profile fence", true));
    return failed;
  }
  const auto& kept = *readBack.entry.FerlinsExpectedPrimaryProfileState;
  std::optional<pellmorbus::AgentProfileBinding> binding;
  if (installLocalSyncV2(paths_)) {
    binding = installBinding(r, snapshot);
    pellmorbus::AgentProfile record{.Handle = r.Handle,
                                    .AgentID = binding->AgentID,
                                    .CredentialID = binding->CredentialID,
                                    .CredentialKind = binding->CredentialKind,
                                    .DaemonID = binding->DaemonID,
                                    .AgentSecret = r.AgentSecret,
                                    .BaseURL = credentialBase,
                                    .Runtime = runtime,
                                    .Model = std::string(base::TrimSpace(hint.Model)),
                                    .Path = path};
    if (!enrollmentBindingAlreadyInstalled(id, record)) {
      auto bound = pellmorsync::UpsertAgentBindingWithLifecycle(ctx, installStopHook(paths_), paths_, record);
      if (!bound) {
        held.release();
        std::string message = bound.error().Message();
        EnrollmentLocalInstall install;
        if (!CleanupClosedEnrollment(ctx, id, path, r.Handle, *teamHome)) {
          message += "; enrollment binding/profile rollback remains pending";
          install = full;
        }
        (void)AckEnrollment(ctx, id, install, snapshot,
                            installFailedAck(r.CredentialID, enrollfail::kBindingWriteFailed, message, true));
        EnrollmentInstallOutcome out = failed;
        out.Install = install;
        return out;
      }
    }
  }
  // 11. and 12.
  held.release();
  if (base::Error err = AgentEnrollmentInstallPoint("fence_read", path)) return wiring("profile_state", err);
  FerlinsRegisterInput in;
  in.Paths = paths_;
  in.FerlinsHome = *teamHome;
  in.BaseURL = credentialBase;
  in.BotHandle = r.Handle;
  in.AgentSecret = r.AgentSecret;
  in.ProfileBinding = binding;
  in.ExpectedPrimaryProfileState = FerlinsPrimaryProfileState{.Exists = kept.Exists, .SHA256 = kept.SHA256};
  in.BotSlug = FerlinsBotSlugFromHandle(r.Handle);
  in.BotDisplayName = r.DisplayName;
  in.BotID = hint.BotID;
  in.OwnerAgentID = hint.OwnerAgentID;
  in.BotAgentID = hint.BotAgentID;
  in.ScheduleTimezone = std::string(base::TrimSpace(hint.ScheduleTimezone));
  in.Runtime = runtime;
  in.Model = std::string(base::TrimSpace(hint.Model));
  in.AgentInstructions = hint.AgentInstructions;
  in.RespondsToMentions = hint.RespondsToMentions;
  auto registered = RegisterFerlinsBotLocally(ctx, in);
  if (!registered) {
    if (base::Is(registered.error(), ErrFerlinsPrimaryProfileChanged)) {
      std::string message = registered.error().Message();
      if (base::Error retire = RetireClosedEnrollmentBinding(ctx, id)) {
        message += "; enrollment binding rollback remains pending: " + retire.Message();
      }
      bool accepted = AckEnrollment(ctx, id, full, snapshot,
                                    installFailedAck(r.CredentialID, enrollfail::kProfileChangedDuringInstall, message,
                                                     false));
      return EnrollmentInstallOutcome{.Install = full, .Handled = true, .Failed = !accepted};
    }
    return wiring("register_local", registered.error(), full);
  }
  for (const auto& w : registered->Warnings) {
    Log("warn", "agent_enrollment.other_bot_not_loaded", {{"enrollment_id", id}, {"handle", r.Handle}, {"warning", w}});
  }
  std::string reload(base::TrimSpace(registered->ReloadError));
  EnrollmentLocalInstall done{.ProfilePath = registered->ProfilePath, .FerlinsHandle = r.Handle, .FerlinsHome = *teamHome};
  if (!reload.empty()) {
    Log("warn", "agent_enrollment.ferlins_reload_failed", {{"enrollment_id", id}, {"handle", r.Handle}, {"error", reload}});
    (void)AckEnrollment(ctx, id, done, snapshot, installFailedAck(r.CredentialID, enrollfail::kReloadFailed, reload, true));
    EnrollmentInstallOutcome out = failed;
    out.Install = done;
    return out;
  }
  return EnrollmentInstallOutcome{.Install = done};
}

}  // namespace pellmor::cmd
