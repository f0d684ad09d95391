// The pieces the message operations share: their error kinds, the JSON of
// an envelope and its delivery as the answers carry them, a successful
// answer, and the listing limit of a request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus::detail {

SocketError forbiddenError(std::string msg);
SocketError validationError(std::string msg);

// A bot name as a recipient or sender selector may give it.
bool isBotNameSelector(std::string_view name);

nlohmann::ordered_json envelopeAnswerJSON(const MessageEnvelope& m);
nlohmann::ordered_json deliveryAnswerJSON(const MessageDelivery& d);

// A successful answer to req: the result's keys in byte order (SetResult),
// or a typed record in its declared order.
SocketResponse okAnswer(const SocketRequest& req, const nlohmann::ordered_json& result, bool record = false);

// The request's "limit", the default listing size when it has none.
int64_t requestListLimit(const SocketRequest& req);

}  // namespace pellmorbus::detail
