/*
 * Loads the bot registry from the ferlins home and turns its entries into bots tied to loaded
 * credential profiles. LoadFerlinsRegistry checks the file, opens and decodes it, and passes the
 * entries to ValidateFerlinsRegistryEntries, which tests them one by one in file order and returns
 * accepted bots next to errors for the refused ones. Sets of ids and maps of labels, shared across
 * that loop, catch duplicates, so an earlier entry wins over a later one.
 * ValidateFerlinsRegistryWriteTarget applies the same trust checks before a write, but allows the
 * home and the file not to exist yet.
 */
#include "internal/pellmorbus/protocol/registry.h"

#include <fcntl.h>

#include <set>
#include <utility>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/timezone.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/agent_text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace fp = base::filepath;

namespace {

base::Error fail(std::string_view message) { return base::Error::New(std::string(message)); }

// The selector is trimmed and compared without regard to ASCII case, so " Owl " finds "owl". A
// blank selector matches nothing, and the stored labels are not trimmed.
bool matchesLabel(std::string_view selector, std::string_view primary, const std::vector<std::string>& aliases) {
  std::string wanted = base::ToLowerASCII(base::TrimSpace(selector));
  if (wanted.empty()) return false;
  if (base::ToLowerASCII(primary) == wanted) return true;
  for (const auto& alias : aliases) {
    if (base::ToLowerASCII(alias) == wanted) return true;
  }
  return false;
}

std::vector<std::string> withFirst(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<std::string> out;
  out.reserve(rest.size() + 1);
  out.push_back(first);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

// ---- Selectors ----

bool BotRegistryEntry::MatchesSlug(std::string_view selector) const {
  return matchesLabel(selector, Name, SlugAliases);
}

bool BotRegistryEntry::MatchesProfile(std::string_view selector) const {
  return matchesLabel(selector, Handle, HandleAliases);
}

bool BotRegistryEntry::MatchesDaemonSelector(std::string_view selector) const {
  if (base::TrimSpace(selector).empty()) return false;
  return MatchesSlug(selector) || MatchesProfile(selector);
}

// Runs of white space become one space and the ends are dropped, so "  a \t b " gives "a b". An
// empty return means either that nothing was left or that the text was refused; callers cannot
// tell which.
std::string NormalizeBotDisplayNameForRegistry(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    // Steps by the decoded width so that multi-byte characters stay whole. Invalid bytes do not
    // count as space and are copied into the word unchanged.
    base::DecodedRune r = base::DecodeRune(text, i);
    if (r.valid && base::IsSpace(r.rune)) {
      flush();
    } else {
      word.append(text.substr(i, r.width));
    }
    i += r.width;
  }
  flush();
  // The limit of 100 counts characters after collapsing, not bytes, so long runs of spaces in the
  // input do not count against it.
  if (out.empty() || base::RuneCount(out) > 100 || out.find('\0') != std::string::npos ||
      detail::containsSecretValue(out)) {
    return "";
  }
  return out;
}

// ---- Shared text rules ----

namespace detail {

bool isBotNameText(std::string_view name) {
  // The length is in bytes, from 3 to 63, and the pattern must cover the whole name.
  return name.size() >= 3 && name.size() <= 63 && BusPatterns().botNamePattern.FullMatch(name);
}

bool isSafeRegistryIdentity(std::string_view value) {
  std::string_view trimmed = base::TrimSpace(value);
  // Line breaks are refused anywhere in the stored value, not only inside
  // the trimmed part: the value is kept untrimmed and ends up in records and
  // logs.
  return !trimmed.empty() && trimmed.size() <= 128 && !base::HasLineBreakOrNUL(value) &&
         !containsSecretValue(trimmed);
}

bool isSafeRegistryCredentialPath(std::string_view path) {
  // Absolute and home-relative paths are accepted as they stand. Other paths are cleaned first, so
  // the test sees where they really lead: "a/../b" becomes "b" and passes, "a/../../b" becomes
  // "../b" and is refused for leaving the home.
  if (!isSafePathString(path) || path.find("://") != std::string_view::npos) return false;
  if (path.starts_with('/') || path == "~" || path.starts_with("~/")) return true;
  std::string clean = fp::Clean(path);
  return clean != "." && clean != ".." && !clean.starts_with("../");
}

// Uses the strongest identity the entry has: bot id, then agent id, then handle. The prefix keeps
// the kinds apart, so a bot id and an agent id with the same text give different keys.
std::string registryBotIdentityKey(const BotRegistryEntry& entry) {
  if (!entry.BotID.empty()) return "bot:" + base::ToLowerASCII(entry.BotID);
  if (!entry.BotAgentID.empty()) return "agent:" + base::ToLowerASCII(entry.BotAgentID);
  return "handle:" + base::ToLowerASCII(entry.Handle);
}

bool isSafeManagedSessionTimezone(std::string_view zone) {
  // A blank zone is valid and means that none was set.
  if (base::TrimSpace(zone).empty()) return true;
  if (base::HasLineBreakOrNUL(zone) || containsSecretValue(zone)) return false;
  // LoadTimeZone returns an error value, so the negation is true when the zone could be loaded.
  return !base::LoadTimeZone(zone);
}

// ---- Shape ----

base::Error validateBotSlugAliases(std::string_view name, const std::vector<std::string>& aliases) {
  // Starting the set with the name itself makes an alias that repeats it a duplicate. Case is
  // ignored, so "Owl" and "owl" collide as well.
  std::set<std::string> seen{base::ToLowerASCII(name)};
  for (const auto& alias : aliases) {
    if (!isBotNameText(alias)) return fail("invalid bot slug alias");
    if (!seen.insert(base::ToLowerASCII(alias)).second) return fail("duplicate bot slug alias");
  }
  return {};
}

base::Error validateBotHandleAliases(std::string_view handle, const std::vector<std::string>& aliases) {
  // Same scheme as for the slugs, seeded with the handle and held to the handle pattern.
  std::set<std::string> seen{base::ToLowerASCII(handle)};
  for (const auto& alias : aliases) {
    if (!BusPatterns().profileHandlePattern.FullMatch(alias)) return fail("invalid bot handle alias");
    if (!seen.insert(base::ToLowerASCII(alias)).second) return fail("duplicate bot handle alias");
  }
  return {};
}

// Looks at one entry alone and stops at the first problem; comparing entries with each other comes
// later. The message ends up in the load errors, so it names the field and never quotes its value.
base::Error validateRegistryBotShape(const BotRegistryEntry& entry) {
  if (!isBotNameText(entry.Name)) return fail("invalid bot name");
  // The bot id may be left out, but the agent id below may not: isSafeRegistryIdentity refuses an
  // empty value.
  if (!entry.BotID.empty() && !isSafeRegistryIdentity(entry.BotID)) return fail("invalid bot id");
  if (!base::TrimSpace(entry.DisplayName).empty() &&
      (base::RuneCount(entry.DisplayName) > 100 || base::HasLineBreakOrNUL(entry.DisplayName) ||
       containsSecretValue(entry.DisplayName))) {
    return fail("invalid bot display name");
  }
  if (!BusPatterns().profileHandlePattern.FullMatch(entry.Handle)) return fail("invalid bot handle");
  BASE_RETURN_IF_ERROR(validateBotSlugAliases(entry.Name, entry.SlugAliases));
  BASE_RETURN_IF_ERROR(validateBotHandleAliases(entry.Handle, entry.HandleAliases));
  if (!isSafeRegistryIdentity(entry.BotAgentID)) return fail("invalid bot agent id");
  // Instructions must be set, though an empty text passes. Line breaks are allowed here, unlike in
  // the display name.
  if (!entry.AgentInstructions || entry.AgentInstructions->find('\0') != std::string::npos ||
      base::RuneCount(*entry.AgentInstructions) > 8000) {
    return fail("invalid agent instructions");
  }
  const ManagedSessionSetting& ms = entry.ManagedSession;
  // The settings of a disabled session are not checked, so bad values there do not refuse the bot.
  if (ms.Enabled) {
    if (!ms.Runtime.empty() && !knownAgentRuntime(ms.Runtime)) {
      return fail("invalid managed session runtime");
    }
    if (!normalizeAgentModel(ms.Model)) return fail("invalid managed session model");
    if (!knownSessionHost(ms.Host)) {
      return fail("invalid managed session host");
    }
    if (!isSafeManagedSessionTimezone(ms.Timezone)) return fail("invalid managed session timezone");
  }
  return {};
}

// ---- Validation against the profiles ----

ProfileReloadError registryProfileLoadError(std::string_view code, std::string_view message,
                                            std::string_view bot, std::string_view handle,
                                            const std::vector<FerlinsRepairHint>& hints) {
  ProfileReloadError err{.Code = std::string(code), .Message = std::string(message)};
  // Name and handle are copied into the error only when they are well formed, so arbitrary text
  // from the registry does not travel with it.
  if (isBotNameText(bot)) err.Bot = std::string(bot);
  if (BusPatterns().profileHandlePattern.FullMatch(handle)) err.Profile = std::string(handle);
  err.Hints = hints;
  return err;
}

std::vector<FerlinsRepairHint> credentialProfileHandleMismatchHints(const BotRegistryEntry& entry,
                                                                    const AgentProfile& profile) {
  // A hint is given when the profile still uses a handle that the entry lists as an alias: entry
  // "new" with alias "old" and a profile "old" gives a hint naming "new". A difference in case
  // alone gives none.
  if (entry.Handle.empty() || profile.Handle.empty()) return {};
  if (base::ToLowerASCII(entry.Handle) == base::ToLowerASCII(profile.Handle)) return {};
  if (!entry.MatchesProfile(profile.Handle)) return {};
  return {FerlinsRepairHint{
      .Code = std::string(kCanonicalProfileRenamed),
      .CanContinue = false,
      .CanonicalProfile = entry.Handle,
      .CanonicalBotName = entry.Name,
  }};
}

std::string managedSessionModelForProfile(std::string_view model, const AgentProfile& profile) {
  // The profile's model wins and is used as it is. The registry's model is normalized, and one
  // that cannot be normalized becomes empty.
  if (!profile.Model.empty()) return profile.Model;
  if (auto normalized = normalizeAgentModel(model)) return *normalized;
  return "";
}

bool duplicateRegistryLabel(const std::map<std::string, std::string>& labels,
                            const std::vector<std::string>& candidates, std::string_view key) {
  for (const auto& label : candidates) {
    auto it = labels.find(base::ToLowerASCII(label));
    // A label already held under the same key is not a clash; it takes a different bot to make
    // one. Keys of the map are lower case, hence the conversion.
    if (it != labels.end() && it->second != key) return true;
  }
  return false;
}

// Turns the written path into the absolute form used to look up a profile. With home "/h",
// "x/../owl.json" gives "/h/owl.json", while a path starting with "~/" goes through expandHome and
// does not depend on home.
base::Result<std::string> resolveRegistryPath(const std::string& home, std::string_view path) {
  if (!isSafeRegistryCredentialPath(path)) return std::unexpected(fail("invalid path"));
  std::string resolved(path);
  if (path == "~" || path.starts_with("~/")) {
    BASE_ASSIGN_OR_RETURN(resolved, expandHome(path));
  } else if (!path.starts_with('/')) {
    resolved = fp::Join(home, fp::Clean(path));
  }
  return absoluteCleanPath(resolved);
}

base::Result<std::string> absoluteCleanPath(std::string_view path) {
  if (fp::IsAbs(path)) return fp::Clean(path);
  BASE_ASSIGN_OR_RETURN(std::string wd, Getwd());
  return fp::Join(wd, path);
}

}  // namespace detail

// A refused entry adds one error and the loop goes on, so one bad bot does not take the others
// down. The cheaper checks on the entry and its labels run before the path is resolved and the
// profile looked up.
FerlinsRegistryLoad ValidateFerlinsRegistryEntries(const std::string& home,
                                                   const AgentProfilesByHandle& profiles,
                                                   const std::vector<BotRegistryEntry>& entries) {
  FerlinsRegistryLoad out;
  std::map<std::string, const AgentProfile*> by_path;
  // The map points into the caller's profiles, which outlive it. If two profiles share a path,
  // emplace keeps the first.
  for (const auto& [handle, profile] : profiles) by_path.emplace(profile.Path, &profile);
  std::set<std::string> bot_ids;
  std::set<std::string> bot_agent_ids;
  std::map<std::string, std::string> slug_labels;
  std::map<std::string, std::string> handle_labels;

  for (const BotRegistryEntry& entry : entries) {
    // Records the error but cannot leave the loop, so each call has to be followed by continue.
    auto refuse = [&](std::string_view code, std::string_view message,
                      const std::vector<FerlinsRepairHint>& hints = {}) {
      out.Errors.push_back(detail::registryProfileLoadError(code, message, entry.Name, entry.Handle, hints));
    };
    if (base::Error err = detail::validateRegistryBotShape(entry)) {
      refuse(kInvalidBot, err.Message());
      continue;
    }
    std::string key = detail::registryBotIdentityKey(entry);
    // The insert claims the id at once, even if the entry is refused further down; a later entry
    // with the same id is then still a duplicate. Labels work differently and are claimed at the
    // end.
    if (!entry.BotID.empty() && !bot_ids.insert(base::ToLowerASCII(entry.BotID)).second) {
      refuse(kDuplicateBotID, "duplicate bot id");
      continue;
    }
    if (!entry.BotAgentID.empty() && !bot_agent_ids.insert(base::ToLowerASCII(entry.BotAgentID)).second) {
      refuse(kDuplicateBotAgentID, "duplicate bot agent id");
      continue;
    }
    std::vector<std::string> slugs = withFirst(entry.Name, entry.SlugAliases);
    std::vector<std::string> handles = withFirst(entry.Handle, entry.HandleAliases);
    if (detail::duplicateRegistryLabel(slug_labels, slugs, key)) {
      refuse(kDuplicateBotName, "duplicate bot name");
      continue;
    }
    if (detail::duplicateRegistryLabel(handle_labels, handles, key)) {
      refuse(kDuplicateBotHandle, "duplicate bot handle");
      continue;
    }
    auto path = detail::resolveRegistryPath(home, entry.CredentialProfile);
    if (!path) {
      refuse(kInvalidCredentialProfile, "invalid credential profile");
      continue;
    }
    // The lookup is by exact text, which is why the path had to be made absolute and clean first.
    auto found = by_path.find(*path);
    if (found == by_path.end()) {
      refuse(kMissingCredentialProfile, "credential profile not loaded");
      continue;
    }
    const AgentProfile& profile = *found->second;
    // This comparison minds case, so "Owl" against "owl" is refused, and without a hint.
    if (profile.Handle != entry.Handle) {
      refuse(kHandleMismatch, "credential profile handle mismatch",
             detail::credentialProfileHandleMismatchHints(entry, profile));
      continue;
    }
    // Works on a copy because the fields below are overwritten and the caller's entries must stay
    // as they were read.
    BotRegistryEntry bot = entry;
    ManagedSessionSetting& ms = bot.ManagedSession;
    if (ms.Enabled) {
      // Saved before the profile can replace the runtime, so that what the registry said stays
      // available.
      bot.RegistryRuntime = ms.Runtime;
      // The profile's runtime comes first, then the registry's own, then the default. The shape
      // check lets an empty runtime through, and this is where it gets its value.
      if (!profile.Runtime.empty()) {
        ms.Runtime = profile.Runtime;
      } else if (!knownAgentRuntime(ms.Runtime)) {
        ms.Runtime = std::string(kRuntimeClaude);
      }
      ms.Model = detail::managedSessionModelForProfile(ms.Model, profile);
      if (ms.Host.empty()) ms.Host = "tmux";
    }
    // Reached by accepted entries alone, so the names of a refused bot stay free for a later one.
    for (const auto& label : slugs) slug_labels[base::ToLowerASCII(label)] = key;
    for (const auto& label : handles) handle_labels[base::ToLowerASCII(label)] = key;
    bot.CredentialPath = *path;
    out.Bots[bot.Name] = std::move(bot);
  }
  return out;
}

namespace detail {

// A home that does not exist yet is accepted. Lstat looks at the path itself, so a link is seen as
// a link instead of being followed.
base::Error validateFerlinsHomeTrust(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return {};
    return fail("could not inspect ferlins home");
  }
  if (st->IsSymlink()) return fail("ferlins home must not be a symlink");
  if (!st->IsDir()) return fail("ferlins home is not a directory");
  // The mask covers the write bits of group and others: mode 0755 passes, 0775 is refused.
  if ((st->mode & 022) != 0) return fail("ferlins home must not be group- or world-writable");
  return validateCurrentUserOwner(*st, "ferlins home");
}

base::Error validateRegistryFileTrust(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) {
    // Handed back unchanged, unlike in the home check, so that callers can tell a registry that is
    // not there from one that is not trusted.
    if (base::Is(st.error(), base::ErrNotExist)) return st.error();
    return fail("could not inspect ferlins registry");
  }
  if (st->IsSymlink()) return fail("ferlins registry must not be a symlink");
  if (!st->IsRegular()) return fail("ferlins registry is not a regular file");
  BASE_RETURN_IF_ERROR(validateCurrentUserOwner(*st, "ferlins registry"));
  if ((st->mode & 022) != 0) return fail("ferlins registry must not be group- or world-writable");
  return {};
}

}  // namespace detail

base::Result<std::string> ValidateFerlinsRegistryWriteTarget(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(std::string home, ResolveFerlinsHome(text));
  // The parent is checked first because the home may still have to be created in it.
  BASE_RETURN_IF_ERROR(detail::validateTrustedSearchPathDir(fp::Dir(home), "ferlins home parent"));
  auto st = base::Lstat(home);
  if (st) {
    if (st->IsSymlink()) return std::unexpected(fail("ferlins home must not be a symlink"));
    if (!st->IsDir()) return std::unexpected(fail("ferlins home is not a directory"));
    BASE_RETURN_IF_ERROR(detail::validateFerlinsHomeTrust(home));
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return std::unexpected(fail("could not inspect ferlins home"));
  }
  base::Error file = detail::validateRegistryFileTrust(fp::Join(home, kFerlinsRegistryFileName));
  // A missing file is fine for a write that would create it; any other complaint stops the write.
  if (file && !base::Is(file, base::ErrNotExist)) return std::unexpected(file);
  return home;
}

// ---- Loading ----

FerlinsRegistryLoad LoadFerlinsRegistry(const base::Context& /*ctx*/, const std::string& home,
                                        const AgentProfilesByHandle& profiles) {
  // Returned empty, without an error, when there is no registry. A registry that cannot be
  // trusted, read or decoded gives no bots and a single error with no bot or profile named.
  FerlinsRegistryLoad out;
  auto refuse = [&](std::string_view code, std::string_view message) {
    out.Errors.push_back(detail::registryProfileLoadError(code, message, "", ""));
    return out;
  };
  std::string path = fp::Join(home, kFerlinsRegistryFileName);
  if (base::Error err = detail::validateRegistryFileTrust(path)) {
    if (base::Is(err, base::ErrNotExist)) return out;
    return refuse(kUntrustedFerlinsRegistry, err.Message());
  }
  // Read through a descriptor opened without following links, so a file
  // swapped for a link after the check is not read.
  auto fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) {
    // The file can disappear between the check and the open, which counts as having no registry.
    if (base::Is(fd.error(), base::ErrNotExist)) return out;
    return refuse(kReadFerlinsRegistryFailed, "could not read ferlins registry");
  }
  // Checked again on the open descriptor, since the path may have changed since the first look.
  // The non-blocking open keeps a FIFO from hanging the load, and this test then refuses it.
  auto st = base::Fstat(fd->get());
  if (!st || !st->IsRegular()) return refuse(kReadFerlinsRegistryFailed, "could not read ferlins registry");
  auto data = base::ReadAll(fd->get());
  if (!data) return refuse(kReadFerlinsRegistryFailed, "could not read ferlins registry");
  auto entries = DecodeFerlinsRegistryEntries(*data);
  if (!entries) {
    // Told apart from broken JSON so that the message can name the bots array as the problem.
    if (base::Is(entries.error(), ErrFerlinsRegistryBotsMissing)) {
      return refuse(kInvalidFerlinsRegistry, "ferlins registry bots must be an array");
    }
    return refuse(kInvalidFerlinsRegistry, "invalid ferlins registry json");
  }
  return ValidateFerlinsRegistryEntries(home, profiles, *entries);
}

}  // namespace pellmorbus
