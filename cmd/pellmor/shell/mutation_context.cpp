/*
 * Decides from the arguments whether a command changes anything, works out the account and origin
 * it would act on, and writes them as one line to standard error. WriteCommandMutationContext runs
 * these steps in order and stops at the first refusal, before anything is written. The target
 * starts from the caller's account and is then overridden by flags, with conflicting origins or
 * accounts refused. ConfirmProductionMutation stands apart: a caller asks it with a target already
 * resolved.
 */
#include "cmd/pellmor/shell/mutation_context.h"

#include "cmd/pellmor/shell/sync_target.h"

#include <unistd.h>

#include <array>
#include <iostream>

#include "cmd/pellmor/shell/term.h"
#include "internal/base/equal_fold.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/pairing/completion.h"

namespace pellmor::cmd {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

template <size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// The subcommand: the second argument, or none when missing or a flag.
std::string subcommand(const Args& args) {
  // Only the second position counts: in `sync --x stop` the flag hides `stop` and the result is
  // empty.
  if (args.size() < 2 || base::HasPrefix(args[1], "-")) return "";
  return args[1];
}

std::string stripAt(std::string_view v) {
  std::string t = trimmed(v);
  // Removes one leading @ only, after trimming.
  if (!t.empty() && t[0] == '@') t.erase(0, 1);
  return t;
}

// A known origin outranks the stored channel, so the two cannot contradict each other in the
// printed line; the current environment is the last resort.
std::string channelOf(const Principal& target) {
  if (!trimmed(target.Origin).empty()) return home::IsProductionOrigin(target.Origin) ? "production" : "staging";
  if (!trimmed(target.Channel).empty()) return target.Channel;
  return home::CurrentEnvironment();
}

}  // namespace

base::Seam<base::Result<Principal>(std::string_view)> SyncStoredMutationTarget(syncStoredMutationTarget);

bool SyncCommandMutates(const Args& args) {
  std::string sub = subcommand(args);
  // A bare `sync`, or one followed directly by a flag, counts as `once` and therefore as a change.
  // MutationTarget applies the same default.
  if (sub.empty()) sub = "once";
  static constexpr std::array<std::string_view, 7> mutating = {"once", "stop", "login", "start",
                                                               "watch", "enable", "disable"};
  if (oneOf(sub, mutating)) return true;
  if (sub == "live") {
    // `sync live x` changes something; `sync live`, `sync live --x` and `sync live status` do not.
    return args.size() >= 3 && (args[2].empty() || !base::HasPrefix(args[2], "-")) && args[2] != "status";
  }
  return false;
}

bool CommandMutates(const Args& args) {
  if (args.empty()) return false;
  // Tested before the dry-run exemption, so a root runtime flag counts as a change even beside
  // --dry-run.
  if (HasRootRuntimeFlag(args)) return true;
  const std::string& word = args[0];
  static constexpr std::array<std::string_view, 6> dryRunnable = {"bus", "docs", "daemon", "upgrade", "messages",
                                                                  "uninstall"};
  // Only these words are exempted by --dry-run; `sync once --dry-run` still counts as a change.
  if (CommandHasFlag(args, "dry-run") && oneOf(word, dryRunnable)) return false;
  const std::string sub = subcommand(args);
  auto third = [&]() -> std::string { return args.size() >= 3 ? args[2] : ""; };
  if (word == "bus" || word == "daemon") {
    static constexpr std::array<std::string_view, 9> subs = {"run",     "stop",    "pair",      "init",           "start",
                                                             "repair",  "install", "uninstall", "reload-profiles"};
    return oneOf(sub, subs);
  }
  if (word == "mcp") return sub == "run";
  if (word == "run" || word == "upgrade" || word == "diagnose" || word == "uninstall" || word == "session-exec") {
    return true;
  }
  if (word == "sync") return SyncCommandMutates(args);
  if (word == "docs") return sub == "create" || sub == "import";
  if (word == "skill") return sub == "install";
  if (word == "login") return false;
  // The second argument may be a profile instead of a subcommand, so everything but a flag, an
  // empty value or `handles` counts.
  if (word == "listen") return !sub.empty() && sub != "handles";
  if (word == "plugin" || word == "doctor") return CommandHasFlag(args, "fix");
  if (word == "secrets") return sub == "add";
  if (word == "ferlins") {
    return sub == "setup" || sub == "register" || sub == "team-setup" || sub == "team-resync" ||
           (sub == "session" && third() == "reset");
  }
  if (word == "runtime") {
    return sub == "stop" || (args.size() >= 3 && args[1] == "slot" &&
                             (args[2] == "enable" || args[2] == "update" || args[2] == "disable"));
  }
  if (word == "messages") {
    static constexpr std::array<std::string_view, 6> subs = {"ack", "send", "renew", "repair", "receive", "release"};
    return oneOf(sub, subs) || (sub == "wait" && CommandHasFlag(args, "rewake"));
  }
  if (word == "sessions") return sub == "start" || sub == "stop" || sub == "nudge";
  if (word == "activity") return sub == "complete";
  if (word == "ephemeral") return sub == "ensure";
  // An unlisted command counts as changing nothing: WriteCommandMutationContext then prints no
  // line and skips the origin and account refusals, so a new changing command needs an entry
  // above.
  return false;
}

// The commands that may name an origin other than the selected account's. MutationTarget makes the
// same ones anonymous, so the two conditions have to stay in step.
bool CommandAllowsForeignOrigin(const Args& args) {
  const std::string sub = subcommand(args);
  if (args.empty()) return false;
  return (args[0] == "docs" && sub == "create" && CommandHasFlag(args, "anonymous")) ||
         (args[0] == "skill" && sub == "install");
}

// The part before the first dot: `@acme.alpha` gives `acme`, and a value without a dot is returned
// whole.
std::string CommandAccountHint(std::string_view value) {
  std::string v = stripAt(value);
  auto dot = v.find('.');
  return dot == std::string::npos ? v : v.substr(0, dot);
}

std::string MutationAccountLabel(const Principal& target) {
  // The account may be the owner handle the service gave at pairing: it
  // reaches the terminal escaped when it is not plain visible text.
  std::string account = trimmed(target.Account);
  if (!account.empty()) return pellmorbus::pairingShown(account);
  std::string name = trimmed(target.Name);
  return name.empty() ? "unknown" : pellmorbus::pairingShown(name);
}

base::Result<Principal> MutationTarget(const Args& args, const Principal& account) {
  Principal target = account;
  const std::string word = args.empty() ? "" : args[0];
  const std::string sub = subcommand(args);
  std::string homeValue;
  // `skill` does not have its --home read here, so the caller's account stays the starting point.
  if (word != "skill") {
    homeValue = CommandFlagValue(args, "home");
    if (!homeValue.empty()) {
      BASE_ASSIGN_OR_RETURN(Paths paths, home::ResolvePaths(homeValue));
      // Replaces the whole principal; nothing of the caller's account is merged in.
      target = paths.Principal;
    }
  }
  if (word == "sync") {
    std::string syncSub = sub.empty() ? "once" : sub;
    // These sync subcommands act on the stored target, so the origin and account flags below are
    // not looked at for them.
    if (syncSub != "login" && syncSub != "logout" && syncSub != "recover") return SyncStoredMutationTarget(homeValue);
  }
  if ((word == "docs" && sub == "create" && CommandHasFlag(args, "anonymous")) || (word == "skill" && sub == "install")) {
    // The origin is kept as the default destination; only the identity is dropped.
    target.Account = "anonymous";
    target.AccountID.clear();
    target.Name.clear();
  }

  std::string origin = CommandFlagValue(args, "origin");
  // --origin wins when both flags are given.
  if (origin.empty()) origin = CommandFlagValue(args, "base-url");
  if (!origin.empty()) {
    BASE_ASSIGN_OR_RETURN(std::string normalized, home::NormalizeOrigin(origin));
    if (normalized.empty()) return std::unexpected(base::Error::New("origin is empty"));
    // Refused only when the account has both a name and an origin to contradict. The stored origin
    // is compared as it stands, so one not in normalized form would count as different.
    if (!trimmed(target.Name).empty() && !trimmed(target.Origin).empty() && normalized != target.Origin &&
        !CommandAllowsForeignOrigin(args)) {
      return std::unexpected(base::Errorf(
          "refusing origin change: account %s targets %s, but --base-url targets %s; add or select the matching account",
          MutationAccountLabel(target), target.Origin, normalized));
    }
    target.Origin = normalized;
    // Derived again from the new origin, as the old channel may belong to another one.
    target.Channel = home::IsProductionOrigin(normalized) ? "production" : "staging";
  }

  std::string hint;
  for (std::string_view flag : {"owner", "profile", "handle", "bot"}) {
    std::string v = stripAt(CommandFlagValue(args, flag));
    if (v.empty()) continue;
    // The first usable flag decides. Without a dot only --owner names an account: `--profile
    // alpha` is passed over, while `--profile acme.alpha` gives `acme`.
    if (flag != "owner" && v.find('.') == std::string::npos) continue;
    hint = CommandAccountHint(v);
    break;
  }
  if (hint.empty() && args.size() >= 2) {
    const std::string& second = args[1];
    // `run` needs a dot in its argument to take it as a profile, whereas `listen acme` already
    // gives the hint `acme`.
    if (word == "run" && second.find('.') != std::string::npos && !base::HasPrefix(second, "-")) {
      hint = CommandAccountHint(second);
    } else if (word == "listen" && second != "handles" && second != "claim" && second != "release" &&
               second != "codex" && !second.empty() &&
               !base::HasPrefix(second, "-")) {
      hint = CommandAccountHint(second);
    }
  }
  std::string current = trimmed(target.Account);
  // An ag_ account is an identifier, not a handle, so it cannot be compared with the hint; an
  // empty or anonymous account has nothing to contradict. Letter case is ignored: `Acme` matches
  // `acme`.
  if (!hint.empty() && !current.empty() && current != "anonymous" && !base::HasPrefix(base::ToLowerASCII(current), "ag_") &&
      !base::EqualFoldASCII(current, hint)) {
    return std::unexpected(base::Errorf(
        "refusing account change: account %s is selected, but the requested profile belongs to account %s", current,
        hint));
  }
  // The hint may be empty too; the label then falls back to the name or `unknown`.
  if (current.empty()) target.Account = hint;
  return target;
}

std::string MutationContextLine(const Principal& target) {
  std::string accountID = trimmed(target.AccountID);
  std::string account = trimmed(target.Account);
  // An account in ag_ form doubles as the account id when none is stored.
  if (accountID.empty() && base::HasPrefix(base::ToLowerASCII(account), "ag_")) accountID = account;
  if (accountID.empty()) accountID = "unknown";
  std::string name = trimmed(target.Name);
  if (name.empty()) name = "unknown";
  // IsMutationContextLine looks for these keys with their leading spaces, so a renamed key must
  // change in both places.
  return base::Sprintf("account=%s origin=%s channel=%s account_id=%s account_name=%s\n", MutationAccountLabel(target),
                       pellmorbus::pairingShown(target.Origin), channelOf(target), pellmorbus::pairingShown(accountID),
                       pellmorbus::pairingShown(name));
}

bool IsMutationContextLine(std::string_view line) {
  line = base::TrimSpace(line);
  return line.starts_with("account=") && line.find(" origin=") != std::string_view::npos &&
         line.find(" channel=") != std::string_view::npos && line.find(" account_id=") != std::string_view::npos &&
         line.find(" account_name=") != std::string_view::npos;
}

void WriteMutationContext(const Principal& target) {
  std::string line = MutationContextLine(target);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

base::Error WriteCommandMutationContext(const Args& args, const Principal& account) {
  // Returns before the target is resolved, so a command that only reads is not refused for a
  // conflicting flag.
  if (!CommandMutates(args)) return {};
  auto target = MutationTarget(args, account);
  if (!target) return target.error();
  WriteMutationContext(*target);
  return {};
}

// True means go on, false that the person declined, and an error that nobody could be asked.
// Outside production, or with yes set, nothing is asked.
base::Result<bool> ConfirmProductionMutation(std::FILE* out, const Principal& target, bool yes,
                                             std::string_view action) {
  if (!home::IsProductionOrigin(target.Origin) || yes) return true;
  if (!StdinIsInteractive()) {
    return std::unexpected(base::Errorf(
        "refusing destructive production operation without confirmation; re-run with --yes (account=%s origin=%s)",
        MutationAccountLabel(target), target.Origin));
  }
  std::string prompt =
      base::Sprintf("%s for account=%s origin=%s? [y/N] ", action, MutationAccountLabel(target), target.Origin);
  std::fwrite(prompt.data(), 1, prompt.size(), out);
  // The prompt ends without a newline and could otherwise sit in the buffer while the read waits.
  std::fflush(out);
  std::string line;
  // At end of input the line stays empty, which counts as no.
  std::getline(std::cin, line);
  std::string answer = base::ToLowerASCII(base::TrimSpace(line));
  if (answer == "y" || answer == "yes") return true;
  std::fputs("cancelled\n", out);
  return false;
}

}  // namespace pellmor::cmd
