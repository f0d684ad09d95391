/*
 * Builds the argument list for a launch and decides whether the list stored in a session record is
 * one that such a record may hold. Matching and normalizing both walk the table from
 * acceptedCommands, which is generated from the record's own runtime, model, reference, bot and
 * host, so they cannot disagree about what is accepted. Lists are compared argument by argument,
 * order included. A change to the form of a launch therefore needs the same change in that table,
 * or validateRuntimeCommand will refuse the new records.
 */
#include "internal/pellmorbus/session/runtime_command.h"

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/agent_text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus::detail {

namespace {

constexpr std::string_view kDSP = "--dangerously-skip-permissions";
constexpr std::string_view kYolo = "--yolo";

using Args = std::vector<std::string>;

// Keeps the order that acceptedCommands expects: head, then the model pair, then the permission
// flag. For example {"codex"} with model "m1" gives codex --model m1 --yolo.
Args withModel(Args head, const std::optional<std::string>& model, std::string_view last) {
  if (model) {
    head.emplace_back("--model");
    head.push_back(*model);
  }
  head.emplace_back(last);
  return head;
}

// An absent, refused or empty model all become none, so the launch goes ahead without --model
// instead of failing.
std::optional<std::string> normalizedModel(std::optional<std::string_view> model) {
  if (!model) return std::nullopt;
  auto m = normalizeAgentModel(*model);
  if (!m || m->empty()) return std::nullopt;
  return m;
}

// The accepted lists of a record, each with the form it reads back as.
std::vector<std::pair<Args, Args>> acceptedCommands(const SessionRecord& r) {
  std::vector<std::pair<Args, Args>> out;
  auto add = [&](Args a) { out.emplace_back(a, a); };
  // With an empty or malformed reference no list that names one is offered, so a stored resume of
  // such a reference cannot match.
  bool validRef = !r.RuntimeSessionRef.empty() && isRuntimeSessionRef(r.Runtime, r.RuntimeSessionRef);
  // On a zelk host the bare codex form and the claude forms without a reference are not accepted.
  // A claude record there without a valid reference matches nothing at all.
  bool notZelk = effectiveSessionHost(r.Host) != kSessionHostZelk;
  const std::string& ref = r.RuntimeSessionRef;
  const std::string& bot = r.BotName;
  std::string dsp(kDSP);
  if (r.Runtime == kRuntimeCodex) {
    if (!r.Model.empty()) {
      add({"codex", "--model", r.Model, "--yolo"});
      if (validRef) add({"codex", "resume", ref, "--model", r.Model, "--yolo"});
    } else {
      add({"codex", "--yolo"});
      if (validRef) add({"codex", "resume", ref, "--yolo"});
      if (notZelk) add({"codex"});
    }
  } else if (r.Runtime == kRuntimeClaude) {
    if (!r.Model.empty()) {
      if (validRef) {
        add({"claude", "--session-id", ref, "--model", r.Model, dsp});
        add({"claude", "--resume", ref, "--model", r.Model, dsp});
      }
      if (notZelk) add({"claude", "--model", r.Model, dsp});
    } else {
      if (validRef) {
        add({"claude", "--session-id", ref, dsp});
        add({"claude", "--resume", ref, dsp});
        // The form with --agent is accepted but reads back without that pair, and only for records
        // that have no model.
        out.push_back({{"claude", "--session-id", ref, "--agent", bot, dsp}, {"claude", "--session-id", ref, dsp}});
        out.push_back({{"claude", "--resume", ref, "--agent", bot, dsp}, {"claude", "--resume", ref, dsp}});
      }
      if (notZelk) {
        add({"claude", dsp});
        add({"claude"});
        out.push_back({{"claude", "--agent", bot, dsp}, {"claude", dsp}});
        out.push_back({{"claude", "--agent", bot}, {"claude"}});
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> managedSessionRuntimeCommandForLaunch(std::string_view runtime, std::string_view,
                                                               std::string_view ref, std::string_view mode,
                                                               std::optional<std::string_view> model) {
  std::optional<std::string> m = normalizedModel(model);
  std::string r(ref);
  // Resuming needs a valid reference as well as the mode; for codex, anything else starts a fresh
  // conversation and the reference is dropped.
  bool resume = mode == "resume" && !ref.empty() && isRuntimeSessionRef(runtime, ref);
  if (runtime == kRuntimeCodex) {
    if (resume) return withModel({"codex", "resume", r}, m, kYolo);
    return withModel({"codex"}, m, kYolo);
  }
  // Any runtime other than codex reaches this point and gets a claude list, so the runtime has to
  // be checked by the caller or by validateRuntimeCommand.
  if (resume) return withModel({"claude", "--resume", r}, m, kDSP);
  if (!ref.empty()) return withModel({"claude", "--session-id", r}, m, kDSP);
  return withModel({"claude"}, m, kDSP);
}

bool managedSessionRuntimeCommandMatches(const SessionRecord& record) {
  for (const auto& [accepted, normal] : acceptedCommands(record)) {
    if (accepted == record.RuntimeCommand) return true;
  }
  return false;
}

std::vector<std::string> normalizeManagedSessionRuntimeCommand(const SessionRecord& record) {
  if (record.Runtime == kRuntimeCodex) return record.RuntimeCommand;
  for (const auto& [accepted, normal] : acceptedCommands(record)) {
    if (accepted == record.RuntimeCommand) return normal;
  }
  // A list that is not accepted comes back unchanged, which leaves the refusal to
  // validateRuntimeCommand.
  return record.RuntimeCommand;
}

// The first failing check decides the message: a record with both a bad command and a bad bot
// reports the command.
base::Error validateRuntimeCommand(const SessionRecord& record) {
  if (record.Runtime != kRuntimeClaude && record.Runtime != kRuntimeCodex) {
    return base::Errorf("unsupported runtime");
  }
  if (!managedSessionRuntimeCommandMatches(record)) return base::Errorf("invalid runtime command");
  const Patterns& p = BusPatterns();
  if (record.BotName.size() < 3 || !p.botNamePattern.FullMatch(record.BotName)) {
    return base::Errorf("invalid runtime bot");
  }
  bool bothEmpty = record.RuntimePath.empty() && record.RuntimeCommandPath.empty();
  // In shell mode neither path may be recorded; in other modes both may be absent, but one alone
  // is still checked as a pair.
  if (record.RuntimeLaunchMode == "shell") {
    if (!bothEmpty) return base::Errorf("invalid runtime command");
    return base::Error();
  }
  if (bothEmpty) return base::Error();
  // The command path must end in the runtime's name: /opt/bin/claude fits claude,
  // /opt/bin/claude-2 does not. RuntimePath may have any last part.
  if (!isSafeAbsoluteLocalPath(record.RuntimePath) || !isSafeAbsoluteLocalPath(record.RuntimeCommandPath) ||
      base::filepath::Base(record.RuntimeCommandPath) != record.Runtime) {
    return base::Errorf("invalid runtime command");
  }
  return base::Error();
}

bool isRuntimeSessionRef(std::string_view runtime, std::string_view ref) {
  const Patterns& p = BusPatterns();
  if (runtime == kRuntimeClaude) return p.uuidV4Pattern.FullMatch(ref);
  if (runtime == kRuntimeCodex) return p.uuidPattern.FullMatch(ref);
  return false;
}

bool isLoginShellCommandName(std::string_view name) {
  std::string n = base::ToLowerASCII(name);
  // A login shell is commonly started with a dash before its name, so "-zsh" becomes "zsh". Only
  // one dash goes, and a full path such as /bin/zsh does not match.
  if (!n.empty() && n[0] == '-') n.erase(0, 1);
  for (std::string_view s : {"sh", "bash", "dash", "zsh", "ksh", "csh", "tcsh", "fish"}) {
    if (n == s) return true;
  }
  return false;
}

}  // namespace pellmorbus::detail
