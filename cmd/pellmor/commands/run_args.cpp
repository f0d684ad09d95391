// `pellmor run`: the command line and the targets it names.
#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/commands/run.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "internal/base/base_seams.h"
#include "internal/base/patterns.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/agent_text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/profiles.h"

namespace pellmor::cmd {

namespace {

bool runArgIsProfileHandle(std::string_view s) { return pellmorbus::BusPatterns().profileHandlePattern.FullMatch(s); }

std::string dropOneAt(std::string s) {
  if (s.starts_with('@')) s.erase(0, 1);
  return s;
}

// The value of a flag that takes one: inline after "=", else the next
// argument (even one that begins with "-").
base::Result<std::string> consumeRuntimeRunFlagValue(std::string_view name, std::string_view arg, bool inlineValue,
                                                     const Args& args, size_t& i) {
  std::string value;
  if (inlineValue) {
    value = std::string(arg.substr(arg.find('=') + 1));
  } else {
    if (i + 1 >= args.size()) return std::unexpected(base::Errorf("flag needs an argument: --%s", name));
    value = args[++i];
  }
  if (value.empty()) return std::unexpected(base::Errorf("flag needs an argument: --%s", name));
  if (base::HasLineBreakOrNUL(value)) return std::unexpected(base::Errorf("invalid --%s value", name));
  return value;
}

bool toleratedLoadError(const pellmorbus::ProfileReloadError& e) {
  return e.Code == pellmorbus::kInvalidAgentAlias || e.Code == pellmorbus::kInvalidAgentProfile ||
         e.Code == "DUPLICATE_AGENT_PROFILE";
}

std::string describeLoadErrors(const std::vector<pellmorbus::ProfileReloadError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += " ";
    out += "{" + errors[i].Code + ": " + errors[i].Message;
    if (!errors[i].Profile.empty()) out += " (profile " + errors[i].Profile + ")";
    out += "}";
  }
  return out + "]";
}

}  // namespace

bool IsSetupAttemptID(std::string_view id) {
  static const base::Pattern pattern = base::MustCompile("^fla_[A-Za-z0-9_-]{12,80}$");
  return pattern.FullMatch(id);
}

const base::Error& ErrFerlinsRunShortcutNotFound() {
  static const base::Error e = base::Error::Sentinel("ferlins run shortcut not found");
  return e;
}

const base::Error& ErrFerlinsRunStateUnavailable() {
  static const base::Error e = base::Error::Sentinel("ferlins run state unavailable");
  return e;
}

base::Result<RuntimeRunOptions> ParseRuntimeRunArgs(const Args& args) {
  RuntimeRunOptions o;
  bool modelFlag = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      o.Args.insert(o.Args.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    FlagArg f = FlagArgName(arg);
    if (!f.IsFlag) {
      o.Args.push_back(arg);
      continue;
    }
    static const std::vector<std::string_view> kValueFlags = {"runtime", "profile", "home", "model",
                                                               "role",    "cwd",     "setup-attempt-id"};
    bool takesValue = false;
    for (auto n : kValueFlags) takesValue = takesValue || f.Name == n;
    if (takesValue) {
      BASE_ASSIGN_OR_RETURN(std::string v, consumeRuntimeRunFlagValue(f.Name, arg, f.HasValue, args, i));
      if (f.Name == "runtime") o.Runtime = v;
      else if (f.Name == "profile") o.Profile = dropOneAt(v);
      else if (f.Name == "home") o.Home = v;
      else if (f.Name == "model") {
        o.Model = std::string(base::TrimSpace(v));
        o.ModelExplicit = true;
        modelFlag = true;
      } else if (f.Name == "role") o.Role = v;
      else if (f.Name == "cwd") o.CWD = v;
      else o.SetupAttemptID = std::string(base::TrimSpace(v));
      continue;
    }
    if (f.Name == "detach") {
      if (f.HasValue) return std::unexpected(base::Error::New("--detach does not accept a value; use bare --detach"));
      o.Detach = true;
      continue;
    }
    o.Args.push_back(arg);
  }

  if (!modelFlag && base::Getenv("PELLMOR_IO_RUNTIME_REQUEST_MODEL_EXPLICIT") == "1") {
    o.Model = std::string(base::TrimSpace(base::Getenv("PELLMOR_IO_RUNTIME_REQUEST_MODEL")));
    o.ModelExplicit = true;
  }
  if (o.Runtime.empty() && o.Profile.empty() && o.Args.size() == 1 &&
      (o.Args[0].empty() || !o.Args[0].starts_with('-'))) {
    o.Bot = dropOneAt(o.Args[0]);
    o.Args.clear();
  }
  if (o.Runtime.empty() && o.Profile.empty() && o.Bot.empty() && o.Args.empty()) o.Bot = "default";

  if (o.Runtime.empty() && o.Bot.empty()) {
    return std::unexpected(base::Error::New(
        "pellmor run requires --runtime, an agent profile like `pellmor run orvo.reviewer`, or a Ferlins bot name "
        "like `pellmor run reviewer`"));
  }
  if (!o.Profile.empty() && !runArgIsProfileHandle(o.Profile)) return std::unexpected(base::Error::New("invalid profile"));
  if (!o.Bot.empty() && !pellmorbus::BusPatterns().botNamePattern.FullMatch(o.Bot) && !runArgIsProfileHandle(o.Bot)) {
    return std::unexpected(base::Error::New("invalid Ferlins bot name"));
  }
  if (o.Role.empty()) o.Role = "main";
  if (o.Role != "main" && o.Role != "task") return std::unexpected(base::Error::New("invalid runtime role"));
  if (!o.SetupAttemptID.empty() && !IsSetupAttemptID(o.SetupAttemptID)) {
    return std::unexpected(base::Error::New("invalid setup attempt id"));
  }
  if (modelFlag && o.Model.empty()) return std::unexpected(base::Error::New("invalid model"));
  if (o.ModelExplicit) {
    auto normalized = pellmorbus::detail::normalizeAgentModel(o.Model);
    if (!normalized || (!o.Model.empty() && normalized->empty())) {
      return std::unexpected(base::Error::New("invalid model"));
    }
    o.Model = *normalized;
  }
  if (!o.Bot.empty() && o.Role != "main" && !runArgIsProfileHandle(o.Bot)) {
    return std::unexpected(base::Error::New("pellmor run <bot> only starts the main Ferlins session"));
  }
  return o;
}

std::string DetectRunRuntime() {
  if (!base::LookPath("claude") && base::LookPath("codex")) return "codex";
  return "claude";
}

base::Result<pellmorbus::BotRegistryEntry> ResolveFerlinsRunShortcut(std::string_view selector, const Paths& paths) {
  std::string ferlinsHome = PersistedCLIFerlinsHome("", paths);
  pellmorbus::ProfileStateLoad load =
      pellmorbus::LoadProfileState(base::Background(), paths, ferlinsHome, pellmorbus::DefaultBaseURL());
  for (const auto& e : load.Errors) {
    if (toleratedLoadError(e)) continue;
    std::string msg = "could not load Ferlins bot registry: " + describeLoadErrors(load.Errors);
    return std::unexpected(base::Error::Wrapping(msg, {ErrFerlinsRunStateUnavailable()}));
  }
  const auto& registry = load.State.BotRegistry;
  if (base::ToLowerASCII(base::TrimSpace(selector)) == "default") {
    BASE_ASSIGN_OR_RETURN(DefaultShortcut d, SelectManagedDefaultFerlinsRunShortcut(registry));
    if (d.Found) return d.Entry;
  }
  BASE_ASSIGN_OR_RETURN(FerlinsSelection sel, SelectFerlinsEntryBySelector(registry, selector));
  if (!sel.Found) {
    return std::unexpected(base::Error::Wrapping(
        base::Sprintf("Ferlins bot %q is not installed on this computer; run `%s` to see local bots", selector,
                      pellmorbus::PellmorCommandFor(paths, "ferlins status")),
        {ErrFerlinsRunShortcutNotFound()}));
  }
  const auto& entry = sel.Entry;
  if (!entry.ManagedSession.Enabled) {
    return std::unexpected(base::Errorf(
        "Ferlins bot %q is not configured for `pellmor run <bot>`; run `%s` again", selector,
        pellmorbus::PellmorCommandFor(paths, "ferlins setup --bot " + base::ShellQuoteWord(entry.Handle))));
  }
  const std::string& rt = entry.ManagedSession.Runtime;
  if (!rt.empty() && rt != "claude" && rt != "codex") {
    return std::unexpected(base::Errorf("Ferlins bot %q has invalid runtime %q", selector, rt));
  }
  return entry;
}

base::Result<pellmorbus::AgentProfile> ResolveAgentProfileRunShortcut(std::string_view selector, const Paths& paths) {
  std::string handle = dropOneAt(std::string(base::TrimSpace(selector)));
  if (!runArgIsProfileHandle(handle)) return std::unexpected(base::Error::New("not an agent profile selector"));
  pellmorbus::AgentProfilesLoad load =
      pellmorbus::LoadAgentProfilesWithAliases(base::Background(), pellmorbus::DefaultBaseURL(), paths);
  for (const auto& e : load.Errors) {
    if (!toleratedLoadError(e)) {
      return std::unexpected(base::Error::New("could not load agent profiles: " + describeLoadErrors(load.Errors)));
    }
  }
  if (auto it = load.Profiles.find(handle); it != load.Profiles.end()) return it->second;
  for (const auto& e : load.Errors) {
    if (base::ToLowerASCII(e.Profile) == base::ToLowerASCII(handle)) {
      return std::unexpected(base::Errorf("agent profile %q could not be loaded: %s", handle, e.Message));
    }
  }
  return std::unexpected(base::Errorf("agent profile %q was not found under %s", handle,
                                      base::filepath::Join(paths.Home, pellmorbus::kAgentProfilesDirName)));
}

}  // namespace pellmor::cmd
