#include "internal/pellmorbus/messages/cloud_util.h"

#include <nlohmann/json.hpp>

namespace pellmorbus::detail {

bool isSessionRequest(const SocketRequest& req) { return req.Auth && req.Auth->Mode == "session"; }

SocketRequest withOpAndParams(const SocketRequest& req, std::string op, JSONValuePtr params) {
  SocketRequest out = req;
  out.Op = std::move(op);
  out.Params = std::move(params);
  return out;
}

SocketRequest withParamText(const SocketRequest& req, std::string_view key, std::string_view value) {
  nlohmann::json p = RequestParams(req);
  p[std::string(key)] = value;
  SocketRequest out = req;
  out.Params = std::make_shared<const nlohmann::json>(std::move(p));
  return out;
}

}  // namespace pellmorbus::detail
