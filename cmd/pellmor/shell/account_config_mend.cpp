#include "cmd/pellmor/shell/account_config_mend.h"

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/pellmor/shell/term.h"
#include "internal/base/aside.h"
#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/equal_fold.h"
#include "internal/base/lstat_if_present.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/selection.h"

namespace pellmor::cmd {

namespace {

namespace fp = base::filepath;
namespace pb = pellmorbus;

std::string registryPath() {
  auto path = pb::detail::principalRegistryPath();
  return path ? *path : std::string();
}

// Whether a chmod alone makes the file usable: a regular file of this user
// whose text reads as a registry (or cannot be read before the chmod).
bool onlyTheModeIsWrong(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st || st->IsSymlink() || !st->IsRegular() || st->Perm() == 0600) return false;
  if (st->uid != static_cast<uint32_t>(base::Geteuid())) return false;
  auto data = base::ReadRegularFileNoFollow(path, pb::kHomeConfigReadLimit);
  if (!data) return base::HasErrno(data.error(), EACCES);
  return pb::detail::decodePrincipalRegistryTOML(*data).has_value();
}

// An account home below the principals folder that holds a pairing.
struct pairedHome {
  std::string home, origin, handle;
};

// The homes below the principals folder of the root home that hold a
// pairing and that no saved record of registry names; nothing is written.
std::vector<pairedHome> pairedHomesBelowRoot(const pb::detail::principalRegistry* registry) {
  std::vector<pairedHome> out;
  auto root = pb::EnvProduction.DefaultHomeDir();
  if (!root) return out;
  const std::string principals = fp::Join(*root, "principals");
  auto entries = base::ReadDir(principals);
  if (!entries) return out;
  for (const base::DirEntry& e : *entries) {
    const std::string home = fp::Join(principals, e.name);
    auto st = base::Lstat(home);
    if (!st || !st->IsDir()) continue;
    bool saved = false;
    if (registry != nullptr && registry->Accounts) {
      for (const auto& [name, record] : *registry->Accounts) {
        auto expanded = pb::detail::expandHome(record.Home);
        if (expanded && fp::Clean(*expanded) == fp::Clean(home)) saved = true;
      }
    }
    if (saved) continue;
    pb::Principal p;
    p.Home = home;
    auto paths = pb::ResolvePathsForPrincipal(p);
    if (!paths) continue;
    auto auths = pb::ReadDaemonAuthsWithoutMigration(*paths);
    if (!auths) continue;
    for (const auto& [origin, auth] : *auths) {
      std::string handle(base::TrimSpace(auth.OwnerHandle));
      if (handle.empty()) handle = std::string(base::TrimSpace(auth.AccountID));
      out.push_back({home, origin, handle});
    }
  }
  return out;
}

std::string signInLine(const pairedHome& h) {
  std::vector<std::string> args = {"pellmor", "auth", "login", "--origin", h.origin};
  if (!h.handle.empty()) args.insert(args.end(), {"--account", h.handle});
  return RenderCommand(args);
}

std::string signInLines(const std::vector<pairedHome>& homes) {
  std::string out;
  for (const pairedHome& h : homes) out += "\n  " + signInLine(h);
  return out;
}

// The saved name that a registry file moved aside still names as active,
// when its text is there to read (a registry damaged in a line of its own,
// say) and the mend brings that account back: a built-in one, which the
// registry made anew saves again, or one whose home is among those signed
// in again. None when it cannot tell.
std::optional<std::string> activeBeforeDamage(const std::string& path, const std::vector<pairedHome>& signedIn) {
  auto data = base::ReadRegularFileNoFollow(path, pb::kHomeConfigReadLimit);
  if (!data) return std::nullopt;
  std::string active, section;
  std::map<std::string, std::string> homes;  // as far as each line reads
  bool inSection = false;
  for (std::string_view line : base::SplitString(*data, '\n')) {
    line = base::TrimSpace(line);
    if (line.starts_with('[')) {
      inSection = true;
      section.clear();
      if (line.starts_with("[principals.") && line.ends_with(']')) section = line.substr(12, line.size() - 13);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    auto value = pb::detail::parseTOMLString(base::TrimSpace(line.substr(eq + 1)));
    if (!value) continue;
    if (!inSection && key == "active") active = *value;
    if (inSection && !section.empty() && key == "home") homes[section] = *value;
  }
  if (!pb::detail::isSavedAccountName(active)) return std::nullopt;
  const std::string lower = base::ToLowerASCII(active);
  if (lower == "default" || lower == "production") return "default";
  if (lower == "staging") {
    auto home = pb::EnvStaging.DefaultHomeDir();
    if (!home) return std::nullopt;
    auto st = base::Lstat(*home);
    if (st && st->IsDir()) return "staging";
    return std::nullopt;
  }
  auto it = homes.find(active);
  if (it == homes.end()) return std::nullopt;
  auto expanded = pb::detail::expandHome(it->second);
  if (!expanded) return std::nullopt;
  for (const pairedHome& h : signedIn) {
    if (fp::Clean(h.home) == fp::Clean(*expanded)) return active;
  }
  return std::nullopt;
}

base::Error unusableRegistry(const base::Error& err) {
  const std::string path = registryPath();
  std::string text = err.Message();
  text += base::Sprintf("\nThe saved-account registry %s cannot be used; it was left as it is, and so was every "
                        "account home and its daemon (a command given --home or PELLMOR_IO_HOME works without it).",
                        path);
  if (onlyTheModeIsWrong(path)) {
    text += "\nTo mend it, make it private again:\n  " + RenderCommand({"chmod", "600", path});
    return base::Error::Wrapping(std::move(text), {err});
  }
  const std::string aside = base::FreeAsideName(path, "damaged");
  std::vector<pairedHome> homes = pairedHomesBelowRoot(nullptr);
  // A sign-in makes its account the active one; the last step gives that
  // back to the account that was (or to the one the registry made anew
  // makes active, when the damaged file no longer tells).
  const std::optional<std::string> before = activeBeforeDamage(path, homes);
  const std::string active = before.value_or("default");
  text += base::Sprintf(
      "\nTo mend it, move it aside (it is kept as %s), let the accounts of the built-in homes be saved anew, "
      "sign every other account in again (each keeps its existing home and pairing) and %s:\n  %s\n  %s",
      aside,
      before ? "switch back to " + active + ", the account that was active" : "keep " + active + " the active account",
      RenderCommand({"mv", "--", path, aside}), RenderCommand({"pellmor", "auth", "list"}));
  text += homes.empty() ? "\n  " + RenderCommand({"pellmor", "auth", "login", "--origin", "<origin>"})
                        : signInLines(homes);
  text += "\n  " + RenderCommand({"pellmor", "auth", "switch", active});
  return base::Error::Wrapping(std::move(text), {err});
}

base::Error unsavedAccount(const base::Error& err, bool registryWasPresent) {
  const std::string path = registryPath();
  std::string text = err.Message();
  std::optional<pb::detail::registryRead> read;
  if (auto r = pb::detail::readPrincipalRegistry(path)) read = std::move(*r);
  if (!registryWasPresent) {
    text += base::Sprintf("\nThe saved-account registry %s was missing", path);
    text += read && read->exists ? "; it was made anew from the built-in homes." : ".";
  }
  std::vector<pairedHome> homes = pairedHomesBelowRoot(read && read->exists ? &read->registry : nullptr);
  if (!homes.empty()) {
    // A sign-in makes its account the active one; the last step gives that
    // back to the account that is active now (the built-in one that a
    // registry made anew makes active, while there is none).
    const std::string active = !read ? "" : read->exists ? read->registry.Active : "default";
    text += "\nThese account homes hold a pairing that no saved account names; signing in again saves the account "
            "with its existing home and pairing";
    text += active.empty() ? ":" : ", and the last step keeps " + active + " the active account:";
    for (const pairedHome& h : homes) text += "\n  " + signInLine(h) + "   # " + h.home;
    if (!active.empty()) text += "\n  " + RenderCommand({"pellmor", "auth", "switch", active});
  } else if (!registryWasPresent) {
    text += "\nSign the account in again: " + RenderCommand({"pellmor", "auth", "login", "--origin", "<origin>"});
  }
  return base::Error::Wrapping(std::move(text), {err});
}

}  // namespace

bool AccountConfigPresent() {
  const std::string path = registryPath();
  if (path.empty()) return false;
  auto st = base::LstatIfPresent(path);
  return !st || st->has_value();
}

base::Error WithAccountConfigMend(base::Error err, bool registryWasPresent) {
  if (!err) return err;
  if (base::Is(err, pb::ErrAccountConfigUnusable)) return unusableRegistry(err);
  if (base::Is(err, pb::ErrAccountNotConfigured)) return unsavedAccount(err, registryWasPresent);
  return err;
}

std::string AccountConfigBypassNote(const base::Error& err) {
  return base::Sprintf("Note: the saved-account registry %s is not used (%s); going on with the given home.\n",
                       registryPath(), err.Message());
}

}  // namespace pellmor::cmd
