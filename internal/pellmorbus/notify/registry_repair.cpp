#include "internal/pellmorbus/notify/registry_repair.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/notify/metadata_lease.h"
#include "internal/pellmorbus/home/agent_text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

bool foldEq(std::string_view a, std::string_view b) { return base::ToLowerASCII(a) == base::ToLowerASCII(b); }
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }
bool isTeamBotHandle(std::string_view h) { return BusPatterns().profileHandlePattern.FullMatch(h); }

// Runs a release function when it goes out of scope.
struct releaseGuard {
  profileLockRelease release;
  ~releaseGuard() {
    if (release) release();
  }
};

// The list of load errors as records with their field names.
std::string formatLoadErrors(const std::vector<ProfileReloadError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    const auto& e = errors[i];
    if (i > 0) out += " ";
    out += "{Code:" + e.Code + " Message:" + e.Message + " Profile:" + e.Profile + " Bot:" + e.Bot + " Hints:[";
    for (size_t j = 0; j < e.Hints.size(); ++j) {
      const auto& h = e.Hints[j];
      if (j > 0) out += " ";
      out += "{Code:" + h.Code + " CanContinue:" + (h.CanContinue ? "true" : "false") +
             " CanonicalProfile:" + h.CanonicalProfile + " CanonicalBotName:" + h.CanonicalBotName +
             " SuggestedPath:" + h.SuggestedPath + "}";
    }
    out += "]}";
  }
  return out + "]";
}

bool tolerableLoadError(const ProfileReloadError& e) {
  return e.Code == kInvalidAgentAlias || e.Code == kInvalidAgentProfile || e.Code == "DUPLICATE_AGENT_PROFILE";
}
bool anyFatal(const std::vector<ProfileReloadError>& errors) {
  return std::any_of(errors.begin(), errors.end(), [](const auto& e) { return !tolerableLoadError(e); });
}

// What the repair looks at in an existing profile file.
struct inspectedProfile {
  std::string Kind;  // "" for a plain profile
  std::string Handle;
  std::string AgentSecret;
  std::string AliasOf;
  std::string BotID;
  std::string BotAgentID;
  bool DisabledForPolling = false;
};

bool decodeInspected(std::string_view data, inspectedProfile& out) {
  json doc = json::parse(data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const std::pair<const char*, std::string*> texts[] = {
      {"profile_kind", &out.Kind}, {"handle", &out.Handle},   {"agent_secret", &out.AgentSecret},
      {"alias_of", &out.AliasOf},  {"bot_id", &out.BotID}, {"bot_agent_id", &out.BotAgentID}};
  for (const auto& [key, field] : texts) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *field = it->get<std::string>();
  }
  if (auto it = doc.find("disabled_for_polling"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    out.DisabledForPolling = it->get<bool>();
  }
  return true;
}

// The file at path judged without following a link. missing: nullopt with
// no error. The error texts for an unsafe and an undecodable file come from
// the caller (they name the file's role).
enum class inspectFailure { kNone, kUnsafe, kInvalid };
struct inspection {
  bool missing = false;
  inspectFailure failure = inspectFailure::kNone;
  inspectedProfile profile;
};

base::Result<inspection> inspectProfileFile(const std::string& path) {
  inspection out;
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) {
      out.missing = true;
      return out;
    }
    return std::unexpected(st.error());
  }
  if (st->IsSymlink() || !st->IsRegular()) {
    out.failure = inspectFailure::kUnsafe;
    return out;
  }
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadAll(fd.get()));
  if (!decodeInspected(data, out.profile)) out.failure = inspectFailure::kInvalid;
  return out;
}

// An entry carries an identity when its bot id equals the bot id, or else its
// bot agent id equals the bot agent id (each side not empty).
bool carriesIdentity(const BotRegistryEntry& e, std::string_view botID, std::string_view botAgentID) {
  if (!botID.empty() && !e.BotID.empty() && e.BotID == botID) return true;
  return !botAgentID.empty() && !e.BotAgentID.empty() && e.BotAgentID == botAgentID;
}

std::string stableIdentity(const BotRegistryEntry& e) { return blank(e.BotID) ? e.BotAgentID : e.BotID; }

// Labels of an entry, lower-cased: true for a primary label.
std::map<std::string, bool> entryLabels(const BotRegistryEntry& e) {
  std::map<std::string, bool> out;
  for (const auto* list : {&e.SlugAliases, &e.HandleAliases}) {
    for (const auto& v : *list) {
      if (!blank(v)) out.emplace(base::ToLowerASCII(v), false);
    }
  }
  for (const auto* v : {&e.Name, &e.Handle}) {
    if (!blank(*v)) out[base::ToLowerASCII(*v)] = true;
  }
  return out;
}

std::vector<std::string> prepend(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<std::string> out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

base::Result<std::string> checkFerlinsHome(std::string_view home) { return ValidateFerlinsRegistryWriteTarget(home); }

// Step 1 of the upsert: the agent-team home exists as a private directory.
base::Result<std::string> prepareFerlinsHome(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(std::string home, checkFerlinsHome(text));
  base::Error made;
  do {
    made = base::Mkdir(home, 0700);
  } while (made && base::HasErrno(made, EINTR));
  if (made && !base::HasErrno(made, EEXIST)) return std::unexpected(made);
  BASE_ASSIGN_OR_RETURN(home, checkFerlinsHome(home));
  BASE_RETURN_IF_ERROR(base::Chmod(home, 0700));
  return checkFerlinsHome(home);
}

}  // namespace

bool cloudFerlinsTaskSuggestsRegistryRename(const std::optional<CloudFerlinsTaskNotification>& task,
                                            const BotRegistryEntry& entry) {
  if (!task || entry.BotAgentID.empty() || !validateCloudFerlinsTaskNotification(task)) return false;
  const auto& t = *task;
  if (!detail::isBotNameText(t.BotSlug) || !isTeamBotHandle(t.BotHandle)) return false;
  bool botIDs = !t.BotID.empty() && !entry.BotID.empty();
  bool meet = (botIDs && t.BotID == entry.BotID) || (!t.BotAgentID.empty() && t.BotAgentID == entry.BotAgentID);
  if (!meet) return false;
  if (botIDs && t.BotID != entry.BotID) return false;
  if (t.BotAgentID != entry.BotAgentID) return false;
  return !foldEq(entry.Name, t.BotSlug) || !foldEq(entry.Handle, t.BotHandle);
}

base::Result<FerlinsRegistryRepair> repairFerlinsRegistryFromCloudTask(
    const base::Context& ctx, std::string_view ferlinsHome,
    const std::optional<CloudFerlinsTaskNotification>& task, const Paths& paths, const BotRegistryEntry& entry) {
  if (!cloudFerlinsTaskSuggestsRegistryRename(task, entry)) return FerlinsRegistryRepair{};
  const auto& t = *task;
  BotRegistryEntry desired = entry;
  desired.Name = t.BotSlug;
  desired.DisplayName = t.BotName;
  desired.Handle = t.BotHandle;
  desired.BotAgentID = t.BotAgentID;
  if (!blank(t.BotID)) desired.BotID = t.BotID;
  desired.SlugAliases = detail::mergeFerlinsRegistryAliasesForRepair(desired.Name, {entry.Name}, entry.SlugAliases);
  desired.HandleAliases =
      detail::mergeFerlinsRegistryAliasesForRepair(desired.Handle, {entry.Handle}, entry.HandleAliases);
  BASE_ASSIGN_OR_RETURN(BotRegistryEntry written,
                        detail::upsertFerlinsRegistryEntryForRepair(ctx, ferlinsHome, paths, desired));
  return FerlinsRegistryRepair{.Entry = std::move(written), .Repaired = true};
}

namespace detail {

std::vector<std::string> mergeFerlinsRegistryAliasesForRepair(std::string_view primary,
                                                              const std::vector<std::string>& first,
                                                              const std::vector<std::string>& second) {
  std::vector<std::string> out;
  std::set<std::string> taken{base::ToLowerASCII(base::TrimSpace(primary))};
  for (const auto* list : {&first, &second}) {
    for (const auto& value : *list) {
      std::string trimmed(base::TrimSpace(value));
      if (trimmed.empty() || !taken.insert(base::ToLowerASCII(trimmed)).second) continue;
      out.push_back(std::move(trimmed));
    }
  }
  return out;
}

base::Result<bool> ferlinsRegistryEntriesOverlapForRepair(const BotRegistryEntry& stored,
                                                          const BotRegistryEntry& desired) {
  bool agentIDsDiffer = !stored.BotAgentID.empty() && !desired.BotAgentID.empty() &&
                        stored.BotAgentID != desired.BotAgentID;
  if (!desired.BotID.empty() && desired.BotID == stored.BotID) {
    if (agentIDsDiffer) {
      return std::unexpected(base::Errorf("Ferlins registry bot id %q already belongs to another bot agent",
                                          desired.BotID));
    }
    return true;
  }
  if (!stored.BotAgentID.empty() && stored.BotAgentID == desired.BotAgentID) {
    if (!stored.BotID.empty() && !desired.BotID.empty() && stored.BotID != desired.BotID) {
      return std::unexpected(base::Errorf("Ferlins registry bot agent %q already belongs to another bot",
                                          desired.BotAgentID));
    }
    return true;
  }
  auto storedLabels = entryLabels(stored);
  auto desiredLabels = entryLabels(desired);
  std::string storedID = stableIdentity(stored), desiredID = stableIdentity(desired);
  for (const auto& [label, primary] : desiredLabels) {
    auto found = storedLabels.find(label);
    if (found == storedLabels.end()) continue;
    if (!storedID.empty() && !desiredID.empty()) {
      if (storedID == desiredID) return true;
    } else if (primary && found->second) {
      return true;
    }
    return std::unexpected(base::Errorf("Ferlins registry label %q already belongs to another bot", label));
  }
  return false;
}

BotRegistryEntry mergeFerlinsRegistryEntryForRepair(const BotRegistryEntry& stored, const BotRegistryEntry& desired) {
  BotRegistryEntry out = desired;
  if (out.BotID.empty()) out.BotID = stored.BotID;
  if (out.DisplayName.empty()) out.DisplayName = stored.DisplayName;
  out.SlugAliases =
      mergeFerlinsRegistryAliasesForRepair(desired.Name, desired.SlugAliases, prepend(stored.Name, stored.SlugAliases));
  out.HandleAliases = mergeFerlinsRegistryAliasesForRepair(desired.Handle, desired.HandleAliases,
                                                           prepend(stored.Handle, stored.HandleAliases));
  return out;
}

base::Result<std::optional<std::string>> resolveFerlinsRegistryCredentialPathForRepair(
    const std::string& ferlinsHome, std::string_view reference) {
  std::string ref(base::TrimSpace(reference));
  if (ref.empty() || ref.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
      ref.find("://") != std::string::npos) {
    return std::optional<std::string>();
  }
  std::string path;
  if (ref == "~" || base::HasPrefix(ref, "~/")) {
    BASE_ASSIGN_OR_RETURN(std::string user, UserHomeDir());
    path = ref == "~" ? user : fp::Join(user, ref.substr(2));
  } else if (fp::IsAbs(ref)) {
    path = ref;
  } else {
    std::string cleaned = fp::Clean(ref);
    if (cleaned == "." || cleaned == ".." || base::HasPrefix(cleaned, "../")) return std::optional<std::string>();
    path = fp::Join(ferlinsHome, cleaned);
  }
  BASE_ASSIGN_OR_RETURN(std::string absolute, absoluteCleanPath(path));
  return std::optional<std::string>(fp::Clean(absolute));
}

base::Result<std::optional<AgentProfile>> loadFerlinsAgentProfileByPathForRepair(const std::string& path,
                                                                                 const Paths& paths) {
  AgentProfilesLoad load = LoadAgentProfilesWithAliases(base::Background(), DefaultBaseURL(), paths);
  if (anyFatal(load.Errors)) {
    return std::unexpected(
        base::Errorf("Ferlins credential profile repair failed: %s", formatLoadErrors(load.Errors)));
  }
  for (const auto& [handle, profile] : load.Profiles) {
    if (profile.Path == path) return std::optional<AgentProfile>(profile);
  }
  return std::optional<AgentProfile>();
}

base::Result<ferlinsRepairPreparedAgentProfile> prepareFerlinsAgentProfileForRepair(
    std::string_view handle, std::string_view agentSecret, std::string_view baseURL, std::string_view runtime,
    std::string_view model, const Paths& paths) {
  auto refuse = [](std::string_view text) { return std::unexpected(base::Error::New(std::string(text))); };
  if (handle.empty() || agentSecret.empty()) return refuse("missing Ferlins agent credential");
  if (!isTeamBotHandle(handle)) return refuse("invalid Ferlins agent handle");
  std::string_view trimmedRuntime = base::TrimSpace(runtime);
  if (!trimmedRuntime.empty() && trimmedRuntime != "claude" && trimmedRuntime != "codex") {
    return refuse("invalid Ferlins runtime");
  }
  if (!normalizeAgentModel(model)) return refuse("invalid Ferlins model");
  BASE_ASSIGN_OR_RETURN(AgentProfileWrite write,
                        prepareAgentProfileWrite(handle, agentSecret, baseURL, trimmedRuntime, model, paths));
  BASE_ASSIGN_OR_RETURN(std::string target, ValidateAgentProfileWriteTarget(handle, paths));
  if (target != write.Path) return refuse("Ferlins canonical profile target changed during validation");
  return ferlinsRepairPreparedAgentProfile{
      .Path = std::move(write.Path), .Data = std::move(write.Data), .Profile = std::move(write.Profile)};
}

base::Result<bool> shouldWriteFerlinsCanonicalProfileRepairTarget(const std::string& path, std::string_view handle) {
  auto refuse = [&](std::string_view what) {
    return std::unexpected(base::Errorf("Ferlins canonical profile %q %s", handle, what));
  };
  BASE_ASSIGN_OR_RETURN(inspection seen, inspectProfileFile(path));
  if (seen.missing) return true;
  if (seen.failure == inspectFailure::kUnsafe) return refuse("cannot overwrite an unsafe profile path");
  if (seen.failure == inspectFailure::kInvalid) return refuse("cannot overwrite an invalid profile file");
  const auto& p = seen.profile;
  if (p.Kind == "alias") return refuse("cannot overwrite an alias profile");
  if (p.Kind.empty() && (p.Handle.empty() || foldEq(p.Handle, handle)) && !p.AgentSecret.empty()) return false;
  return refuse("already belongs to another credential");
}

base::Result<bool> ferlinsRegistryHasProfileAliasForIdentityForRepair(const std::string& ferlinsHome,
                                                                      std::string_view aliasHandle,
                                                                      const std::string& /*aliasPath*/,
                                                                      std::string_view botID,
                                                                      std::string_view botAgentID) {
  if (blank(ferlinsHome)) return false;
  BASE_ASSIGN_OR_RETURN(std::string home, checkFerlinsHome(ferlinsHome));
  auto data = base::ReadFile(fp::Join(home, kFerlinsRegistryFileName));
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return false;
    return std::unexpected(data.error());
  }
  BASE_ASSIGN_OR_RETURN(auto entries, DecodeFerlinsRegistryEntries(*data));
  return std::any_of(entries.begin(), entries.end(), [&](const BotRegistryEntry& e) {
    return carriesIdentity(e, botID, botAgentID) && e.MatchesProfile(aliasHandle);
  });
}

base::Error validateFerlinsAgentProfileAliasTargetForRepair(const std::string& ferlinsHome,
                                                            std::string_view canonicalHandle,
                                                            std::string_view aliasHandle, const std::string& aliasPath,
                                                            std::string_view botID, std::string_view botAgentID) {
  auto refuse = [&](std::string_view what) { return base::Errorf("Ferlins alias profile %q %s", aliasHandle, what); };
  auto seen = inspectProfileFile(aliasPath);
  if (!seen) return seen.error();
  if (seen->missing) return {};
  if (seen->failure == inspectFailure::kUnsafe) return refuse("cannot overwrite an unsafe profile path");
  if (seen->failure == inspectFailure::kInvalid) return refuse("cannot overwrite an invalid profile file");
  const auto& p = seen->profile;
  if (p.Kind == "alias") {
    if (!p.DisabledForPolling) return refuse("is not safe to replace");
    bool ours = (!p.AliasOf.empty() && foldEq(p.AliasOf, canonicalHandle)) ||
                (!p.BotID.empty() && !botID.empty() && p.BotID == botID) ||
                (!p.BotAgentID.empty() && !botAgentID.empty() && p.BotAgentID == botAgentID);
    return ours ? base::Error() : refuse("already belongs to another bot");
  }
  if (!p.Kind.empty() || (!p.Handle.empty() && !foldEq(p.Handle, aliasHandle)) || p.AgentSecret.empty()) {
    return refuse("cannot overwrite an unrecognized profile file");
  }
  auto former = ferlinsRegistryHasProfileAliasForIdentityForRepair(ferlinsHome, aliasHandle, aliasPath, botID,
                                                                   botAgentID);
  if (!former) return former.error();
  return *former ? base::Error() : refuse("already belongs to another bot");
}

base::Result<std::vector<ferlinsRepairAgentProfileAliasWrite>> prepareFerlinsAgentProfileAliasesForRepair(
    const std::string& ferlinsHome, std::string_view canonicalHandle, const std::vector<std::string>& aliasHandles,
    std::string_view botID, std::string_view botAgentID, const Paths& paths) {
  std::vector<ferlinsRepairAgentProfileAliasWrite> out;
  for (const auto& raw : aliasHandles) {
    std::string alias(base::TrimSpace(raw));
    if (alias.empty() || foldEq(alias, canonicalHandle)) continue;
    if (!isTeamBotHandle(alias)) return std::unexpected(base::Error::New("invalid Ferlins alias handle"));
    BASE_ASSIGN_OR_RETURN(std::string path, ValidateAgentProfileWriteTarget(alias, paths));
    BASE_RETURN_IF_ERROR(
        validateFerlinsAgentProfileAliasTargetForRepair(ferlinsHome, canonicalHandle, alias, path, botID, botAgentID));
    ProfileAlias record{.Alias = alias,
                        .AliasOf = std::string(canonicalHandle),
                        .BotID = std::string(botID),
                        .BotAgentID = std::string(botAgentID),
                        .DisabledForPolling = true,
                        .Path = path};
    out.push_back({.Path = std::move(path), .Data = EncodeProfileAliasFile(record)});
  }
  return out;
}

base::Result<ferlinsRenamePlanResult> prepareFerlinsCredentialProfileRenameRepair(const std::string& ferlinsHome,
                                                                                  const Paths& paths,
                                                                                  const BotRegistryEntry& stored,
                                                                                  const BotRegistryEntry& desired) {
  const ferlinsRenamePlanResult unchanged;
  if (foldEq(stored.Handle, desired.Handle)) return unchanged;
  std::string botID = !blank(desired.BotID) ? desired.BotID : !blank(stored.BotID) ? stored.BotID : "";
  std::string botAgentID =
      !blank(desired.BotAgentID) ? desired.BotAgentID : !blank(stored.BotAgentID) ? stored.BotAgentID : "";
  if (!carriesIdentity(stored, botID, botAgentID) || !carriesIdentity(desired, botID, botAgentID)) return unchanged;

  BASE_ASSIGN_OR_RETURN(auto oldPath, resolveFerlinsRegistryCredentialPathForRepair(ferlinsHome, stored.CredentialProfile));
  if (!oldPath) return unchanged;
  BASE_ASSIGN_OR_RETURN(auto old, loadFerlinsAgentProfileByPathForRepair(*oldPath, paths));
  if (!old || !foldEq(old->Handle, stored.Handle)) return unchanged;
  if (!old->AgentID.empty() || !old->CredentialID.empty() || !old->CredentialKind.empty() || !old->DaemonID.empty()) {
    return std::unexpected(base::Error::New("bound Ferlins profile rename requires CLI principal-binding repair"));
  }
  std::string runtime = !blank(old->Runtime) ? old->Runtime : stored.ManagedSession.Runtime;
  std::string model = !blank(old->Model) ? old->Model : stored.ManagedSession.Model;
  BASE_ASSIGN_OR_RETURN(auto canonical, prepareFerlinsAgentProfileForRepair(desired.Handle, old->AgentSecret,
                                                                            old->BaseURL, runtime, model, paths));
  BASE_ASSIGN_OR_RETURN(auto named, resolveFerlinsRegistryCredentialPathForRepair(ferlinsHome, desired.CredentialProfile));
  if (named && *named != *oldPath && *named != canonical.Path) return unchanged;
  BASE_ASSIGN_OR_RETURN(bool writeCanonical, shouldWriteFerlinsCanonicalProfileRepairTarget(canonical.Path, desired.Handle));

  ferlinsRenamePlanResult out;
  out.Changed = true;
  out.Plan.Entry = desired;
  out.Plan.Entry.CredentialProfile = canonical.Path;
  BASE_ASSIGN_OR_RETURN(out.Plan.Aliases, prepareFerlinsAgentProfileAliasesForRepair(
                                              ferlinsHome, desired.Handle, desired.HandleAliases, botID, botAgentID, paths));
  out.Plan.Canonical = std::move(canonical);
  out.Plan.WriteCanonical = writeCanonical;
  return out;
}

base::Result<profileLockRelease> acquireFerlinsRegistryRepairProfileLocks(const std::vector<std::string>& paths) {
  return acquireProfileFileLocksNamed(paths, "", "Ferlins repair profile");
}

base::Error restoreFerlinsAgentProfileFilesAllLockedForRepair(
    const std::vector<ferlinsRepairAgentProfileFileBackup>& backups, const std::vector<std::string>& written) {
  std::map<std::string, const ferlinsRepairAgentProfileFileBackup*> byPath;
  for (const auto& b : backups) byPath.emplace(b.Path, &b);
  base::Error first;
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    auto found = byPath.find(*it);
    base::Error err;
    if (found != byPath.end() && found->second->Existed) {
      const auto& b = *found->second;
      err = WritePrivateFileAtomicExistingDir(b.Path, b.Data, b.Mode == 0 ? 0600 : b.Mode);
    } else {
      err = base::Remove(*it);
      if (err && base::Is(err, base::ErrNotExist)) err = {};
    }
    if (err && !first) first = err;
  }
  return first;
}

base::Error writeFerlinsAgentProfileFilesRollbackableAllLockedForRepair(
    const std::vector<ferlinsRepairAgentProfileFileWrite>& writes) {
  std::vector<ferlinsRepairAgentProfileFileBackup> backups;
  std::vector<std::string> written;
  for (const auto& w : writes) {
    bool backedUp = std::any_of(backups.begin(), backups.end(), [&](const auto& b) { return b.Path == w.Path; });
    if (!backedUp) {
      ferlinsRepairAgentProfileFileBackup backup{.Path = w.Path};
      auto st = base::StatPath(w.Path);
      if (!st && !base::Is(st.error(), base::ErrNotExist)) return st.error();
      if (st) {
        auto data = base::ReadFile(w.Path);
        if (!data) return data.error();
        backup.Existed = true;
        backup.Data = std::move(*data);
        backup.Mode = st->Perm() & 0777;
      }
      backups.push_back(std::move(backup));
    }
    if (base::Error err = FerlinsRepairWriteProfileFile(w.Path, w.Data, 0600)) {
      if (base::Error restore = restoreFerlinsAgentProfileFilesAllLockedForRepair(backups, written)) {
        return base::Errorf("%w (profile rollback failed: %v)", err, restore);
      }
      return err;
    }
    written.push_back(w.Path);
  }
  return {};
}

base::Error writePreparedFerlinsAgentProfileSetRollbackableAllLockedForRepair(
    const ferlinsCredentialProfileRenamePlan& plan) {
  std::vector<ferlinsRepairAgentProfileFileWrite> writes{{.Path = plan.Canonical.Path, .Data = plan.Canonical.Data}};
  writes.insert(writes.end(), plan.Aliases.begin(), plan.Aliases.end());
  return writeFerlinsAgentProfileFilesRollbackableAllLockedForRepair(writes);
}

base::Error writePreparedFerlinsAgentProfileAliasesRollbackableAllLockedForRepair(
    const ferlinsCredentialProfileRenamePlan& plan) {
  return writeFerlinsAgentProfileFilesRollbackableAllLockedForRepair(plan.Aliases);
}

base::Error restoreFerlinsRegistryFileForRepair(const std::string& registryPath, std::string_view before,
                                                bool existed) {
  if (existed) return WritePrivateFileAtomic(registryPath, before, 0600);
  base::Error err = base::Remove(registryPath);
  if (err && base::Is(err, base::ErrNotExist)) return {};
  return err;
}

base::Result<agentEnrollmentLifecycleLock> acquireLifecycleLockForRepair(const base::Context& ctx,
                                                                         const Paths& paths) {
  for (int attempt = 1;; ++attempt) {
    if (base::Error err = ctx.Err()) {
      return std::unexpected(base::Errorf("wait for enrollment lifecycle lock: %w", err));
    }
    auto lock = acquireLifecycleLock(paths, false);
    if (lock) return lock;
    if (!base::Is(lock.error(), base::ErrWouldBlock)) return lock;
    if (!FerlinsRepairLifecycleBackoff(ctx, attempt)) {
      return std::unexpected(base::Errorf("wait for enrollment lifecycle lock: %w",
                                          ctx.Err() ? ctx.Err() : base::ErrCanceled));
    }
  }
}

base::Result<BotRegistryEntry> upsertFerlinsRegistryEntryForRepair(const base::Context& ctx,
                                                                   std::string_view ferlinsHome,
                                                                   const Paths& paths,
                                                                   const BotRegistryEntry& desiredIn) {
  // The lifecycle lock first: no enrollment runs while the repair holds the
  // registry lock and waits for profile locks.
  BASE_ASSIGN_OR_RETURN(agentEnrollmentLifecycleLock lifecycle, acquireLifecycleLockForRepair(ctx, paths));

  // 1. and 2. The home and its registry lock.
  BASE_ASSIGN_OR_RETURN(std::string home, prepareFerlinsHome(ferlinsHome));
  BASE_ASSIGN_OR_RETURN(base::Fd registryLock,
                        openFerlinsRegistryLock(fp::Join(home, kFerlinsRegistryLockFileName)));
  BASE_RETURN_IF_ERROR(base::Fchmod(registryLock.get(), 0600));
  BASE_RETURN_IF_ERROR(lockFerlinsRegistryFile(registryLock));  // released when the Fd closes
  BASE_ASSIGN_OR_RETURN(home, checkFerlinsHome(home));

  // 3. The stored registry and a copy for the rollback.
  const std::string registryPath = fp::Join(home, kFerlinsRegistryFileName);
  bool existed = true;
  std::string before;
  if (auto data = base::ReadFile(registryPath)) {
    before = std::move(*data);
  } else if (base::Is(data.error(), base::ErrNotExist)) {
    existed = false;
  } else {
    return std::unexpected(data.error());
  }
  std::vector<BotRegistryEntry> stored;
  if (existed) {
    BASE_ASSIGN_OR_RETURN(stored, DecodeFerlinsRegistryEntries(before));
  }

  // 4. and 5. Every entry of the bot merges into the desired one.
  BotRegistryEntry desired = desiredIn;
  std::optional<BotRegistryEntry> storedEntry;
  std::vector<BotRegistryEntry> kept;
  for (const auto& entry : stored) {
    BASE_ASSIGN_OR_RETURN(bool overlap, ferlinsRegistryEntriesOverlapForRepair(entry, desired));
    if (!overlap) {
      kept.push_back(entry);
      continue;
    }
    desired = mergeFerlinsRegistryEntryForRepair(entry, desired);
    storedEntry = entry;
  }
  if (!storedEntry) return std::unexpected(base::Error::New("Ferlins registry repair failed: bot was not found"));

  // 6. to 8. The profile rename, planned once to learn the lock set and
  // again under the locks.
  BASE_ASSIGN_OR_RETURN(auto first, prepareFerlinsCredentialProfileRenameRepair(home, paths, *storedEntry, desired));
  releaseGuard profileLocks;  // released before the registry lock
  std::optional<ferlinsCredentialProfileRenamePlan> plan;
  if (first.Changed) {
    std::vector<std::string> lockSet{first.Plan.Canonical.Path};
    for (const auto& a : first.Plan.Aliases) lockSet.push_back(a.Path);
    BASE_ASSIGN_OR_RETURN(profileLocks.release, acquireFerlinsRegistryRepairProfileLocks(lockSet));
    BASE_ASSIGN_OR_RETURN(auto again, prepareFerlinsCredentialProfileRenameRepair(home, paths, *storedEntry, desired));
    if (!again.Changed) {
      return std::unexpected(
          base::Error::New("Ferlins registry repair profile state changed before locks were acquired"));
    }
    std::set<std::string> locked;
    for (const auto& p : lockSet) locked.insert(fp::Clean(p));
    if (!locked.contains(fp::Clean(again.Plan.Canonical.Path))) {
      return std::unexpected(base::Error::New("Ferlins registry repair profile lock set changed during validation"));
    }
    for (const auto& a : again.Plan.Aliases) {
      if (!locked.contains(fp::Clean(a.Path))) {
        return std::unexpected(base::Error::New("Ferlins registry repair alias lock set changed during validation"));
      }
    }
    desired = again.Plan.Entry;
    plan = std::move(again.Plan);
  }

  // 9. and 10. The result validated as the profile loader would.
  kept.push_back(desired);
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  AgentProfilesLoad load = LoadAgentProfilesWithAliases(ctx, DefaultBaseURL(), paths);
  if (plan && plan->WriteCanonical) load.Profiles[plan->Canonical.Profile.Handle] = plan->Canonical.Profile;
  std::vector<ProfileReloadError> errors = load.Errors;
  if (anyFatal(errors)) {
    return std::unexpected(base::Errorf("Ferlins registry validation failed: %s", formatLoadErrors(errors)));
  }
  FerlinsRegistryLoad validated = ValidateFerlinsRegistryEntries(home, load.Profiles, kept);
  errors.insert(errors.end(), validated.Errors.begin(), validated.Errors.end());
  if (anyFatal(errors)) {
    return std::unexpected(base::Errorf("Ferlins registry validation failed: %s", formatLoadErrors(errors)));
  }
  if (!validated.Bots.contains(desired.Name)) {
    return std::unexpected(base::Error::New("Ferlins registry validation failed: bot was not loaded"));
  }

  // 11. The registry, then 12. the profiles; a failed profile write puts the
  // registry back.
  BASE_RETURN_IF_ERROR(WritePrivateFileAtomic(registryPath, EncodeFerlinsRegistry(kept), 0600));
  if (plan && (plan->WriteCanonical || !plan->Aliases.empty())) {
    base::Error err = plan->WriteCanonical ? writePreparedFerlinsAgentProfileSetRollbackableAllLockedForRepair(*plan)
                                           : writePreparedFerlinsAgentProfileAliasesRollbackableAllLockedForRepair(*plan);
    if (err) {
      if (base::Error restore = restoreFerlinsRegistryFileForRepair(registryPath, before, existed)) {
        return std::unexpected(base::Errorf("%w (registry rollback failed: %v)", err, restore));
      }
      return std::unexpected(err);
    }
  }
  return desired;
}

}  // namespace detail
}  // namespace pellmorbus
