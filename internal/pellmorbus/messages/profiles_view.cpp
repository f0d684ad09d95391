/*
 * Copies a loaded profile state by value into the handlers' two views, bots under their registry
 * key and agent profiles under their handle, without checking one against the other.
 */
#include "internal/pellmorbus/messages/profiles_view.h"

namespace pellmorbus {

MessageProfiles MessageProfilesFromState(const ProfileState& state) {
  MessageProfiles out;
  for (const auto& [key, entry] : state.BotRegistry) {
    MessageBot bot;
    // The key stands in for a missing name: key "beta" with an empty Name yields the name "beta".
    bot.name = entry.Name.empty() ? key : entry.Name;
    bot.handle = entry.Handle;
    bot.bot_id = entry.BotID;
    bot.bot_agent_id = entry.BotAgentID;
    bot.slug_aliases = entry.SlugAliases;
    bot.handle_aliases = entry.HandleAliases;
    bot.managed_session = entry.ManagedSession.Enabled;
    bot.agent_instructions = entry.AgentInstructions;
    out.bots.emplace(key, std::move(bot));
  }
  for (const auto& [handle, profile] : state.AgentProfiles) {
    out.fingerprints[handle] = detail::loadedProfileIdentity(profile).CredentialFingerprint;
    out.agent_profiles[handle] = profile;
  }
  return out;
}

}  // namespace pellmorbus
