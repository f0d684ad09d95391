// The small rules native delivery into a Codex thread rests on: the
// one-time wake selector and its digest, opaque tokens (the client user
// message id of a turn), the renewal operation ids derived from an attempt,
// the cloud claim errors that mean a claim is settled or gone, the
// comparable form of a handle, the stable agent id of a credential, which
// stored messages may be delivered natively, whether a leased notification
// still matches the stored message, and the wake instruction (the only input
// of the turn that dispatch starts). Pure functions, or readers of the
// secure random source.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/store/codex_records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

struct CloudNotification;

// The longest wake instruction a turn is given.
inline constexpr size_t kCodexWakeInstructionMaxBytes = 900;

// The prefix followed by 43 base64url characters of 32 random bytes.
base::Result<std::string> newCodexOpaque(std::string_view prefix);
// A fresh wake selector (kWakeSelectorPrefix) and client user message id
// (kClientUserMessageIDPrefix).
base::Result<std::string> newCodexWakeSelector();
base::Result<std::string> newCodexClientUserMessageID();
// 64 lower-case hexadecimal digits of the selector's SHA-256.
std::string codexSelectorHash(std::string_view selector);
// The renewal operation id of an attempt's operation for a stage
// ("pre-submit" or "selector"): the same inputs always give the same id.
base::Result<std::string> codexRenewOperationID(std::string_view op_id, std::string_view stage);

// A notification API refusal that says the claim is settled or gone.
bool terminalCodexNotificationClaimError(const base::Error& err);

// Trimmed, lower case, then one leading "@", "ai:" and "human:" removed, in
// that order.
std::string normalizeCodexNotificationHandle(std::string_view handle);
// The credential's agent id, else the one its agent secret carries; "" when
// it has none.
std::string stableAgentIDForCodexCredential(const AgentProfile& profile);

// Whether the refs name the bound agent as the recipient.
bool codexListenNotificationRefsEligible(std::string_view stable_agent_id, const Refs& refs,
                                         const CodexListenBinding& binding);
// Whether a stored message may be delivered natively into the binding.
bool codexListenMessageEligible(std::string_view stable_agent_id, const CodexListenBinding& binding,
                                const MessageEnvelope& message);
// Whether the leased notification still authorizes delivering the message.
bool codexListenCloudAuthorizationMatchesMessage(std::string_view stable_agent_id,
                                                 const CodexListenBinding& binding,
                                                 const CloudNotification& notification,
                                                 const MessageEnvelope& message);

// The instruction that tells the thread to run the pinned helper with the
// selector; "invalid native Codex wake selector" or "native Codex wake
// instruction is too large".
base::Result<std::string> codexListenWakeInstruction(std::string_view helper_path, std::string_view home,
                                                     std::string_view selector);

}  // namespace pellmorbus
