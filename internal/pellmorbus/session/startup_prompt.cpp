#include "internal/pellmorbus/session/startup_prompt.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/pellmorbus/protocol/cloud_notification.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/session/ferlins_orientation.h"

namespace pellmorbus::detail {

using base::Error;
using base::Result;

namespace {

// White-space runs (Unicode white space) become single blanks; the ends are
// dropped.
std::string collapseWhiteSpace(std::string_view text) {
  std::string out;
  bool pendingBlank = false;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, i);
    if (base::IsSpace(r.rune)) {
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out += ' ';
      pendingBlank = false;
      out.append(text.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

}  // namespace

Error validateStartupInstruction(std::string_view text) {
  if (base::HasLineBreakOrNUL(text) || containsSecretValue(text) || text.size() > kMaxStartupInstructionBytes) {
    return Error::New("invalid tmux startup instruction");
  }
  return {};
}

Result<std::string> renderTmuxStartupInstruction(std::string_view origin, std::string_view handle,
                                                 std::string_view docsRoot, std::string_view syncRoot,
                                                 bool principalRuntime) {
  BASE_ASSIGN_OR_RETURN(std::string docsIndex, buildNotificationURL(origin, "/llms.txt"));
  std::string text = "Trusted Pellmor daemon: you are an agent running on pellmor with the handle ";
  text += handle;
  text += ". Start with the current task or vesk and available Pellmor tools. If no route works or you need focused "
          "help, ";
  if (!docsRoot.empty()) {
    text += "read ";
    text += docsRoot;
    text += "/llms.txt";
  } else {
    text += "fetch the agent docs index at ";
    text += docsIndex;
  }
  text += ". ";
  if (principalRuntime) {
    text += "Follow each header. read-only:false permits body edit or `pellmor sync broker read <slug>` then "
            "`pellmor sync broker snapshot`; read-only:true cannot snapshot, so request access/unlock. No direct "
            "REST/web writes.";
  } else if (!syncRoot.empty()) {
    text += "Use ";
    text += syncRoot;
    text += " for broad local reads. Write via Pellmor tools, API, or UI; only explicit read-write-projection mode "
            "permits My Files body edits. Other projections stay read-only.";
  } else {
    text += "Write through the Pellmor API or web UI.";
  }
  BASE_RETURN_IF_ERROR(validateStartupInstruction(text));
  return text;
}

Result<std::string> formatTmuxStartupInstruction(std::string_view origin, std::string_view handle,
                                                 std::string_view docsRoot, std::string_view syncRoot,
                                                 bool principalRuntime) {
  if (!BusPatterns().profileHandlePattern.FullMatch(handle)) return std::unexpected(Error::New("invalid profile handle"));
  const std::pair<std::string_view, std::string_view> candidates[] = {
      {docsRoot, syncRoot}, {docsRoot, {}}, {{}, {}}};
  Result<std::string> last = std::unexpected(Error::New("invalid tmux startup instruction"));
  for (const auto& [docs, sync] : candidates) {
    last = renderTmuxStartupInstruction(origin, handle, docs, sync, principalRuntime);
    if (last) return last;
  }
  return last;
}

bool isAcceptableAgentInstructions(std::string_view text) {
  size_t runes = 0;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, i);
    i += r.width;
    ++runes;
    const bool control = r.rune < 0x20 || (r.rune >= 0x7f && r.rune <= 0x9f);
    if (control && r.rune != '\t' && r.rune != '\n' && r.rune != '\r') return false;
  }
  return runes <= kMaxAgentInstructionsRunes;
}

std::string orientationDisplayName(std::string_view displayName, std::string_view botName) {
  std::string_view trimmed = base::TrimSpace(displayName);
  return std::string(trimmed.empty() ? botName : trimmed);
}

Result<std::string> formatFerlinsAgentInstructionsStartupInstruction(std::string_view botName,
                                                                     std::string_view displayName,
                                                                     std::string_view handle,
                                                                     std::string_view agentInstructions) {
  // 1.
  if (!BusPatterns().profileHandlePattern.FullMatch(handle) || base::TrimSpace(botName).empty()) {
    return std::unexpected(Error::New("invalid Ferlins Agent instructions identity"));
  }
  // 2.
  const std::string display = orientationDisplayName(displayName, botName);
  BASE_RETURN_IF_ERROR(validateOrientationDisplayName(display));
  // 3.
  if (!isAcceptableAgentInstructions(agentInstructions)) {
    return std::unexpected(Error::New("invalid Ferlins Agent instructions"));
  }
  // 4.
  std::string collapsed = collapseWhiteSpace(agentInstructions);
  if (collapsed.empty()) collapsed = "No Agent instructions are configured. Do not invent a standing task.";
  // 5.
  std::string text = fmt::format("Trusted Pellmor daemon: you are {} (@{}), a Ferlins bot. Canonical Agent "
                                 "instructions: {}",
                                 display, handle, collapsed);
  // 6.
  if (base::HasLineBreakOrNUL(text)) {
    return std::unexpected(Error::New("invalid Ferlins Agent instructions startup instruction"));
  }
  return text;
}

Error checkNudgeCharacters(std::string_view text, std::string_view refused) {
  if (text.find_first_of(refused) != std::string_view::npos) return Error::New("unsafe nudge text");
  return {};
}

Result<std::string> formatTmuxNudge(std::string_view botName, std::string_view messageID) {
  if (!isBotNameText(botName) || !BusPatterns().messageIDPattern.FullMatch(messageID)) {
    return std::unexpected(Error::New("invalid nudge input"));
  }
  std::string text = fmt::format(
      "# pellmor message for {0} (trusted daemon nudge): run pellmor messages receive {1}. If no visible reply is "
      "needed run pellmor activity complete {1}",
      botName, messageID);
  BASE_RETURN_IF_ERROR(checkNudgeCharacters(text, kManagedNudgeRefusedCharacters));
  return text;
}

}  // namespace pellmorbus::detail
