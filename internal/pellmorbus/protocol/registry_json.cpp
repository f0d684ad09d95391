// JSON of the agent-team registry file.
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

base::Error decodeManagedSession(const json& bot, ManagedSessionSetting& out) {
  const json* ms = base::JSONMember(bot, "managed_session");
  if (ms == nullptr || ms->is_null()) return {};
  if (!ms->is_object()) {
    return base::Errorf("json: cannot unmarshal %s into field managed_session of type object",
                        base::JSONKind(*ms));
  }
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(*ms, "enabled", out.Enabled));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(*ms, "runtime", out.Runtime));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(*ms, "model", out.Model));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(*ms, "host", out.Host));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(*ms, "timezone", out.Timezone));
  return {};
}

base::Result<BotRegistryEntry> decodeBot(const json& bot) {
  BotRegistryEntry entry;
  // A null element decodes to an empty bot (which validation then refuses).
  if (bot.is_null()) {
    entry.AgentInstructions = "";
    return entry;
  }
  if (!bot.is_object()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into bot of type object", base::JSONKind(bot)));
  }
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(bot, "name", entry.Name));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(bot, "display_name", entry.DisplayName));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(bot, "bot_id", entry.BotID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(bot, "bot_agent_id", entry.BotAgentID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(bot, "handle", entry.Handle));
  BASE_RETURN_IF_ERROR(base::JSONDecodeStrings(bot, "slug_aliases", entry.SlugAliases));
  BASE_RETURN_IF_ERROR(base::JSONDecodeStrings(bot, "handle_aliases", entry.HandleAliases));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(bot, "credential_profile", entry.CredentialProfile));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(bot, "agent_instructions", entry.AgentInstructions));
  BASE_RETURN_IF_ERROR(decodeManagedSession(bot, entry.ManagedSession));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(bot, "responds_to_mentions", entry.RespondsToMentions));
  // The legacy form keeps the bot agent id in "brain_ref".
  if (entry.BotAgentID.empty()) {
    if (const json* brain = base::JSONMember(bot, "brain_ref")) {
      std::string legacy;
      if (!base::JSONDecodeString(*brain, "bot_agent_id", legacy)) entry.BotAgentID = legacy;
    }
  }
  // A missing or null instruction text is stored as "" so a rewrite keeps the key.
  if (!entry.AgentInstructions) entry.AgentInstructions = "";
  return entry;
}

ordered_json encodeBot(const BotRegistryEntry& entry) {
  ordered_json out = ordered_json::object();
  out["name"] = entry.Name;
  if (!entry.DisplayName.empty()) out["display_name"] = entry.DisplayName;
  if (!entry.BotID.empty()) out["bot_id"] = entry.BotID;
  if (!entry.BotAgentID.empty()) out["bot_agent_id"] = entry.BotAgentID;
  out["handle"] = entry.Handle;
  if (!entry.SlugAliases.empty()) out["slug_aliases"] = entry.SlugAliases;
  if (!entry.HandleAliases.empty()) out["handle_aliases"] = entry.HandleAliases;
  out["credential_profile"] = entry.CredentialProfile;
  if (entry.AgentInstructions) {
    out["agent_instructions"] = *entry.AgentInstructions;
  } else {
    out["agent_instructions"] = nullptr;
  }
  ordered_json ms = ordered_json::object();
  ms["enabled"] = entry.ManagedSession.Enabled;
  ms["runtime"] = entry.ManagedSession.Runtime;
  if (!entry.ManagedSession.Model.empty()) ms["model"] = entry.ManagedSession.Model;
  if (!entry.ManagedSession.Host.empty()) ms["host"] = entry.ManagedSession.Host;
  if (!entry.ManagedSession.Timezone.empty()) ms["timezone"] = entry.ManagedSession.Timezone;
  out["managed_session"] = std::move(ms);
  if (entry.RespondsToMentions) out["responds_to_mentions"] = true;
  return out;
}

}  // namespace

const base::Error ErrFerlinsRegistryBotsMissing =
    base::Error::Sentinel("ferlins registry bots must be an array");

base::Result<std::vector<BotRegistryEntry>> DecodeFerlinsRegistryEntries(std::string_view data) {
  auto parsed = base::ParseJSON(data);
  if (!parsed) return std::unexpected(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into ferlins registry", base::JSONKind(doc)));
  }
  const json* bots = base::JSONMember(doc, "bots");
  if (bots == nullptr || bots->is_null()) return std::unexpected(ErrFerlinsRegistryBotsMissing);
  if (!bots->is_array()) {
    return std::unexpected(
        base::Errorf("json: cannot unmarshal %s into field bots of type array", base::JSONKind(*bots)));
  }
  std::vector<BotRegistryEntry> out;
  out.reserve(bots->size());
  for (const json& bot : *bots) {
    BASE_ASSIGN_OR_RETURN(BotRegistryEntry entry, decodeBot(bot));
    out.push_back(std::move(entry));
  }
  return out;
}

std::string EncodeFerlinsRegistry(const std::vector<BotRegistryEntry>& entries) {
  ordered_json bots = ordered_json::array();
  for (const auto& entry : entries) bots.push_back(encodeBot(entry));
  ordered_json doc = ordered_json::object();
  doc["bots"] = std::move(bots);
  return base::JSONFile(doc);
}

}  // namespace pellmorbus
