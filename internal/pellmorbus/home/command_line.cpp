/*
 * Builds the `pellmor` command line a person can type to act on a given home, kept as short as the
 * current selection allows. PellmorCommandFor first looks for a reason to print the bare words,
 * then tries the home's saved account, then falls back to the home path. The flag set by
 * PrintCommandLinesForAnotherShell is shared by the whole process and switches off both checks
 * against this process's own environment and active account.
 */
#include "internal/pellmorbus/home/command_line.h"

#include <atomic>
#include <optional>

#include "internal/base/base_seams.h"
#include "internal/base/equal_fold.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/selection.h"

namespace pellmorbus {
namespace {

std::atomic<bool> anotherShell{false};

// Whether the selector (a saved name, handle or account id) names p, as the
// account selection matches it.
bool commandLineSelectorNames(std::string_view selector, const Principal& p) {
  // The account id takes part only when it is set. The selector "production" also matches an
  // account named "default", but "default" does not match one named "production".
  return base::EqualFoldASCII(selector, p.Name) || base::EqualFoldASCII(selector, p.Account) ||
         (!p.AccountID.empty() && base::EqualFoldASCII(selector, p.AccountID)) ||
         (base::EqualFoldASCII(selector, "production") && base::EqualFoldASCII(p.Name, "default"));
}

// The saved account of home: the one saved under name there, else the only
// one saved there (a home reached through PELLMOR_IO_HOME carries no name).
std::optional<Principal> savedAccountOfHome(const SavedPrincipals* saved, const std::string& home,
                                            std::string_view name) {
  if (saved == nullptr) return std::nullopt;
  std::optional<Principal> only;
  int there = 0;
  for (const Principal& s : saved->principals) {
    if (base::filepath::Clean(s.Home) != home) continue;
    if (!name.empty() && base::EqualFoldASCII(s.Name, name)) return s;
    ++there;
    only = s;
  }
  // A name that matched nothing gives no account, even if exactly one is saved here, so the home
  // is not credited to a different account. Without a name, two accounts at the same home are
  // ambiguous and also give none.
  if (there == 1 && name.empty()) return only;
  return std::nullopt;
}

}  // namespace

void PrintCommandLinesForAnotherShell(bool another) { anotherShell.store(another); }

std::string PellmorCommandFor(const Paths& paths, std::string_view words) {
  const std::string plain = "pellmor " + std::string(words);
  const std::string home = base::filepath::Clean(paths.Home);
  const bool named = anotherShell.load();
  auto homeOverride = PellmorIOHomeOverride();
  const bool overridden = !named && homeOverride && homeOverride->has_value();
  // An override naming a different home falls through, and `overridden` then skips the account
  // check below as well.
  if (overridden && base::filepath::Clean(**homeOverride) == home) return plain;

  const Principal& p = paths.Principal;
  const std::string name(base::TrimSpace(p.Name));
  auto saved = SavedPrincipalsReadOnly();
  const std::optional<Principal> savedHere = savedAccountOfHome(saved ? &*saved : nullptr, home, name);
  if (!named && !overridden && !name.empty()) {
    std::string selected(base::TrimSpace(base::Getenv("PELLMOR_IO_ACCOUNT")));
    if (selected.empty() && saved) {
      selected = std::string(base::TrimSpace(saved->active));
      // "default" is assumed when no registry exists or when accounts are saved without an active
      // one; an existing but empty registry selects nothing.
      if (selected.empty() && (!saved->registry_exists || !saved->principals.empty())) selected = "default";
    }
    // A matching selector is not enough for an account that is no longer saved: unless it is
    // "default", the home has to be spelled out.
    if (!selected.empty() && commandLineSelectorNames(selected, p) && (savedHere || name == "default")) return plain;
  }
  if (savedHere) {
    const std::string origin(base::TrimSpace(savedHere->Origin));
    if (!origin.empty()) {
      return "pellmor --origin " + base::ShellQuoteWord(origin) + " --account " +
             base::ShellQuoteWord(savedHere->Name) + " " + std::string(words);
    }
  }
  if (home.empty() || home == ".") return plain;
  return plain + " --home " + base::ShellQuoteWord(home);
}

}  // namespace pellmorbus
