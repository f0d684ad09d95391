// The parameter rule of each socket operation (stage 3 of the gate; the
// dispatcher is validateSocketParams in gate.h). Handlers rely on them: a
// request that passed carries only allowed keys, every required key, and
// every present value in its form.
#pragma once

#include <initializer_list>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace pellmorbus::detail {

base::Error validateSendParams(const nlohmann::json& params);
base::Error validateWaitParams(const nlohmann::json& params);
// "messages.receive" and its relatives: message_id, bot, profile and
// expected_credential_fingerprint, plus the operation's extra keys
// ("lease_ttl_ms", "op_id", "reason"), checked in that order.
base::Error validateMessageMutationParams(const nlohmann::json& params,
                                          std::initializer_list<std::string_view> extra);
base::Error validateMessageListParams(const nlohmann::json& params, bool with_state);
base::Error validateRepairParams(const nlohmann::json& params);
base::Error validateSessionRegisterParams(const nlohmann::json& params);
base::Error validateSessionStartParams(const nlohmann::json& params);
base::Error validateSessionStopParams(const nlohmann::json& params);
base::Error validateSessionResetCompleteParams(const nlohmann::json& params);
base::Error validateSessionLookupParams(const nlohmann::json& params);
base::Error validateSessionNudgeParams(const nlohmann::json& params);
base::Error validateRuntimeStartParams(const nlohmann::json& params);
base::Error validateRuntimeStopParams(const nlohmann::json& params);
base::Error validateRuntimeLookupParams(const nlohmann::json& params);
base::Error validateReloadProfilesParams(const nlohmann::json& params);
base::Error validateListenClaimParams(const nlohmann::json& params);
base::Error validateMintEphemeralParams(const nlohmann::json& params);
base::Error validateCodexListenBindParams(const nlohmann::json& params);
base::Error validateCodexListenStatusParams(const nlohmann::json& params);
base::Error validateCodexListenStopParams(const nlohmann::json& params);
base::Error validateCodexListenAbandonParams(const nlohmann::json& params);
base::Error validateCodexListenReceiveParams(const nlohmann::json& params);
base::Error validateCodexListenOutputCompleteParams(const nlohmann::json& params);
base::Error validatePrincipalSyncReadParams(const nlohmann::json& params);
base::Error validatePrincipalSyncSnapshotParams(const nlohmann::json& params);

}  // namespace pellmorbus::detail
