/*
 * Prepares, checks and writes agent profile files, and repairs the canonical profile when a bot in
 * the registry gets a new handle. Work is split in two phases: the prepare functions read the disk
 * and return planned writes or a refusal without changing a file, and the run step takes the
 * profile locks, checks the same targets again and writes them as one transaction. Every target is
 * first inspected without following links, so a file that belongs to another bot is refused, not
 * replaced. A transaction returns an undo, which the run step uses when the binding update after
 * it fails.
 */
#include "internal/pellmorbus/teams/profile_files.h"

#include <fcntl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/equal_fold.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace fp = base::filepath;
using json = nlohmann::json;

// Until an implementation is installed, updating a binding fails with this error. The default of
// the seam below is false, so the repair does not reach this call unless that one is replaced too.
base::Seam<base::Error(const base::Context&, const Paths&, const AgentProfile&)> FerlinsUpsertAgentBinding(
    [](const base::Context&, const Paths&, const AgentProfile&) {
      return base::Error::New("principal binding updates are not available in this process");
    });
base::Seam<bool(const Paths&)> FerlinsLocalSyncV2Enabled([](const Paths&) { return false; });

namespace {

// What is read of an existing profile file.
struct teamsInspectedProfile {
  // Aliases carry "alias"; any other non-empty kind is refused by the checks below.
  std::string Kind;  // "" for a primary profile
  std::string Handle;
  std::string AgentSecret;
  std::string AliasOf;
  std::string BotID;
  std::string BotAgentID;
  // False when the field is absent, so an alias file without it counts as one that may still be
  // polled and is not replaced.
  bool DisabledForPolling = false;
};

// Absent and null fields keep their defaults, but a field of the wrong type rejects the whole
// file: {"handle": 5} gives false, {"handle": null} an empty handle. On false, out may be partly
// filled and must not be used.
bool teamsDecodeInspectedProfile(std::string_view data, teamsInspectedProfile& out) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // tests.
  json doc = json::parse(data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const std::pair<const char*, std::string*> texts[] = {
      {"profile_kind", &out.Kind}, {"handle", &out.Handle}, {"agent_secret", &out.AgentSecret},
      {"alias_of", &out.AliasOf},  {"bot_id", &out.BotID},  {"bot_agent_id", &out.BotAgentID}};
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

// kUnsafe is about the path (a link, or not a regular file), kInvalid about the content. The
// callers turn them into different refusals.
enum class teamsInspectFailure { kNone, kUnsafe, kInvalid };
// Conditions that the callers decide on are kept here, apart from I/O failures, which travel as
// the error of the Result. Profile has meaning only when Missing is false and Failure is kNone.
struct teamsInspection {
  bool Missing = false;
  teamsInspectFailure Failure = teamsInspectFailure::kNone;
  teamsInspectedProfile Profile;
};

// The file at path, looked at without following a link.
base::Result<teamsInspection> teamsInspectProfileFile(const std::string& path) {
  teamsInspection out;
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) {
      out.Missing = true;
      return out;
    }
    return std::unexpected(st.error());
  }
  // A link is refused even if it points to a good profile, since replacing or reading through it
  // would touch a file somewhere else.
  if (st->IsSymlink() || !st->IsRegular()) {
    out.Failure = teamsInspectFailure::kUnsafe;
    return out;
  }
  // The path can change between the lstat and the open. O_NOFOLLOW makes the open fail if a link
  // has taken its place, and O_NONBLOCK keeps it from hanging on a FIFO.
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadAll(fd.get()));
  if (!teamsDecodeInspectedProfile(data, out.Profile)) out.Failure = teamsInspectFailure::kInvalid;
  return out;
}

// An entry carries the identity when its bot id equals the bot id, or its
// bot agent id the bot agent id (each side non-empty).
bool teamsEntryCarriesIdentity(const BotRegistryEntry& e, std::string_view botID, std::string_view botAgentID) {
  // Both sides must be non-empty, or two entries without a bot id would count as the same bot. One
  // matching id is enough, even if the other one differs.
  if (!botID.empty() && !e.BotID.empty() && e.BotID == botID) return true;
  return !botAgentID.empty() && !e.BotAgentID.empty() && e.BotAgentID == botAgentID;
}

// lockedPath says which profile lock the caller already holds: one path, "*" for all of them, or
// any other value, such as an empty one, for none of those written.
bool teamsWriterHoldsLock(std::string_view lockedPath, const std::string& path) {
  return lockedPath == "*" || lockedPath == path;
}

// Passes the lock state on to the writer as the kind of write, so a wrong lockedPath claims a lock
// that nobody holds.
base::Error teamsWriteProfile(std::string_view lockedPath, const std::string& path, std::string_view data,
                              mode_t mode) {
  return FerlinsWriteFile(teamsWriterHoldsLock(lockedPath, path) ? FerlinsFileWrite::kProfileLocked
                                                                 : FerlinsFileWrite::kProfile,
                          path, data, mode);
}

}  // namespace

// These codes concern single profiles that could not be used, and work on the remaining profiles
// can go on. Any other code stops the repair.
bool ferlinsLoadErrorTolerable(const ProfileReloadError& e) {
  return e.Code == kInvalidAgentAlias || e.Code == kInvalidAgentProfile || e.Code == "DUPLICATE_AGENT_PROFILE";
}

// An empty list gives false, so a clean load passes.
bool ferlinsAnyIntolerableLoadError(const std::vector<ProfileReloadError>& errors) {
  return std::any_of(errors.begin(), errors.end(), [](const auto& e) { return !ferlinsLoadErrorTolerable(e); });
}

// Flattens the errors into one line for an error message. One error without hints reads [{Code:C
// Message:M Profile:P Bot:B Hints:[]}]; entries are separated by one space and values are not
// quoted.
std::string ferlinsProfileReloadErrorsText(const std::vector<ProfileReloadError>& errors) {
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

// Gives the shared preparation errors their Ferlins wording. base::Is also finds a sentinel inside
// a wrapped error; the new error replaces the whole chain, so callers can no longer test for the
// shared sentinel. Other errors and successes pass through unchanged.
base::Result<AgentProfileWrite> ferlinsAgentProfileWriteFromShared(base::Result<AgentProfileWrite> shared) {
  if (shared) return shared;
  const base::Error& err = shared.error();
  const std::pair<const base::Error*, const char*> mapped[] = {
      {&ErrMissingAgentCredential, "missing Ferlins agent credential"},
      {&ErrInvalidAgentHandle, "invalid Ferlins agent handle"},
      {&ErrInvalidAgentRuntime, "invalid Ferlins runtime"},
      {&ErrInvalidAgentModel, "invalid Ferlins model"},
  };
  for (const auto& [sentinel, text] : mapped) {
    if (base::Is(err, *sentinel)) return std::unexpected(base::Error::New(text));
  }
  return shared;
}

base::Result<AgentProfileWrite> prepareFerlinsAgentProfileWithRuntimeAndModel(
    std::string_view handle, std::string_view agentSecret, std::string_view baseURL, std::string_view runtime,
    std::string_view model, const Paths& paths) {
  return ferlinsAgentProfileWriteFromShared(
      detail::prepareAgentProfileWrite(handle, agentSecret, baseURL, runtime, model, paths));
}

// Like the unbound form, but the profile keeps its agent, credential and daemon ids from the
// binding.
base::Result<AgentProfileWrite> prepareBoundFerlinsAgentProfileWithRuntimeAndModel(
    std::string_view handle, std::string_view agentSecret, std::string_view baseURL, std::string_view runtime,
    std::string_view model, const Paths& paths, const AgentProfileBinding& binding) {
  return ferlinsAgentProfileWriteFromShared(
      PrepareBoundAgentProfileWrite(handle, agentSecret, baseURL, runtime, model, paths, binding));
}

// True only if a single registry entry both carries the identity and matches the alias; two
// entries with one half each do not count. A blank home or an absent registry file means false,
// while an unreadable or undecodable registry is an error, so the caller can tell "not ours" from
// "cannot know".
base::Result<bool> ferlinsRegistryHasProfileAliasForIdentity(std::string_view ferlinsHome, std::string_view alias,
                                                             const std::string& /*aliasPath*/, std::string_view botID,
                                                             std::string_view botAgentID) {
  if (base::TrimSpace(ferlinsHome).empty()) return false;
  BASE_ASSIGN_OR_RETURN(std::string home, ValidateFerlinsRegistryWriteTarget(ferlinsHome));
  auto data = base::ReadFile(fp::Join(home, kFerlinsRegistryFileName));
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return false;
    return std::unexpected(data.error());
  }
  BASE_ASSIGN_OR_RETURN(auto entries, DecodeFerlinsRegistryEntries(*data));
  return std::any_of(entries.begin(), entries.end(), [&](const BotRegistryEntry& e) {
    return teamsEntryCarriesIdentity(e, botID, botAgentID) && e.MatchesProfile(alias);
  });
}

// Decides whether an alias may be written at aliasPath; an empty error means yes. A missing file
// is free. An existing alias must be disabled for polling and belong to this bot. A primary
// profile may be replaced only if the registry already lists its handle as an alias of this bot,
// as after a rename.
base::Error validateFerlinsAgentProfileAliasTarget(std::string_view ferlinsHome, std::string_view primaryHandle,
                                                   std::string_view alias, const std::string& aliasPath,
                                                   std::string_view botID, std::string_view botAgentID) {
  auto refuse = [&](std::string_view what) { return base::Errorf("Ferlins alias profile %q %s", alias, what); };
  auto seen = teamsInspectProfileFile(aliasPath);
  if (!seen) return seen.error();
  if (seen->Missing) return {};
  if (seen->Failure == teamsInspectFailure::kUnsafe) return refuse("cannot overwrite an unsafe profile path");
  if (seen->Failure == teamsInspectFailure::kInvalid) return refuse("cannot overwrite an invalid profile file");
  const auto& p = seen->Profile;
  if (p.Kind == "alias") {
    if (!p.DisabledForPolling) return refuse("is not safe to replace");
    // Any one of the three links proves ownership. With primaryHandle "acme.alpha", an alias_of of
    // "Acme.Alpha" is enough, because handles are compared without regard to ASCII case.
    bool ours = (!p.AliasOf.empty() && base::EqualFoldASCII(p.AliasOf, primaryHandle)) ||
                (!p.BotID.empty() && !botID.empty() && p.BotID == botID) ||
                (!p.BotAgentID.empty() && !botAgentID.empty() && p.BotAgentID == botAgentID);
    return ours ? base::Error() : refuse("already belongs to another bot");
  }
  // What passes this line is a primary profile with a secret whose handle is empty or equal to the
  // alias. Its content does not show which bot it belongs to, so the registry is asked next.
  if (!p.Kind.empty() || (!p.Handle.empty() && !base::EqualFoldASCII(p.Handle, alias)) || p.AgentSecret.empty()) {
    return refuse("cannot overwrite an unrecognized profile file");
  }
  auto former = ferlinsRegistryHasProfileAliasForIdentity(ferlinsHome, alias, aliasPath, botID, botAgentID);
  if (!former) return former.error();
  return *former ? base::Error() : refuse("already belongs to another bot");
}

// Turns the alias handles into planned writes without touching the files. The first bad handle or
// refused target ends the whole preparation, so the caller never gets a partial list.
base::Result<std::vector<ferlinsAgentProfileAliasWrite>> prepareFerlinsAgentProfileAliases(
    std::string_view ferlinsHome, std::string_view primaryHandle, const std::vector<std::string>& handleAliases,
    std::string_view botID, std::string_view botAgentID, const Paths& paths) {
  std::vector<ferlinsAgentProfileAliasWrite> out;
  for (const auto& raw : handleAliases) {
    std::string alias(base::TrimSpace(raw));
    // Blank handles and the primary handle itself are skipped; an alias equal to the primary would
    // overwrite the primary's own file.
    if (alias.empty() || base::EqualFoldASCII(alias, primaryHandle)) continue;
    if (!BusPatterns().profileHandlePattern.FullMatch(alias)) {
      return std::unexpected(base::Error::New("invalid Ferlins alias handle"));
    }
    BASE_ASSIGN_OR_RETURN(std::string path, ValidateAgentProfileWriteTarget(alias, paths));
    BASE_RETURN_IF_ERROR(
        validateFerlinsAgentProfileAliasTarget(ferlinsHome, primaryHandle, alias, path, botID, botAgentID));
    // DisabledForPolling has to stay true: the target check accepts an existing alias only with
    // it, so without it the next run could not replace this file.
    ProfileAlias record{.Alias = alias,
                        .AliasOf = std::string(primaryHandle),
                        .BotID = std::string(botID),
                        .BotAgentID = std::string(botAgentID),
                        .DisabledForPolling = true,
                        .Path = path};
    // The record holds its own copy of the path, so moving path here does not empty the one that
    // is encoded.
    out.push_back({.Path = std::move(path), .Data = EncodeProfileAliasFile(record)});
  }
  return out;
}

// Puts every written path back to its backup, newest first, and removes files that did not exist
// before. A failure does not stop the loop, so as much as possible is restored; the first error is
// the one returned.
base::Error restoreFerlinsAgentProfileFilesWithLockedPath(const ferlinsAgentProfileBackups& backups,
                                                          const std::vector<std::string>& written,
                                                          std::string_view lockedPath) {
  base::Error first;
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    auto found = backups.find(*it);
    base::Error err;
    if (found != backups.end() && found->second.Exists) {
      const auto& b = found->second;
      // A backup without permission bits is written back as 0600, since mode 0 would leave a file
      // its owner could not open.
      err = teamsWriteProfile(lockedPath, *it, b.Data, b.Mode == 0 ? 0600 : b.Mode);
      if (err) err = base::Errorf("restore Ferlins agent profile %s: %w", *it, err);
    } else {
      err = base::Remove(*it);
      // A file that is already gone is in the wanted state.
      if (err && base::Is(err, base::ErrNotExist)) err = {};
      if (err) err = base::Errorf("remove Ferlins agent profile %s: %w", *it, err);
    }
    if (err && !first) first = err;
  }
  return first;
}

// Writes all files or, on a failure, restores those already written and returns the error. On
// success the caller gets an undo for the whole set. With a lockedPath, the lock must still be
// held when that undo runs.
base::Result<ferlinsUndo> writeFerlinsAgentProfileFilesTransactionWithLockedPath(
    const std::vector<ferlinsAgentProfileFileWrite>& writes, std::string_view lockedPath) {
  ferlinsAgentProfileBackups backups;
  std::vector<std::string> written;
  // An owned copy, because the undo outlives this call and the string_view may not.
  const std::string locked(lockedPath);
  // The original error is wrapped with %w and stays testable; a failed rollback is added as text
  // only.
  auto fail = [&](const base::Error& err) -> base::Result<ferlinsUndo> {
    if (base::Error restore = restoreFerlinsAgentProfileFilesWithLockedPath(backups, written, locked)) {
      return std::unexpected(base::Errorf("%w (profile rollback failed: %v)", err, restore));
    }
    return std::unexpected(err);
  };
  for (const auto& w : writes) {
    // If a path occurs twice, only its state before the first write is kept. A second backup would
    // save our own new data and the rollback would restore that.
    if (!backups.contains(w.Path)) {
      ferlinsAgentProfileFileBackup backup;
      auto st = base::StatPath(w.Path);
      // Only "not there" may count as an absent file. With any other stat error the old content is
      // unknown, and a rollback would delete the file.
      if (!st && !base::Is(st.error(), base::ErrNotExist)) {
        return fail(base::Errorf("back up Ferlins agent profile %s: %w", w.Path, st.error()));
      }
      if (st) {
        auto data = base::ReadFile(w.Path);
        if (!data) return fail(base::Errorf("back up Ferlins agent profile %s: %w", w.Path, data.error()));
        backup.Exists = true;
        backup.Data = std::move(*data);
        // Writes below use 0600, so the old mode has to be kept for the restore.
        backup.Mode = st->Perm() & 07777;
      }
      backups.emplace(w.Path, std::move(backup));
    }
    if (base::Error err = teamsWriteProfile(locked, w.Path, w.Data, 0600)) {
      return fail(base::Errorf("write Ferlins agent profile %s: %w", w.Path, err));
    }
    // Added after the write succeeded; a rollback therefore touches only the paths that were
    // really replaced.
    written.push_back(w.Path);
  }
  // The undo owns the backups, including the old file contents with their secrets, for as long as
  // the caller keeps it.
  return ferlinsUndo([backups = std::move(backups), written = std::move(written), locked] {
    return restoreFerlinsAgentProfileFilesWithLockedPath(backups, written, locked);
  });
}

// The caller must hold the locks of the primary and of every alias, as "*" claims. The primary is
// written first and, because a rollback runs backwards, restored last.
base::Result<ferlinsUndo> writePreparedFerlinsAgentProfileSetTransactionAllLocked(
    const std::vector<ferlinsAgentProfileAliasWrite>& aliases, const AgentProfileWrite& primary) {
  std::vector<ferlinsAgentProfileFileWrite> writes{{.Path = primary.Path, .Data = primary.Data}};
  writes.insert(writes.end(), aliases.begin(), aliases.end());
  return writeFerlinsAgentProfileFilesTransactionWithLockedPath(writes, "*");
}

// Turns a registry credential reference into an absolute clean path. An empty optional means that
// the value names no usable local file (blank, a URL, control characters, or a way out of the
// home); an error means that the path could not be worked out.
base::Result<std::optional<std::string>> resolveFerlinsRegistryCredentialPathForRepair(std::string_view ferlinsHome,
                                                                                     std::string_view value) {
  std::string ref(base::TrimSpace(value));
  // The explicit length of 3 is needed: without it the string would end at the NUL and that
  // character would not be searched for.
  if (ref.empty() || ref.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
      ref.find("://") != std::string::npos) {
    return std::optional<std::string>();
  }
  std::string path;
  if (ref == "~" || base::HasPrefix(ref, "~/")) {
    BASE_ASSIGN_OR_RETURN(std::string user, UserHomeDir());
    path = ref == "~" ? user : fp::Join(user, ref.substr(2));
  } else if (base::HasPrefix(ref, "/")) {
    path = ref;
  } else {
    // Cleaning comes before the test so that hidden parent steps show up: "a/../../x.json" becomes
    // "../x.json" and is refused, while "a/../x.json" becomes "x.json" and is taken below the
    // home.
    std::string cleaned = fp::Clean(ref);
    if (cleaned == "." || cleaned == ".." || base::HasPrefix(cleaned, "../")) return std::optional<std::string>();
    path = fp::Join(std::string(ferlinsHome), cleaned);
  }
  BASE_ASSIGN_OR_RETURN(std::string absolute, detail::absoluteCleanPath(path));
  return std::optional<std::string>(fp::Clean(absolute));
}

// Finds the loaded profile whose file is exactly this path. The comparison is textual, so the path
// must be absolute and clean, as the resolver above returns it. Errors of single profiles are
// tolerated; a profile that failed to load is then just not found.
base::Result<std::optional<AgentProfile>> loadFerlinsAgentProfileByPathForRepair(const std::string& path,
                                                                                 const Paths& paths) {
  AgentProfilesLoad load = LoadAgentProfilesWithAliases(base::Background(), DefaultBaseURL(), paths);
  if (ferlinsAnyIntolerableLoadError(load.Errors)) {
    return std::unexpected(base::Errorf("Ferlins credential profile repair failed: %s",
                                        ferlinsProfileReloadErrorsText(load.Errors)));
  }
  for (const auto& [handle, profile] : load.Profiles) {
    if (profile.Path == path) return std::optional<AgentProfile>(profile);
  }
  return std::optional<AgentProfile>();
}

// True means that the file is missing and must be written, false that a primary profile for this
// handle with a secret is already there and stays as it is. Everything else is refused, so this
// repair never replaces an existing canonical file.
base::Result<bool> shouldWriteFerlinsCanonicalProfileRepairTarget(const std::string& path, std::string_view handle) {
  auto refuse = [&](std::string_view what) {
    return std::unexpected(base::Errorf("Ferlins canonical profile %q %s", handle, what));
  };
  BASE_ASSIGN_OR_RETURN(teamsInspection seen, teamsInspectProfileFile(path));
  if (seen.Missing) return true;
  if (seen.Failure == teamsInspectFailure::kUnsafe) return refuse("cannot overwrite an unsafe profile path");
  if (seen.Failure == teamsInspectFailure::kInvalid) return refuse("cannot overwrite an invalid profile file");
  const auto& p = seen.Profile;
  if (p.Kind == "alias") return refuse("cannot overwrite an alias profile");
  // An empty handle in the file is accepted as this one.
  if (p.Kind.empty() && (p.Handle.empty() || base::EqualFoldASCII(p.Handle, handle)) && !p.AgentSecret.empty()) {
    return false;
  }
  return refuse("already belongs to another credential");
}

// Plans the repair after a handle change. An empty plan means that there is nothing to repair or
// that the case is not clearly a rename; an error means that a repair is due but a target or
// profile stands in the way. Nothing is written here, so the plan may be dropped.
base::Result<std::optional<ferlinsCredentialProfileRepairPlan>> prepareFerlinsCredentialProfileRenameRepair(
    std::string_view ferlinsHome, const Paths& paths, const BotRegistryEntry& existing,
    const BotRegistryEntry& merged) {
  using plan = std::optional<ferlinsCredentialProfileRepairPlan>;
  // 1. and 2. A new handle for the same bot.
  if (base::EqualFoldASCII(existing.Handle, merged.Handle)) return plan();
  // The merged entry's ids win, and the existing ones only fill gaps.
  std::string botID = !merged.BotID.empty() ? merged.BotID : existing.BotID;
  std::string botAgentID = !merged.BotAgentID.empty() ? merged.BotAgentID : existing.BotAgentID;
  // Both entries must carry the identity, or a handle taken over by another bot would look like a
  // rename. With bot ids b1 before and b2 after and no agent ids, botID is b2, the existing entry
  // does not match, and no plan is made.
  if (!teamsEntryCarriesIdentity(existing, botID, botAgentID) || !teamsEntryCarriesIdentity(merged, botID, botAgentID)) {
    return plan();
  }
  // 3. and 4. The old primary profile.
  BASE_ASSIGN_OR_RETURN(auto oldPath, resolveFerlinsRegistryCredentialPathForRepair(ferlinsHome, existing.CredentialProfile));
  if (!oldPath) return plan();
  BASE_ASSIGN_OR_RETURN(auto old, loadFerlinsAgentProfileByPathForRepair(*oldPath, paths));
  // The file must still hold the old handle; otherwise its secret may belong to a different agent
  // and must not be copied under the new name.
  if (!old || !base::EqualFoldASCII(old->Handle, existing.Handle)) return plan();
  // 5. The canonical profile under the new handle, bound like the old one.
  std::string runtime = !old->Runtime.empty() ? old->Runtime : existing.ManagedSession.Runtime;
  // The profile's own runtime and model come first, then those of the registry's managed session.
  std::string model = !old->Model.empty() ? old->Model : existing.ManagedSession.Model;
  // A profile with an agent id is a bound one, and its binding ids must move to the new file along
  // with the secret.
  base::Result<AgentProfileWrite> canonical =
      old->AgentID.empty()
          ? prepareFerlinsAgentProfileWithRuntimeAndModel(merged.Handle, old->AgentSecret, old->BaseURL, runtime,
                                                          model, paths)
          : prepareBoundFerlinsAgentProfileWithRuntimeAndModel(
                merged.Handle, old->AgentSecret, old->BaseURL, runtime, model, paths,
                AgentProfileBinding{.AgentID = old->AgentID,
                                    .CredentialID = old->CredentialID,
                                    .CredentialKind = old->CredentialKind,
                                    .DaemonID = old->DaemonID});
  if (!canonical) return std::unexpected(canonical.error());
  // 6. The merged entry names no other profile.
  BASE_ASSIGN_OR_RETURN(auto named, resolveFerlinsRegistryCredentialPathForRepair(ferlinsHome, merged.CredentialProfile));
  // The merged entry may name the old path, the new one or none. A third path is a deliberate
  // choice of another profile and is left alone.
  if (named && *named != *oldPath && *named != canonical->Path) return plan();
  // 7. to 10.
  BASE_ASSIGN_OR_RETURN(bool writeCanonical, shouldWriteFerlinsCanonicalProfileRepairTarget(canonical->Path, merged.Handle));
  ferlinsCredentialProfileRepairPlan out;
  out.Entry = merged;
  // Set before canonical is moved into the plan further down, as its path would be gone
  // afterwards.
  out.Entry.CredentialProfile = canonical->Path;
  BASE_ASSIGN_OR_RETURN(out.AliasWrites, prepareFerlinsAgentProfileAliases(ferlinsHome, merged.Handle,
                                                                           merged.HandleAliases, botID, botAgentID,
                                                                           paths));
  out.Canonical = std::move(*canonical);
  out.WriteCanonical = writeCanonical;
  return plan(std::move(out));
}

// Carries out a plan. Time has passed since it was made, so the targets are checked again once the
// locks are held, and only then written. entry supplies the handle and ids for these checks.
base::Error runFerlinsCredentialProfileRepairAfterWrite(std::string_view ferlinsHome, const Paths& paths,
                                                        const ferlinsCredentialProfileRepairPlan& plan,
                                                        const BotRegistryEntry& entry) {
  // 1. The profile locks, released on every return.
  std::vector<std::string> lockSet;
  // A canonical file that is kept is not written, so its lock is not needed.
  if (plan.WriteCanonical) lockSet.push_back(plan.Canonical.Path);
  for (const auto& a : plan.AliasWrites) lockSet.push_back(a.Path);
  auto release = acquireFerlinsAgentProfileFileLocks(lockSet, "");
  if (!release) return release.error();
  // Must outlive the writes and the undo below, which both claim to run under these locks.
  profileLockGuard releaseOnExit{std::move(*release)};

  // 2. and 3. The targets again, now under the locks.
  if (plan.WriteCanonical) {
    auto write = shouldWriteFerlinsCanonicalProfileRepairTarget(plan.Canonical.Path, entry.Handle);
    if (!write) return write.error();
    // The plan saw no file here. One that has appeared since is left untouched, even though it
    // carries the right handle.
    if (!*write) return base::Errorf("Ferlins canonical profile %q changed during registry repair", entry.Handle);
  }
  std::string botID = !entry.BotID.empty() ? entry.BotID : entry.BotAgentID;
  for (const auto& a : plan.AliasWrites) {
    // The plan keeps only the path, so the alias is taken back from the file name:
    // "acme.beta.json" less the 5 characters of ".json" gives "acme.beta".
    std::string alias = fp::Base(a.Path);
    if (alias.ends_with(".json")) alias.resize(alias.size() - 5);
    BASE_RETURN_IF_ERROR(
        validateFerlinsAgentProfileAliasTarget(ferlinsHome, entry.Handle, alias, a.Path, botID, entry.BotAgentID));
  }

  // 5. Only the aliases.
  if (!plan.WriteCanonical) return base::ErrorOf(writeFerlinsAgentProfileFilesTransactionWithLockedPath(plan.AliasWrites, "*"));

  // 4. The canonical profile and the aliases, then the binding.
  auto undo = writePreparedFerlinsAgentProfileSetTransactionAllLocked(plan.AliasWrites, plan.Canonical);
  // The transaction has already rolled back by now, so there is nothing left to undo.
  if (!undo) return undo.error();
  // Only a bound profile has a binding to move, and only with local sync enabled; otherwise the
  // repair ends with the files written.
  if (!FerlinsLocalSyncV2Enabled(paths) || plan.Canonical.Profile.AgentID.empty()) return {};
  if (base::Error err = FerlinsUpsertAgentBinding(base::Background(), paths, plan.Canonical.Profile)) {
    // Without the rollback the new files would stay while the binding still pointed to the old
    // profile. It runs before the guard releases the locks, and the caller gets the binding error
    // either way.
    if (base::Error restore = (*undo)()) {
      return base::Errorf("repoint repaired Ferlins principal binding: %w (profile rollback failed: %v)", err,
                          restore);
    }
    return base::Errorf("repoint repaired Ferlins principal binding: %w", err);
  }
  return {};
}

}  // namespace pellmorbus
