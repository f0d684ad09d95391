#include "internal/pellmorbus/protocol/profiles.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/agent_text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

const base::Error ErrMissingAgentCredential = base::Error::Sentinel("missing agent credential");
const base::Error ErrInvalidAgentHandle = base::Error::Sentinel("invalid agent handle");
const base::Error ErrInvalidAgentRuntime = base::Error::Sentinel("invalid runtime");
const base::Error ErrInvalidAgentModel = base::Error::Sentinel("invalid model");


namespace fp = base::filepath;

namespace {

base::Error profileError(std::string_view message) { return base::Error::New(std::string(message)); }


// The rules a profile file's own status must pass (the path was read
// without following links).
base::Error validateProfileFileStat(const base::Stat& st) {
  if (st.IsSymlink()) return profileError("profile file must not be a symlink");
  if (!st.IsRegular()) return profileError("profile path is not a regular file");
  BASE_RETURN_IF_ERROR(detail::validateCurrentUserOwner(st, "profile file"));
  if ((st.mode & 077) != 0) return profileError("profile file must be private");
  return {};
}

// Reads a profile file after its trust checks. The file is opened without
// following links and without blocking, and the opened file must pass the
// same checks, so a file swapped after the path check is not read.
// The profile file's bytes. With trustFirst the path's trust is checked
// before the read (an alias-or-profile read); without it the read comes
// first, so a missing file is "could not read profile", and the trust check
// follows it. Either way the bytes are read only from a file that passed.
base::Result<std::string> readTrustedProfileBytes(const std::string& path, bool trustFirst = true) {
  if (trustFirst) BASE_RETURN_IF_ERROR(detail::validateAgentProfileFileTrust(path));
  auto fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd && !trustFirst && base::HasErrno(fd.error(), ELOOP)) {
    BASE_RETURN_IF_ERROR(detail::validateAgentProfileFileTrust(path));  // names the link
  }
  if (!fd) return std::unexpected(profileError("could not read profile"));
  auto st = base::Fstat(fd->get());
  if (!st) return std::unexpected(profileError("could not read profile"));
  BASE_RETURN_IF_ERROR(validateProfileFileStat(*st));
  auto data = base::ReadAll(fd->get());
  if (!data) return std::unexpected(profileError("could not read profile"));
  return std::move(*data);
}

}  // namespace

// ---- Writing ----

base::Result<std::string> ValidateAgentProfileWriteTarget(std::string_view handle, const Paths& paths) {
  if (!BusPatterns().profileHandlePattern.FullMatch(handle)) {
    return std::unexpected(profileError("invalid profile handle"));
  }
  std::string home = fp::Clean(paths.Home);
  BASE_RETURN_IF_ERROR(detail::ensureTrustedPrivateDir(home, "pellmor home"));
  std::string agents = fp::Join(home, kAgentProfilesDirName);
  BASE_RETURN_IF_ERROR(detail::ensureTrustedPrivateDir(agents, "agent profiles directory"));
  return fp::Join(agents, std::string(handle) + ".json");
}

namespace detail {

base::Result<AgentProfileWrite> prepareAgentProfileWrite(std::string_view handle,
                                                         std::string_view agent_secret,
                                                         std::string_view base_url,
                                                         std::string_view runtime,
                                                         std::string_view model, const Paths& paths) {
  if (handle.empty() || agent_secret.empty()) return std::unexpected(ErrMissingAgentCredential);
  if (!BusPatterns().profileHandlePattern.FullMatch(handle)) return std::unexpected(ErrInvalidAgentHandle);
  std::string trimmed_runtime(base::TrimSpace(runtime));
  if (!trimmed_runtime.empty() && !knownAgentRuntime(trimmed_runtime)) {
    return std::unexpected(ErrInvalidAgentRuntime);
  }
  auto normalized_model = normalizeAgentModel(model);
  if (!normalized_model) return std::unexpected(ErrInvalidAgentModel);
  BASE_ASSIGN_OR_RETURN(std::string target, ValidateAgentProfileWriteTarget(handle, paths));
  AgentProfileWrite out;
  out.Path = target;
  out.Data = encodeAgentProfileFile(handle, agent_secret, base_url, trimmed_runtime, *normalized_model,
                                    nullptr);
  out.Profile = AgentProfile{
      .Handle = std::string(handle),
      .AgentSecret = std::string(agent_secret),
      .BaseURL = dropOneTrailingSlash(base_url),
      .Runtime = trimmed_runtime,
      .Model = *normalized_model,
      .Path = target,
  };
  return out;
}

}  // namespace detail

base::Result<AgentProfileWrite> PrepareBoundAgentProfileWrite(
    std::string_view handle, std::string_view agent_secret, std::string_view base_url,
    std::string_view runtime, std::string_view model, const Paths& paths,
    const AgentProfileBinding& binding) {
  BASE_ASSIGN_OR_RETURN(AgentProfileWrite out,
                        detail::prepareAgentProfileWrite(handle, agent_secret, base_url, runtime, model, paths));
  const Patterns& patterns = BusPatterns();
  if (!binding.AgentID.starts_with("ag_") || !patterns.credentialIDPattern.FullMatch(binding.AgentID) ||
      !patterns.credentialIDPattern.FullMatch(binding.CredentialID) ||
      !patterns.credentialIDPattern.FullMatch(binding.DaemonID)) {
    return std::unexpected(profileError("invalid stable profile binding"));
  }
  if (!detail::isAgentCredentialKind(binding.CredentialKind)) return std::unexpected(profileError("invalid credential kind"));
  out.Data = detail::encodeAgentProfileFile(handle, agent_secret, base_url, out.Profile.Runtime,
                                            out.Profile.Model, &binding);
  out.Profile.AgentID = binding.AgentID;
  out.Profile.CredentialID = binding.CredentialID;
  out.Profile.CredentialKind = binding.CredentialKind;
  out.Profile.DaemonID = binding.DaemonID;
  return out;
}

namespace detail {

base::Result<base::Fd> openAgentProfileLock(const std::string& lock_path) {
  auto fd = base::Open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(base::Errorf("open agent profile lock: %w", fd.error()));
  return std::move(*fd);
}

base::Error lockAgentProfileFile(const base::Fd& file) {
  return base::Flock(file.get(), base::LockKind::kExclusive, /*non_blocking=*/false);
}

base::Error unlockAgentProfileFile(const base::Fd& file) { return base::Funlock(file.get()); }

base::Error withAgentProfileSidecarLock(const std::string& path, std::string_view suffix,
                                        const std::function<base::Error()>& fn) {
  if (!fn || fp::Ext(path) != ".json") return profileError("invalid agent profile lock request");
  BASE_ASSIGN_OR_RETURN(base::Fd file, openAgentProfileLock(path + std::string(suffix)));
  if (base::Error err = lockAgentProfileFile(file)) {
    (void)file.Close();
    return base::Errorf("lock agent profile: %w", err);
  }
  base::Error fn_err = fn();
  base::Error unlock_err = unlockAgentProfileFile(file);
  base::Error close_err = file.Close();
  return base::Join({fn_err, unlock_err, close_err});
}

}  // namespace detail

base::Error WriteAgentProfileFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return detail::withAgentProfileSidecarLock(path, kAgentProfileLockSuffix, [&] {
    return WritePrivateFileAtomicExistingDir(path, data, mode);
  });
}

// ---- Trust ----

namespace detail {

base::Error validateAgentDirectoryTrust(const std::string& dir) {
  auto st = base::Lstat(dir);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return st.error();
    return profileError("could not inspect agent profiles directory");
  }
  if (st->IsSymlink()) return profileError("agent profiles directory must not be a symlink");
  if (!st->IsDir()) return profileError("agent profiles path is not a directory");
  BASE_RETURN_IF_ERROR(validateCurrentUserOwner(*st, "agent profiles directory"));
  if ((st->mode & 022) != 0) return profileError("agent profiles directory must not be group- or world-writable");
  return {};
}

base::Error validateAgentProfileFileTrust(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) return profileError("could not inspect profile");
  return validateProfileFileStat(*st);
}

// ---- Reading ----

base::Result<ProfileOrAlias> readAgentProfileOrAliasFile(const std::string& path,
                                                         std::string_view handle,
                                                         std::string_view default_base_url) {
  BASE_ASSIGN_OR_RETURN(std::string data, readTrustedProfileBytes(path));
  return parseAgentProfileOrAliasSnapshot(path, handle, default_base_url, data);
}

base::Result<AgentProfile> readAgentProfileFile(const std::string& path, std::string_view handle,
                                                std::string_view default_base_url) {
  BASE_ASSIGN_OR_RETURN(std::string data, readTrustedProfileBytes(path, /*trustFirst=*/false));
  BASE_RETURN_IF_ERROR(detail::validateAgentProfileFileTrust(path));
  BASE_ASSIGN_OR_RETURN(ProfileOrAlias parsed,
                        parseAgentProfileOrAliasSnapshot(path, handle, default_base_url, data));
  if (std::holds_alternative<ProfileAlias>(parsed)) return std::unexpected(profileError("profile is an alias"));
  return std::get<AgentProfile>(std::move(parsed));
}

LoadedProfileIdentity loadedProfileIdentity(const AgentProfile& profile) {
  return LoadedProfileIdentity{
      .Handle = profile.Handle,
      .BaseURL = profile.BaseURL,
      .CredentialFingerprint = CredentialFingerprint(profile.Handle, profile.AgentSecret, profile.BaseURL),
  };
}

ProfileReloadError agentProfileLoadError(std::string_view code, std::string_view message,
                                         std::string_view handle) {
  ProfileReloadError err{.Code = std::string(code), .Message = std::string(message)};
  if (BusPatterns().profileHandlePattern.FullMatch(handle)) err.Profile = std::string(handle);
  return err;
}

bool isAgentCredentialKind(std::string_view kind) {
  return kind == kCredentialKindAgentLocal || kind == kCredentialKindFerlinsLocal ||
         kind == kCredentialKindPrimaryAgentSecret;
}

std::string dropOneTrailingSlash(std::string_view text) {
  if (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

std::string resolveDefaultBaseURL(std::string_view base_url) {
  std::string out = dropOneTrailingSlash(base_url);
  if (out.empty()) return DefaultBaseURL();
  return out;
}

}  // namespace detail

base::Result<AgentProfile> ParseAgentProfileSnapshot(const std::string& path, std::string_view handle,
                                                     std::string_view default_base_url,
                                                     std::string_view data) {
  BASE_RETURN_IF_ERROR(detail::validateAgentProfileFileTrust(path));
  BASE_ASSIGN_OR_RETURN(detail::ProfileOrAlias parsed,
                        detail::parseAgentProfileOrAliasSnapshot(path, handle, default_base_url, data));
  if (std::holds_alternative<ProfileAlias>(parsed)) return std::unexpected(profileError("profile is an alias"));
  return std::get<AgentProfile>(std::move(parsed));
}

std::string DefaultBaseURL() {
  if (auto snapshot = detail::principalSnapshotValue()) {
    if (!base::TrimSpace(snapshot->Origin).empty()) return detail::dropOneTrailingSlash(snapshot->Origin);
  }
  return CurrentEnvironment().DefaultBaseURL();
}

bool HasFatalProfileReloadError(const std::vector<ProfileReloadError>& errors) {
  for (const auto& err : errors) {
    if (err.Code != kInvalidAgentAlias && err.Code != kInvalidAgentProfile) return true;
  }
  return false;
}

AgentProfilesLoad LoadAgentProfilesWithAliases(const base::Context& /*ctx*/,
                                               std::string_view default_base_url, const Paths& paths) {
  AgentProfilesLoad out;
  std::string base_url = detail::resolveDefaultBaseURL(default_base_url);
  std::string dir = fp::Join(paths.Home, kAgentProfilesDirName);
  if (base::Error err = detail::validateAgentDirectoryTrust(dir)) {
    if (base::Is(err, base::ErrNotExist)) return out;
    out.Errors.push_back(detail::agentProfileLoadError(kUntrustedAgentsDir, err.Message(), ""));
    return out;
  }
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return out;
    out.Errors.push_back(detail::agentProfileLoadError(kReadAgentsDirFailed, "could not read agent profiles", ""));
    return out;
  }
  for (const base::DirEntry& entry : *entries) {
    if (entry.IsDir() || !entry.name.ends_with(".json")) continue;
    std::string handle = entry.name.substr(0, entry.name.size() - 5);
    auto loaded = detail::readAgentProfileOrAliasFile(fp::Join(dir, entry.name), handle, base_url);
    if (!loaded) {
      out.Errors.push_back(detail::agentProfileLoadError(kInvalidAgentProfile, loaded.error().Message(), handle));
      continue;
    }
    if (auto* alias = std::get_if<ProfileAlias>(&*loaded)) {
      out.Aliases[handle] = std::move(*alias);
    } else {
      out.Profiles[handle] = std::get<AgentProfile>(std::move(*loaded));
    }
  }
  for (auto it = out.Aliases.begin(); it != out.Aliases.end();) {
    if (out.Profiles.contains(it->second.AliasOf)) {
      ++it;
      continue;
    }
    out.Errors.push_back(
        detail::agentProfileLoadError(kInvalidAgentAlias, "profile alias target not loaded", it->first));
    it = out.Aliases.erase(it);
  }
  return out;
}

AgentProfilesLoad LoadAgentProfiles(std::string_view default_base_url, const Paths& paths) {
  AgentProfilesLoad out = LoadAgentProfilesWithAliases(base::Context(), default_base_url, paths);
  out.Aliases.clear();
  return out;
}

ProfileStateLoad LoadProfileState(const base::Context& ctx, const Paths& paths,
                                  std::string_view ferlins_home, std::string_view default_base_url) {
  ProfileStateLoad out;
  std::string base_url(default_base_url);
  if (base::TrimSpace(base_url).empty() && !base::TrimSpace(paths.Principal.Origin).empty()) {
    base_url = paths.Principal.Origin;
  }
  base_url = detail::resolveDefaultBaseURL(base_url);

  std::string home_text(ferlins_home);
  if (home_text.empty()) home_text = DefaultFerlinsHomeForPaths(paths);
  auto home = ResolveFerlinsHomeForPaths(home_text, paths);
  if (!home) {
    out.Errors.push_back(detail::agentProfileLoadError(kInvalidFerlinsHome, "invalid ferlins home", ""));
    return out;
  }
  base::Error trust = detail::validateTrustedSearchPathDir(fp::Dir(*home), "ferlins home parent");
  if (!trust) trust = detail::validateFerlinsHomeTrust(*home);
  if (trust) {
    out.State.FerlinsHome = *home;
    out.Errors.push_back(detail::agentProfileLoadError(kInvalidFerlinsHome, trust.Message(), ""));
    return out;
  }
  out.State.FerlinsHome = *home;

  AgentProfilesLoad profiles = LoadAgentProfilesWithAliases(ctx, base_url, paths);
  FerlinsRegistryLoad registry = LoadFerlinsRegistry(ctx, *home, profiles.Profiles);
  out.State.AgentProfiles = std::move(profiles.Profiles);
  out.State.ProfileAliases = std::move(profiles.Aliases);
  out.State.BotRegistry = std::move(registry.Bots);
  out.Errors = std::move(profiles.Errors);
  out.Errors.insert(out.Errors.end(), registry.Errors.begin(), registry.Errors.end());
  return out;
}

namespace detail {

std::vector<std::string> localSyncRuntimeEnvForProfile(std::string_view handle, const Paths& paths) {
  AgentProfilesLoad loaded = LoadAgentProfilesWithAliases(base::Context(), "", paths);
  if (HasFatalProfileReloadError(loaded.Errors)) return {};
  std::string wanted = base::ToLowerASCII(base::TrimSpace(handle));
  if (wanted.starts_with('@')) wanted.erase(0, 1);
  const AgentProfile* profile = nullptr;
  for (const auto& [name, candidate] : loaded.Profiles) {
    if (base::ToLowerASCII(candidate.Handle) == wanted) {
      profile = &candidate;
      break;
    }
  }
  if (profile == nullptr || profile->Handle.empty()) return {};
  return localSyncRuntimeEnvForAgent(profile->AgentID, profile->CredentialID, profile->BaseURL, paths);
}

}  // namespace detail

}  // namespace pellmorbus
