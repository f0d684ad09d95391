/*
 * Reads raw command-line arguments without the command's own flag set, to find help requests, dry
 * runs and flag values, and to part flags from positionals. FlagArgName classifies one argument;
 * the help scan and the two flag lookups then ask IsBooleanFlagName whether the next argument is
 * that flag's value and must be skipped. HasRootRuntimeFlag skips no values, and
 * InterspersedFlagArgs goes by the caller's set instead. Nothing is kept between calls, so they
 * may come in any order.
 */
#include "cmd/pellmor/shell/args.h"

#include <algorithm>
#include <array>

#include "internal/base/text.h"

namespace pellmor::cmd {

namespace {

// The boolean flags of every command's flag set (each takes no separate
// value). A scan without the command's flag set would take the argument after
// a boolean flag missing here for its value, and so miss a flag that follows
// it: HomeCheckProgramTest.EveryBooleanFlagOfEveryCommandBeforeALinkedHomeIsRefused
// holds this list to the commands' definitions.
constexpr std::array<std::string_view, 46> kBooleanFlagNames = {
    "cli",          "fix",          "yes",           "once",         "poll",
    "open",         "live",         "diff",          "json",         "check",
    "force",        "purge",        "detach",        "rewake",       "resume",
    "upload",       "no-live",      "no-open",       "discard",      "dry-run",
    "no-color",     "skip-cli",     "anonymous",     "no-upload",    "codex-only",
    "api-key-env",  "purge-local",  "token-stdin",   "skip-daemon",  "skip-docker",
    "value-stdin",  "codex-listen", "remove-image",  "secret-stdin", "skip-plugins",
    "all-accounts", "print-secret", "api-key-stdin", "keep-sync-root", "include-history",
    "purge-sync-root", "unsafe-dev-host", "resume-detached", "force-development",
    "responds-to-mentions", "copy-next-to-original",
};

// The boolean words of ParseBool: 1 true, 0 false, -1 for text it does not understand.
int parseBoolText(std::string_view v) {
  static constexpr std::array<std::string_view, 6> t = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> f = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(t.begin(), t.end(), v) != t.end()) return 1;
  if (std::find(f.begin(), f.end(), v) != f.end()) return 0;
  return -1;
}

// Cuts at the first '=', so "--a=b=c" gives "b=c". The view points into arg and must not outlive
// it.
std::string_view flagValueText(std::string_view arg) {
  auto eq = arg.find('=');
  return eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
}

}  // namespace

// Any number of leading dashes counts, so "-origin=x" and "--origin=x" both give the name "origin"
// with HasValue set. "-", "--" and "--=x" have no name and are not flags.
FlagArg FlagArgName(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  size_t start = arg.find_first_not_of('-');
  if (start == std::string_view::npos) return {};
  std::string_view rest = arg.substr(start);
  auto eq = rest.find('=');
  std::string_view name = rest.substr(0, eq);
  if (name.empty()) return {};
  return {std::string(name), eq != std::string_view::npos, true};
}

bool IsBooleanFlagName(std::string_view name) {
  return std::find(kBooleanFlagNames.begin(), kBooleanFlagNames.end(), name) != kBooleanFlagNames.end();
}

bool CommandIsHelpInvocation(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h") return true;
    FlagArg f = FlagArgName(a);
    // In "--origin -h" the -h is the text of origin, not a request for help.
    if (f.IsFlag && !f.HasValue && !IsBooleanFlagName(f.Name)) ++i;  // its value
  }
  if (args.empty()) return true;
  if (args[0] == "help") return true;
  if (args.size() == 2 && args[1] == "help" &&
      (args[0] == "auth" || args[0] == "sync" || args[0] == "ephemeral" || args[0] == "ferlins")) {
    return true;
  }
  return args.size() == 3 && args[0] == "sync" && args[1] == "broker" && args[2] == "help";
}

// The command words are matched by position, so they must come before the flags: "bus install
// --dry-run" is a dry run. For a command not named here the answer is false even with the flag.
bool CommandIsDryRun(const Args& args) {
  if (!CommandHasFlag(args, "dry-run") || args.empty()) return false;
  const std::string& cmd = args[0];
  if (cmd == "upgrade" || cmd == "uninstall") return true;
  if (args.size() < 2) return false;
  const std::string& sub = args[1];
  return (cmd == "bus" && (sub == "install" || sub == "repair")) || (cmd == "daemon" && sub == "install") ||
         (cmd == "docs" && sub == "import") || (cmd == "messages" && sub == "repair");
}

// The last occurrence wins, and nullopt means the flag never came. Ask only for flags that take a
// value: the argument after a bare one is consumed whatever it looks like, even "--".
std::optional<std::string> CommandFlagText(const Args& args, std::string_view name) {
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    FlagArg f = FlagArgName(args[i]);
    if (!f.IsFlag) continue;
    if (f.Name == name) {
      if (f.HasValue) {
        value = std::string(flagValueText(args[i]));
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        // The flag came last with no value: an empty string, still distinct from an absent flag.
        value = std::string();
      }
      continue;
    }
    if (f.HasValue || IsBooleanFlagName(f.Name)) continue;
    ++i;  // skip the value of another flag
  }
  return value;
}

std::string CommandFlagValue(const Args& args, std::string_view name) {
  return std::string(base::TrimSpace(CommandFlagText(args, name).value_or("")));
}

// Meant for boolean flags, as the argument after a match is scanned in its own right.
bool CommandHasFlag(const Args& args, std::string_view name) {
  bool present = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    FlagArg f = FlagArgName(args[i]);
    if (!f.IsFlag) continue;
    if (f.Name == name) {
      // A later occurrence overrides an earlier one, so "--dry-run --dry-run=false" ends as
      // absent. Text that is no boolean word counts as present.
      present = !f.HasValue || parseBoolText(flagValueText(args[i])) != 0;
      continue;
    }
    if (f.HasValue || IsBooleanFlagName(f.Name)) continue;
    ++i;
  }
  return present;
}

bool HasRootRuntimeFlag(const Args& args) {
  if (args.empty() || args[0].empty() || args[0][0] != '-') return false;
  for (const std::string& a : args) {
    if (a == "--") return false;
    FlagArg f = FlagArgName(a);
    if (f.IsFlag && f.Name == "runtime") return true;
  }
  return false;
}

// With "origin" in valueFlags, "a --origin x -- --b" gives the flags "--origin", "x" and the
// positionals "a", "--b"; the "--" itself is dropped. A flag outside valueFlags leaves the next
// argument to be judged by itself.
base::Result<InterspersedArgs> InterspersedFlagArgs(const Args& args, const std::set<std::string>& valueFlags) {
  InterspersedArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.Positionals.insert(out.Positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    FlagArg f = FlagArgName(a);
    if (!f.IsFlag) {
      out.Positionals.push_back(a);
      continue;
    }
    out.Flags.push_back(a);
    if (!f.HasValue && valueFlags.count(f.Name)) {
      if (i + 1 >= args.size()) return std::unexpected(base::Errorf("flag needs an argument: -%s", f.Name));
      out.Flags.push_back(args[++i]);
    }
  }
  return out;
}

}  // namespace pellmor::cmd
