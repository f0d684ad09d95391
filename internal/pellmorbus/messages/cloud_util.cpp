/*
 * Derives socket requests and one operation id for the cloud handlers. The functions that start
 * from a request copy it whole and change only the copy; altered params go into a new shared JSON
 * value, so whoever holds the old one sees no change. The other two build their result from their
 * arguments alone, so equal input gives equal output.
 */
#include "internal/pellmorbus/messages/cloud_util.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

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

SocketRequest internalCloudReleaseSocketRequest(std::string_view op, std::string_view profile,
                                                std::string_view message_id) {
  SocketRequest r;
  r.ID = "internal_" + std::string(op);
  std::replace(r.ID.begin(), r.ID.end(), '.', '_');
  r.Op = std::string(op);
  SocketAuth auth;
  auth.Mode = "internal";
  auth.Profile = std::string(profile);
  r.Auth = auth;
  nlohmann::json params = nlohmann::json::object();
  if (!message_id.empty()) params["message_id"] = message_id;
  r.Params = std::make_shared<const nlohmann::json>(std::move(params));
  return r;
}

std::string activityCompletionReportOpID(std::string_view ackOpID) {
  std::string input("pellmor activity completion report");
  // The zero byte marks where the fixed text ends and ackOpID begins. It is appended separately
  // because a string built from a literal stops at the first zero.
  input.push_back('\0');
  input.append(ackOpID);
  return "op_" + base::Base64RawURLEncode(base::SHA256(input));
}

}  // namespace pellmorbus::detail
