// JSON of agent profile and alias files, of the load records, and the
// credential fingerprint.
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/agent_text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The keys a profile or alias file may carry (all optional).
struct profileFileFields {
  // Only the exact value "alias" has an effect. Any other text, or none, sends the file down the
  // agent profile branch of the parser.
  std::string profile_kind;
  std::string handle;
  std::string agent_secret;
  std::string agent_id;
  std::string credential_id;
  std::string credential_kind;
  std::string daemon_id;
  std::string base_url;
  std::string runtime;
  std::string model;
  std::string alias_of;
  std::string bot_id;
  std::string bot_agent_id;
  // Starts out false, so an alias file has to carry true itself to be accepted.
  bool disabled_for_polling = false;
};

// Checks shape only: the text must be a JSON object and the known keys must have the right types.
// Keys not asked for are ignored, and judging the values is left to
// parseAgentProfileOrAliasSnapshot.
base::Result<profileFileFields> decodeProfileFile(std::string_view data) {
  auto parsed = base::ParseJSON(data);
  if (!parsed) return std::unexpected(parsed.error());
  const json& v = *parsed;
  if (!v.is_object()) return std::unexpected(base::Errorf("json: cannot unmarshal %s into profile", base::JSONKind(v)));
  profileFileFields f;
  // Each pointer leads into the local f, so the loop fills the struct directly. A new string key
  // needs both a member and a row here, or it is silently ignored.
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"profile_kind", &f.profile_kind},
           {"handle", &f.handle},
           {"agent_secret", &f.agent_secret},
           {"agent_id", &f.agent_id},
           {"credential_id", &f.credential_id},
           {"credential_kind", &f.credential_kind},
           {"daemon_id", &f.daemon_id},
           {"base_url", &f.base_url},
           {"runtime", &f.runtime},
           {"model", &f.model},
           {"alias_of", &f.alias_of},
           {"bot_id", &f.bot_id},
           {"bot_agent_id", &f.bot_agent_id},
       }) {
    // The first key of the wrong type ends the decoding, so {"runtime": 5} fails as a whole
    // instead of loading with an empty runtime.
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(v, key, *out));
  }
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(v, "disabled_for_polling", f.disabled_for_polling));
  return f;
}


}  // namespace

// ordered_json keeps keys in the order they are inserted, so the order of these assignments is the
// order in the output.
nlohmann::ordered_json ToJSON(const FerlinsRepairHint& hint) {
  ordered_json out = ordered_json::object();
  out["code"] = hint.Code;
  // Written even when false, unlike the strings below, which are left out when empty.
  out["can_continue"] = hint.CanContinue;
  if (!hint.CanonicalProfile.empty()) out["canonical_profile"] = hint.CanonicalProfile;
  if (!hint.CanonicalBotName.empty()) out["canonical_bot_name"] = hint.CanonicalBotName;
  if (!hint.SuggestedPath.empty()) out["suggested_path"] = hint.SuggestedPath;
  return out;
}

nlohmann::ordered_json ToJSON(const ProfileReloadError& err) {
  ordered_json out = ordered_json::object();
  out["code"] = err.Code;
  out["message"] = err.Message;
  if (!err.Profile.empty()) out["profile"] = err.Profile;
  if (!err.Bot.empty()) out["bot"] = err.Bot;
  // With no hints the key is absent; readers never get an empty array.
  if (!err.Hints.empty()) {
    ordered_json hints = ordered_json::array();
    for (const auto& hint : err.Hints) hints.push_back(ToJSON(hint));
    out["hints"] = std::move(hints);
  }
  return out;
}

// The secret takes part only through the fingerprint and is not written itself.
nlohmann::ordered_json ToJSON(const LoadedProfileIdentity& identity) {
  ordered_json out = ordered_json::object();
  out["handle"] = identity.Handle;
  out["base_url"] = identity.BaseURL;
  out["credential_fingerprint"] = identity.CredentialFingerprint;
  return out;
}

// Hashes a JSON array instead of the joined strings, so the borders between the parts count:
// ("ab", "c") and ("a", "bc") give different input. The URL is taken as given, so a trailing slash
// changes the result.
std::string CredentialFingerprint(std::string_view handle, std::string_view agent_secret,
                                  std::string_view base_url) {
  json triple = json::array({std::string(handle), std::string(agent_secret), std::string(base_url)});
  return base::SHA256Hex(base::JSONCompact(triple));
}

// The alias's own name and path are not stored, because the parser gets them from its caller. The
// polling flag is written as true whatever alias.DisabledForPolling holds, since the parser
// refuses an alias without it.
std::string EncodeProfileAliasFile(const ProfileAlias& alias) {
  json out = json::object();
  out["alias_of"] = alias.AliasOf;
  out["bot_agent_id"] = alias.BotAgentID;
  out["bot_id"] = alias.BotID;
  out["disabled_for_polling"] = true;
  out["profile_kind"] = "alias";
  return base::JSONFile(out);
}

namespace detail {

// Only builds the text and validates nothing. A null binding leaves out the four binding keys, and
// a non-null one writes all four, even empty ones. base_url is also written when empty, which on
// loading means the default.
std::string encodeAgentProfileFile(std::string_view handle, std::string_view agent_secret,
                                   std::string_view base_url, std::string_view runtime,
                                   std::string_view model, const AgentProfileBinding* binding) {
  // nlohmann::json keeps object keys sorted by their bytes.
  json out = json::object();
  out["handle"] = std::string(handle);
  out["agent_secret"] = std::string(agent_secret);
  out["base_url"] = std::string(base_url);
  if (!runtime.empty()) out["runtime"] = std::string(runtime);
  if (!model.empty()) out["model"] = std::string(model);
  if (binding != nullptr) {
    out["agent_id"] = binding->AgentID;
    out["credential_id"] = binding->CredentialID;
    out["credential_kind"] = binding->CredentialKind;
    out["daemon_id"] = binding->DaemonID;
  }
  return base::JSONFile(out);
}

// Turns the bytes of one file into a profile or an alias, stopping at the first rule broken. It
// works on the data passed in and does not read the path. The failure messages are fixed texts, so
// nothing from the file, such as a secret, gets into them.
base::Result<ProfileOrAlias> parseAgentProfileOrAliasSnapshot(const std::string& path,
                                                              std::string_view handle,
                                                              std::string_view default_base_url,
                                                              std::string_view data) {
  const Patterns& patterns = BusPatterns();
  auto fail = [](std::string_view message) -> base::Result<ProfileOrAlias> {
    return std::unexpected(base::Error::New(std::string(message)));
  };
  if (!patterns.profileHandlePattern.FullMatch(handle)) return fail("invalid profile handle");
  auto fields = decodeProfileFile(data);
  // The decoder's own error is dropped here in favour of the fixed message.
  if (!fields) return fail("invalid profile json");
  auto abs = absoluteCleanPath(path);
  if (!abs) return fail("invalid profile path");
  const profileFileFields& f = *fields;

  // Has to come before the profile checks, because an alias has no secret and would fail them.
  if (f.profile_kind == "alias") {
    // Refuses an alias to itself. Whether the target exists cannot be known from a single file, so
    // that is left to the directory load.
    if (!patterns.profileHandlePattern.FullMatch(f.alias_of) || f.alias_of == handle) {
      return fail("invalid profile alias target");
    }
    if (!f.disabled_for_polling) return fail("profile alias must be disabled for polling");
    if (!f.bot_id.empty() && !isSafeRegistryIdentity(f.bot_id)) return fail("invalid profile alias bot id");
    if (!f.bot_agent_id.empty() && !isSafeRegistryIdentity(f.bot_agent_id)) {
      return fail("invalid profile alias bot agent id");
    }
    return ProfileOrAlias(ProfileAlias{
        .Alias = std::string(handle),
        .AliasOf = f.alias_of,
        .BotID = f.bot_id,
        .BotAgentID = f.bot_agent_id,
        .DisabledForPolling = true,
        .Path = *abs,
    });
  }

  // The handle in the file is optional, but if present it must agree with the one the caller
  // expects.
  if (!f.handle.empty() && f.handle != handle) return fail("profile handle mismatch");
  if (!f.agent_secret.starts_with(kAgentSecretPrefix)) return fail("missing agent secret");
  if (!f.agent_id.empty() && !f.agent_id.starts_with("ag_")) return fail("invalid profile agent id");
  if (!f.credential_id.empty() && !patterns.credentialIDPattern.FullMatch(f.credential_id)) {
    return fail("invalid profile credential id");
  }
  if (!f.credential_kind.empty() && !isAgentCredentialKind(f.credential_kind)) {
    return fail("invalid profile credential kind");
  }
  if (!f.daemon_id.empty() && !patterns.credentialIDPattern.FullMatch(f.daemon_id)) {
    return fail("invalid profile daemon id");
  }
  // Each term is a bool that counts as 0 or 1. A file with only agent_id and daemon_id gives 2 and
  // is refused; 0 means unbound and 4 fully bound.
  int binding_fields = !f.agent_id.empty() + !f.credential_id.empty() + !f.credential_kind.empty() +
                       !f.daemon_id.empty();
  if (binding_fields != 0 && binding_fields != 4) {
    return fail("profile stable binding fields must be complete");
  }
  // The file's URL wins, then the caller's default, then DefaultBaseURL(). Only the file's value
  // loses a trailing slash here; the caller's default is used as it comes.
  std::string base_url = dropOneTrailingSlash(f.base_url);
  if (base_url.empty()) base_url = std::string(default_base_url);
  if (base_url.empty()) base_url = DefaultBaseURL();
  // Trimmed before the check, so "  codex " is stored as "codex" and a runtime of blanks counts as
  // none.
  std::string runtime(base::TrimSpace(f.runtime));
  if (!runtime.empty() && !knownAgentRuntime(runtime)) return fail("invalid profile runtime");
  auto model = normalizeAgentModel(f.model);
  if (!model) return fail("invalid profile model");
  return ProfileOrAlias(AgentProfile{
      .Handle = std::string(handle),
      .AgentID = f.agent_id,
      .CredentialID = f.credential_id,
      .CredentialKind = f.credential_kind,
      .DaemonID = f.daemon_id,
      .AgentSecret = f.agent_secret,
      .BaseURL = base_url,
      .Runtime = runtime,
      .Model = *model,
      .Path = *abs,
  });
}

}  // namespace detail
}  // namespace pellmorbus
